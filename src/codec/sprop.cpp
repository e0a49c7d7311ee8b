#include "codec/sprop.h"

#include "base/text.h"

namespace tavrel::codec {
namespace {

// Base64 as it appears in SDP: standard alphabet, padding optional.
std::optional<base::Bytes> DecodeSprop(std::string_view text) {
  std::string padded(base::Trim(text));
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto bytes = base::Base64Decode(padded);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view key) {
  fmtp = base::Trim(fmtp);
  if (const size_t space = fmtp.find(' '); space != std::string_view::npos && fmtp.substr(0, space).find('=') == std::string_view::npos)
    fmtp.remove_prefix(space + 1);
  while (!fmtp.empty()) {
    const size_t semi = fmtp.find(';');
    std::string_view param = base::Trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::EqualFold(base::Trim(param.substr(0, eq)), key)) return base::Trim(param.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<base::Bytes> H264SpropParameterSets(std::string_view fmtp) {
  std::vector<base::Bytes> sets;
  auto value = FmtpParameter(fmtp, "sprop-parameter-sets");
  if (!value) return sets;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (auto unit = DecodeSprop(rest.substr(0, comma))) sets.push_back(std::move(*unit));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return sets;
}

base::Bytes H265SpropParameterSets(std::string_view fmtp) {
  base::Bytes out;
  for (std::string_view key : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
    auto value = FmtpParameter(fmtp, key);
    if (!value || value->empty()) return {};
    std::string_view rest = *value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      auto unit = DecodeSprop(rest.substr(0, comma));
      if (!unit) return {};
      AppendLengthPrefixed(out, *unit);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

}  // namespace tavrel::codec
