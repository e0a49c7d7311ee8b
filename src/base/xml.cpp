#include "base/xml.h"

namespace tavrel::base {

std::string_view XmlLocalName(const pugi::xml_node& n) {
  const std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsXmlElement(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && XmlLocalName(n) == local;
}

std::string EscapeXmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tavrel::base
