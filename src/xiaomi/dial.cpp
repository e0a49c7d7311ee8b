#include "xiaomi/dial.h"

#include "provider/mihome/miss/producer.h"
#include "xiaomi/legacy/producer.h"

namespace tavrel::xiaomi {

std::shared_ptr<live::Producer> Dial(const std::string& url, const DialOptions& options) {
  if (url.find("vendor") != std::string::npos) {
    provider::mihome::miss::ClientOptions miss;
    miss.clock = options.clock;
    miss.tutk_password = options.tutk_password;
    miss.stop = options.stop;
    return provider::mihome::miss::Producer::Dial(url, miss);
  }
  return legacy::Dial(url, *options.clock);
}

}  // namespace tavrel::xiaomi
