#include "worker/upkeep/portmap_start.h"

#include <charconv>

#include "base/ip.h"

namespace tavrel::worker {

uint16_t MediaPortOf(std::string_view listen) {
  const auto split = base::SplitHostPort(listen);
  if (!split) return 0;
  const std::string& port = split->second;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

PortmapRunner::PortmapRunner(portmap::Config cfg) : mapper_(std::make_unique<portmap::Mapper>(std::move(cfg))) {
  std::promise<void> done;
  done_ = done.get_future();
  thread_ = std::jthread([this, done = std::move(done)](std::stop_token stop) mutable {
    mapper_->Run(stop);
    done.set_value();
  });
}

PortmapRunner::~PortmapRunner() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void PortmapRunner::Stop(std::chrono::milliseconds wait) {
  thread_.request_stop();
  if (done_.valid()) done_.wait_for(wait);
}

std::vector<webrtc::PublicCandidate> PortmapRunner::PublicCandidates() const {
  std::vector<webrtc::PublicCandidate> out;
  for (const portmap::Candidate& c : mapper_->Candidates()) {
    auto pub = webrtc::TransportAddress::Parse(c.public_addr.address.to_string(), c.public_addr.port);
    auto local = webrtc::TransportAddress::Parse(c.local.address.to_string(), c.local.port);
    if (pub && local) out.push_back({c.transport, *pub, *local});
  }
  return out;
}

json::OrderedJson ConnectivityJson(const portmap::Report& report, const std::vector<webrtc::TransportAddress>& media) {
  bool media_ipv6 = false;
  for (const webrtc::TransportAddress& a : media) {
    const auto ip = base::ParseIp(a.IpText());
    media_ipv6 = media_ipv6 || (ip && base::IsGlobalIPv6(*ip));
  }
  const json::OrderedJson mapped = portmap::ToJson(report);
  json::OrderedJson j;
  for (const auto& [key, value] : mapped.items()) {
    j[key] = value;
    if (key == "ipv6") j["media_ipv6"] = media_ipv6;
  }
  return j;
}

}  // namespace tavrel::worker
