#include "actions/resolve.h"

#include "base/resolve.h"

namespace tavrel::actions {

std::vector<base::IpAddress> SystemResolve(const base::Deadline& deadline, const std::string& host) {
  return base::Resolve(deadline, host);
}

}  // namespace tavrel::actions
