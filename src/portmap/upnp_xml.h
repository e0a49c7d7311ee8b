// Reading the XML of UPnP: device descriptions and SOAP answers. Element
// names are matched by local name, without namespace prefixes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::portmap {

struct UpnpService {
  std::string service_type;
  std::string control_url;
};

struct UpnpDevice {
  std::string device_type;
  std::vector<UpnpService> services;
  std::vector<UpnpDevice> devices;

  // Depth first, own services before embedded devices, comparing the
  // trimmed service type exactly.
  const UpnpService* Find(std::string_view service_type) const;
};

struct UpnpRoot {
  std::string url_base;
  UpnpDevice device;
};

// Throws tavrel::Error with the parser's message on malformed XML.
UpnpRoot ParseDescription(std::string_view xml);

struct XmlLeavesResult {
  // Local name of each leaf element to its trimmed text; later leaves of the
  // same name overwrite earlier ones.
  std::map<std::string, std::string> leaves;
  // Set when the XML was malformed; `leaves` then holds what came before.
  std::optional<std::string> error;
};
XmlLeavesResult XmlLeaves(std::string_view xml);

}  // namespace tavrel::portmap
