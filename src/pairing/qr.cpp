#include "pairing/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace tavrel::pairing {
namespace {

constexpr int kQuiet = 2;
constexpr std::string_view kColourOn = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view kColourOff = "\x1b[0m";
constexpr std::string_view kFull = "\u2588";
constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string RenderQR(std::string_view text, bool colour) {
  if (text.find('\0') != std::string_view::npos) throw Error("pairing: QR text holds a NUL byte");
  std::string input(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) throw Error(std::string("pairing: QR code: ") + std::strerror(errno != 0 ? errno : EINVAL));

  const int width = qr->width;
  const int full = width + 2 * kQuiet;
  // Inked as the terminal draws it: dark modules with colour, light ones
  // (quiet zone included) without.
  auto inked = [&](int row, int col) {
    int r = row - kQuiet, c = col - kQuiet;
    bool dark = r >= 0 && r < width && c >= 0 && c < width && (qr->data[r * width + c] & 1) != 0;
    return dark == colour;
  };

  std::string out;
  for (int row = 0; row < full; row += 2) {
    if (colour) out += kColourOn;
    for (int col = 0; col < full; ++col) {
      bool upper = inked(row, col);
      // A lower row beyond the quiet zone is light.
      bool lower = row + 1 < full ? inked(row + 1, col) : !colour;
      if (upper && lower) {
        out += kFull;
      } else if (upper) {
        out += kUpper;
      } else if (lower) {
        out += kLower;
      } else {
        out += ' ';
      }
    }
    if (colour) out += kColourOff;
    out += '\n';
  }
  return out;
}

}  // namespace tavrel::pairing
