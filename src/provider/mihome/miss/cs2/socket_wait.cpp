#include "provider/mihome/miss/cs2/socket_wait.h"

#include <poll.h>

namespace tavrel::provider::mihome::miss::cs2 {

bool WaitReady(int fd, bool for_write, std::chrono::milliseconds wait) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace tavrel::provider::mihome::miss::cs2
