#include "portmap/ssdp.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "portmap/resolve.h"
#include "portmap/udp.h"

namespace tavrel::portmap {
namespace {

Endpoint ResolveDestination(const Ctx& ctx, std::string_view destination) {
  const auto parts = SplitHostPort(destination);
  const auto port = parts ? ParsePort(parts->second) : std::nullopt;
  if (!port) throw Error("portmap: bad SSDP address " + std::string(destination));
  const auto addrs = ResolveHost(ctx, parts->first, Family::kV4);
  if (addrs.empty()) throw Error("portmap: cannot resolve SSDP address " + std::string(destination));
  return {addrs.front(), *port};
}

}  // namespace

std::vector<std::string> SsdpSearchRequests() {
  std::vector<std::string> out;
  for (const char* target : {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                             "urn:schemas-upnp-org:device:InternetGatewayDevice:1"}) {
    out.push_back(std::string("M-SEARCH * HTTP/1.1\r\n") +
                  "HOST: 239.255.255.250:1900\r\n"
                  "MAN: \"ssdp:discover\"\r\n"
                  "MX: 2\r\n"
                  "ST: " + target + "\r\n\r\n");
  }
  return out;
}

std::optional<std::string> ParseSsdpAnswer(std::string_view d) {
  size_t eol = d.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view status_line = d.substr(0, eol);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      status_line.substr(9, 3) != "200" || (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::nullopt;
  }
  std::string location;
  std::string st;
  size_t at = eol + 2;
  bool ended = false;
  while (at < d.size()) {
    eol = d.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = d.substr(at, eol - at);
    at = eol + 2;
    if (line.empty()) {
      ended = true;
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (base::EqualFold(name, "location") && location.empty()) location = base::Trim(line.substr(colon + 1));
    if (base::EqualFold(name, "st") && st.empty()) st = base::Trim(line.substr(colon + 1));
  }
  if (!ended || location.empty() || st.find("InternetGatewayDevice") == std::string::npos) return std::nullopt;
  return location;
}

SsdpAnswers::SsdpAnswers(const Address& gateway) : gateway_(Unmap(gateway)) {}

bool SsdpAnswers::Add(SsdpAnswer answer) {
  if (std::any_of(list_.begin(), list_.end(), [&](const auto& a) { return a.location == answer.location; })) {
    return false;
  }
  const bool from_gateway = !have_gateway_ && answer.from == gateway_;
  if (from_gateway) {
    if (list_.size() == kMaxSsdpAnswers) list_.pop_back();
    list_.insert(list_.begin(), std::move(answer));
    have_gateway_ = true;
    return true;
  }
  if (list_.size() >= kMaxSsdpAnswers) return false;
  list_.push_back(std::move(answer));
  return true;
}

bool SsdpAnswers::Complete() const { return have_gateway_ && list_.size() == kMaxSsdpAnswers; }

std::vector<SsdpAnswer> SsdpSearch(const Ctx& ctx, const Address& local, std::string_view destination,
                                   const Address& gateway) {
  using namespace std::chrono_literals;
  UdpSocket sock(Unmap(local));
  sock.Bind({Unmap(local), 0});
  sock.SetMulticastInterface(Unmap(local));
  const Endpoint to = ResolveDestination(ctx, destination);
  for (const auto& request : SsdpSearchRequests()) sock.SendTo(base::AsBytes(request), to);

  SsdpAnswers answers(gateway);
  std::array<uint8_t, 2048> buf;
  Ctx until = ctx.Within(2s);
  while (!answers.Complete()) {
    const auto got = sock.Receive(buf, until);
    if (got.status != UdpSocket::Status::kData) break;
    auto location = ParseSsdpAnswer(base::AsText({buf.data(), got.size}));
    if (!location || !answers.Add({std::move(*location), Unmap(got.from.address)})) continue;
    until = until.Within(300ms);
  }
  if (ctx.Passed()) ThrowCtx(ctx);
  return answers.list();
}

}  // namespace tavrel::portmap
