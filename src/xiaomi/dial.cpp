#include "xiaomi/dial.h"

#include "base/error.h"
#include "xiaomi/legacy/producer.h"

namespace tavrel::xiaomi {

std::shared_ptr<live::Producer> Dial(const std::string& url, std::stop_token) {
  if (url.find("vendor") != std::string::npos)
    throw Error("xiaomi: this build has no MISS client for cameras that name a vendor");
  return legacy::Dial(url);
}

}  // namespace tavrel::xiaomi
