// The camera brands the RTSP/ONVIF provider knows how to reach, and the small
// recognisers that guess a brand from what discovery sees: a text from the
// camera (WS-Discovery scopes, an RTSP banner), a model name, a MAC address
// or the set of open ports. The table is fixed at build time; every function
// here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::provider::rtsp {

struct Brand {
  std::string id;
  std::string name;
  std::string app;       // the vendor's phone app; empty for none
  std::string username;  // the usual account name; may be empty
  uint16_t rtsp_port = 554;
  std::vector<uint16_t> onvif_ports;
  bool onvif_first = false;  // ask ONVIF even when the RTSP port answers
  std::vector<std::string> main;  // RTSP paths of the main stream, in order
  std::vector<std::string> sub;   // RTSP paths of the second stream
  std::string password_hint;
  std::string enable_hint;
  // Recognition only (never sent to the app).
  std::vector<std::string> match;   // lower-case words found inside a text
  std::vector<std::string> models;  // lower-case model name prefixes
  std::vector<uint16_t> ports;      // ports that only this brand opens
};

// A copy of the whole table, in table order.
std::vector<Brand> Brands();
std::optional<Brand> BrandByID(std::string_view id);  // exact, case matters

// The JSON row sent to the app: the public fields only.
json::Json BrandJson(const Brand& b);

// Each gives a brand id, or empty text when nothing is recognised.
std::string BrandOfText(std::string_view text);
std::string BrandOfModel(std::string_view model);
std::string BrandOfMAC(std::string_view mac);
std::string BrandOfPorts(std::span<const uint16_t> open_ports);

}  // namespace tavrel::provider::rtsp
