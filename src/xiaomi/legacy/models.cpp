#include "xiaomi/legacy/models.h"

#include "base/encoding.h"
#include "base/json.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

// Start, stop and media commands of the legacy firmware.
constexpr uint32_t kMediaOff = 767;
constexpr uint32_t kAudioStart = 511;
constexpr uint32_t kVideoStart = 768;
constexpr uint32_t kVideoQuality = 800;
constexpr uint32_t kChannel = 1541;
constexpr uint32_t kVideoStartGwagl = 1796;

[[noreturn]] void Unsupported(std::string_view model) {
  throw Error::Detailed(kErrUnsupportedModel, ": " + std::string(model));
}

tutk::Command Text(uint32_t id, std::string_view text) {
  const auto b = base::AsBytes(text);
  return {id, tutk::Bytes(b.begin(), b.end())};
}

// A quality word mapped by the model's table; other text goes in as it is.
std::string Quality(std::string_view quality, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [word, value] : table) {
    if (quality == word) return std::string(value);
  }
  return std::string(quality);
}

// A JSON string as the value of a hand-built object (quotes and escapes), so
// cloud-supplied text cannot change the object's shape.
// Bytes that are not UTF-8 are replaced rather than refused.
std::string JsonString(std::string_view s) {
  return json::Json(std::string(s)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

Login LoginFor(const CameraUrl& url) {
  if (url.has_sign) {
    // Keys in this order, as the firmware expects them.
    return {"{\"public_key\":" + JsonString(url.client_public) + ",\"sign\":" + JsonString(url.sign) +
                ",\"account\":\"admin\"}",
            ""};
  }
  if (url.model == "chuangmi.camera.v2" || url.model == "chuangmi.camera.xiaobai") return {"admin", url.password};
  // These check the password in the ICAM challenge instead.
  if (NeedsIcamLogin(url.model)) return {"admin", ""};
  Unsupported(url.model);
}

bool NeedsIcamLogin(std::string_view model) { return model == "isa.camera.df3" || model == "isa.camera.isc5"; }

std::vector<tutk::Command> StartCommands(std::string_view model, std::string_view quality) {
  if (NeedsIcamLogin(model)) return {};
  if (model == "chuangmi.camera.v2" || model == "chuangmi.camera.ipc019e") {
    const std::string q = Quality(quality, {{"", "3"}, {"hd", "3"}, {"sd", "1"}, {"auto", "0"}});
    return {Text(kVideoStart, "{}"), Text(kAudioStart, "{}"), Text(kVideoQuality, "{\"videoquality\":" + q + "}")};
  }
  if (model == "lumi.camera.gwagl01") {
    const std::string q = Quality(quality, {{"", "0"}, {"fhd", "0"}, {"hd", "1"}, {"sd", "2"}});
    return {Text(kAudioStart, "{}"), Text(kChannel, "{\"channel\":" + q + "}"), Text(kVideoStartGwagl, "{}")};
  }
  if (model == "chuangmi.camera.xiaobai") {
    uint8_t q = 0;  // anything not in the table
    if (quality.empty() || quality == "fhd") q = 1;
    else if (quality == "hd") q = 2;
    else if (quality == "sd") q = 4;
    else if (quality == "auto") q = 0xff;
    return {Text(kVideoStart, "{}"), {kVideoQuality, {0, 0, 0, 0, q, 0, 0, 0}}, Text(kAudioStart, "{}")};
  }
  Unsupported(model);
}

std::vector<tutk::Command> StopCommands() { return {Text(kMediaOff, "{}"), {kMediaOff, tutk::Bytes(8, 0)}}; }

}  // namespace tavrel::xiaomi::legacy
