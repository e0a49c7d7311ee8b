#include "provider/mihome/miss/commands.h"

#include <fmt/format.h>

#include "base/big_endian.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "provider/mihome/miss/models.h"
#include "xiaomi/crypto/crypto.h"

namespace tavrel::provider::mihome::miss {
namespace {

namespace crypto = xiaomi::crypto;

// Bytes of a reply shown in logs.
constexpr size_t kReplyShown = 200;

}  // namespace

std::string ShownBody(std::span<const uint8_t> body) {
  const auto b = body.first(std::min(body.size(), kReplyShown));
  std::string out = "\"";
  for (uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

namespace {

std::string Quality(std::string_view model, std::string_view subtype) {
  if (subtype.empty() || subtype == "hd") return std::string(QuirksOf(model).hd_quality);
  if (subtype == "sd") return "1";
  if (subtype == "auto") return "0";
  return std::string(subtype);
}

// Values go into the JSON unquoted: only a plain (signed) number may pass,
// so outside text can never add members.
bool IsNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Reply::String() const { return fmt::format("0x{:x} {}", cmd, ShownBody(body)); }

std::string LoginBody(std::string_view client_public, std::string_view sign) {
  json::OrderedJson j;
  j["public_key"] = client_public;
  j["sign"] = sign;
  j["uuid"] = "";
  j["support_encrypt"] = 0;
  return j.dump();
}

std::optional<std::string> StartMediaBody(std::string_view model, std::string_view channel, std::string_view subtype,
                                          std::string_view audio) {
  if (QuirksOf(model).raw_start) return std::nullopt;
  const std::string quality = Quality(model, subtype);
  const std::string enable = audio.empty() ? "1" : std::string(audio);
  if (!IsNumber(quality) || !IsNumber(enable)) {
    throw Error("miss: start media: subtype and audio must be numbers or hd, sd, auto");
  }
  if (channel.empty() || channel == "0")
    return fmt::format(R"({{"videoquality":{},"enableaudio":{}}})", quality, enable);
  return fmt::format(R"({{"videoquality":-1,"videoquality2":{},"enableaudio":{}}})", quality, enable);
}

std::string IcamCommand(uint32_t raw, std::span<const uint8_t> data) {
  if (data.size() > kMaxIcamData) {
    throw Error(fmt::format("miss: raw command of {} bytes, at most {}", data.size(), kMaxIcamData));
  }
  std::vector<uint8_t> r(23, 0);
  r[0] = 'I', r[1] = 'C', r[2] = 'A', r[3] = 'M';
  for (int i = 0; i < 4; ++i) r[4 + i] = uint8_t(raw >> (8 * i));
  r[15] = uint8_t(data.size());
  r.insert(r.end(), data.begin(), data.end());
  return base::HexEncode(r);
}

std::vector<uint8_t> MissPlaintext(uint32_t id, std::span<const uint8_t> body) {
  std::vector<uint8_t> p(4 + body.size());
  base::Put32(p.data(), id);
  std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

std::optional<Reply> DecodeReply(uint32_t transport_id, std::span<const uint8_t> body, std::span<const uint8_t> key,
                                 int64_t now_ms) {
  if (transport_id != kEncrypted && transport_id != kEncryptedSwapped) {
    return Reply{transport_id, std::vector<uint8_t>(body.begin(), body.end()), now_ms};
  }
  if (body.size() < crypto::kNonceSize + 4) return std::nullopt;
  auto plain = crypto::DecodeNonce(body.subspan(crypto::kNonceSize), body.first(crypto::kNonceSize), key);
  if (plain.size() < 4) return std::nullopt;
  Reply r{base::Get32(plain.data()), {}, now_ms};
  plain.erase(plain.begin(), plain.begin() + 4);
  r.body = std::move(plain);
  return r;
}

SpeakerVerdict SpeakerAccepted(std::span<const uint8_t> body) {
  const std::string_view s = base::Trim(base::AsText(body));
  if (s.empty()) return {true, false};
  const char c = s[0];
  if (c == '\0' || c == '0') return {true, true};
  if (s.find("\"success\"") != std::string_view::npos) return {true, true};
  if (c == '-' || c == '\xff' || (c >= '1' && c <= '9')) return {false, true};
  return {false, false};
}

MotorReply ParseMotorReply(std::span<const uint8_t> body) {
  std::string_view s = base::AsText(body);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  if (s.size() > kMaxReplyJson) return {};
  try {
    const json::Json j = json::Parse(s);
    if (!j.is_object()) return {};
    MotorReply r;
    if (auto it = j.find("ret"); it != j.end()) r.ret = json::AsInt64(*it, "ret");
    const auto angle = j.find("angle"), elevation = j.find("elevation");
    if (angle != j.end() && elevation != j.end()) {
      r.angle = json::AsDouble(*angle, "angle");
      r.elevation = json::AsDouble(*elevation, "elevation");
      r.has_position = true;
    }
    return r;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tavrel::provider::mihome::miss
