// Reading XML from the home network (ONVIF replies, WS-Discovery answers)
// with pugixml: no DTD is read and no entity beyond the XML ones expanded;
// elements are matched by local name, whatever their namespace prefix.
#pragma once

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace tavrel::provider::rtsp {

// Throws "onvif: reply is not XML".
void ParseXml(pugi::xml_document& doc, std::string_view body);
// The first element of that local name under root, in document order.
pugi::xml_node FindFirst(const pugi::xml_node& root, std::string_view name);
// Every such element under root, in document order (iterative).
void ForEachElement(const pugi::xml_node& root, std::string_view name,
                    const std::function<void(const pugi::xml_node&)>& f);
// The element's text, trimmed.
std::string Text(const pugi::xml_node& n);

}  // namespace tavrel::provider::rtsp
