// Small pugixml helpers for the XML the hub reads from and writes to devices
// on the home network (UPnP, ONVIF, WS-Discovery): elements are matched by
// local name, whatever their namespace prefix, and text is escaped for XML
// content.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace tavrel::base {

// The element's name without its namespace prefix ("s:Body" -> "Body").
std::string_view XmlLocalName(const pugi::xml_node& n);
// Whether `n` is an element whose local name is `local`.
bool IsXmlElement(const pugi::xml_node& n, std::string_view local);

// Text escaped for XML content and attribute values: & ' < > " become
// &amp; &#39; &lt; &gt; &#34;.
std::string EscapeXmlText(std::string_view s);

}  // namespace tavrel::base
