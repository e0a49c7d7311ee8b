// SSDP search for Internet Gateway Devices on the home network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

struct SsdpAnswer {
  std::string location;  // the description URL
  Address from;          // who answered (IPv4 form)
};

// At most this many distinct locations of one search are kept: a home has
// one gateway, and a flood of answers must not become a flood of fetches.
inline constexpr size_t kMaxSsdpAnswers = 4;

// The answers of one search worth fetching: each Location once, at most
// kMaxSsdpAnswers of them, the gateway's first answer always among them and
// first, the others in arrival order. A late gateway answer to a full list
// displaces the newest other one.
class SsdpAnswers {
 public:
  explicit SsdpAnswers(const Address& gateway);
  // Records an answer; true when it was kept.
  bool Add(SsdpAnswer answer);
  // True when no later answer can change the list: it is full and holds the
  // gateway's answer.
  bool Complete() const;
  const std::vector<SsdpAnswer>& list() const { return list_; }

 private:
  Address gateway_;
  bool have_gateway_ = false;
  std::vector<SsdpAnswer> list_;
};

// The two search datagrams, IGD version 2 first.
std::vector<std::string> SsdpSearchRequests();

// The Location of a datagram that is an HTTP 200 answer with a Location and
// an ST naming an InternetGatewayDevice; nullopt for anything else.
std::optional<std::string> ParseSsdpAnswer(std::string_view datagram);

// Sends both searches from `local` to `destination` ("host:port") and
// collects answers until 2 s have passed, 300 ms after the last kept one, or
// as soon as the list is complete. Answers as SsdpAnswers keeps them (the
// gateway's first). Throws on socket errors and when ctx ends.
std::vector<SsdpAnswer> SsdpSearch(const Ctx& ctx, const Address& local, std::string_view destination,
                                   const Address& gateway);

}  // namespace tavrel::portmap
