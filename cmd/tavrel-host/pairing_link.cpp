#include "pairing_link.h"

#include <qrencode.h>

#include <memory>

#include "base/error.h"

namespace tavrel::host {

std::string PairingLink(std::string_view worker_id, std::string_view host_port, std::string_view code) {
  std::string link = "tavrel://pair?v=1&id=";
  link += worker_id;
  link += "&h=";
  link += host_port;
  link += "&c=";
  link += code;
  return link;
}

std::vector<std::string> QrModules(std::string_view text) {
  const std::string data(text);
  if (data.size() != std::char_traits<char>::length(data.c_str())) throw Error("qr: text holds a NUL byte");
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M),
                                                     &QRcode_free);
  if (!qr) throw Error("qr: the link cannot be encoded");
  std::vector<std::string> rows(qr->width, std::string(qr->width, '0'));
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Bit 0 of each module byte is its colour.
      if (qr->data[y * qr->width + x] & 1) rows[y][x] = '1';
    }
  }
  return rows;
}

std::string DisplayAddress(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(host_port);
  std::string_view host = host_port.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

}  // namespace tavrel::host
