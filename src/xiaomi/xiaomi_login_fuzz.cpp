// Account service replies, Set-Cookie lines, Extension-Pragma values and
// cloud API replies from outside bytes: never a crash, only errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "httpclient/request.h"
#include "xiaomi/cloud.h"
#include "xiaomi/login_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    xiaomi::ReadLoginResponse(text);
  } catch (const Error&) {
  }
  try {
    xiaomi::PragmaSecurity(text);
  } catch (const Error&) {
  }
  httpclient::Reply reply;
  reply.headers = {{"Set-Cookie", text}};
  xiaomi::SetCookie(reply, "passToken");
  const uint8_t key[32] = {1};
  try {
    xiaomi::DecodeCloudReply(text, key);
  } catch (const Error&) {
  }
  return 0;
}
