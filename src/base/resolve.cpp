#include "base/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <list>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace tavrel::base {
namespace {

// One asynchronous look-up; its blocks must live until the C library is
// done with them.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  gaicb* list[1] = {&cb};

  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

// Look-ups that outlived their caller and could not be cancelled.
std::mutex orphans_mu;
std::list<std::unique_ptr<Lookup>> orphans;  // guarded by orphans_mu

void SweepOrphans() {
  std::lock_guard lock(orphans_mu);
  orphans.remove_if([](const std::unique_ptr<Lookup>& l) { return gai_error(&l->cb) != EAI_INPROGRESS; });
}

void Abandon(std::unique_ptr<Lookup> lookup) {
  if (gai_cancel(&lookup->cb) == EAI_CANCELED) return;
  std::lock_guard lock(orphans_mu);
  orphans.push_back(std::move(lookup));
}

int FamilyOf(ResolveFamily f) {
  switch (f) {
    case ResolveFamily::kV4: return AF_INET;
    case ResolveFamily::kV6: return AF_INET6;
    case ResolveFamily::kAny: break;
  }
  return AF_UNSPEC;
}

}  // namespace

std::vector<IpAddress> Resolve(const Deadline& deadline, const std::string& host, ResolveFamily family) {
  SweepOrphans();
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->hints.ai_family = FamilyOf(family);
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_request = &lookup->hints;
  if (getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr) != 0) throw Error("dns: cannot start");
  // Waits in short steps so a stop request is seen soon.
  for (;;) {
    const int state = gai_error(&lookup->cb);
    if (state != EAI_INPROGRESS) {
      if (state != 0) throw Error(std::string("dns: ") + gai_strerror(state));
      break;
    }
    if (deadline.Passed()) {
      Abandon(std::move(lookup));
      throw Error(deadline.stop().stop_requested() ? "dns: stopped" : "dns: time-out");
    }
    const auto step = deadline.Left(std::chrono::milliseconds(20));
    timespec wait{0, static_cast<long>(std::chrono::nanoseconds(step).count())};
    const gaicb* pending[1] = {&lookup->cb};
    gai_suspend(pending, 1, &wait);
  }
  std::vector<IpAddress> out;
  for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (auto ip = IpFromSockaddr(ai->ai_addr)) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o == *ip;
      if (!seen) out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace tavrel::base
