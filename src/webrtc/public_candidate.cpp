#include "webrtc/public_candidate.h"

#include <vector>

namespace tavrel::webrtc {
namespace {

// RFC 8445 §5.1.2.1: type preference in the top byte (100 for srflx), the
// local preference in the middle 16 bits, 256 minus the component (1) at
// the bottom. TCP ranks below UDP for the same address.
uint32_t Priority(std::string_view transport) {
  uint32_t local_preference = transport == "tcp" ? 0x5FFF : 0xFFFF;
  return 0x640000FFu + local_preference * 256;
}

}  // namespace

std::string CandidateLine(std::string_view foundation, std::string_view transport, const TransportAddress& public_addr,
                          const TransportAddress& local) {
  std::string line = "a=candidate:" + std::string(foundation) + " 1 " + std::string(transport) + " " +
                     std::to_string(Priority(transport)) + " " + public_addr.IpText() + " " +
                     std::to_string(public_addr.port) + " typ srflx raddr " + local.IpText() + " rport " +
                     std::to_string(local.port);
  if (transport == "tcp") line += " tcptype passive";
  return line;
}

std::string AddCandidates(std::string_view sdp, std::span<const PublicCandidate> candidates) {
  if (candidates.empty() || sdp.find("a=candidate:") == std::string_view::npos) return std::string(sdp);
  std::vector<std::string> added;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const PublicCandidate& c = candidates[i];
    added.push_back(CandidateLine("trpm" + std::to_string(i + 1), c.transport, c.public_, c.local));
  }
  std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  if (sdp.ends_with(eol)) sdp.remove_suffix(eol.size());
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t next = sdp.find(eol, pos);
    lines.push_back(sdp.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + eol.size();
  }
  // The index of the last candidate line of each section (the part before
  // the first m= line counts as one).
  std::vector<size_t> after;
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("m=")) {
      if (last != std::string_view::npos) after.push_back(last);
      last = std::string_view::npos;
    }
    if (lines[i].starts_with("a=candidate:")) last = i;
  }
  if (last != std::string_view::npos) after.push_back(last);

  std::string out;
  size_t next_after = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.append(lines[i]).append(eol);
    if (next_after < after.size() && after[next_after] == i) {
      for (const auto& a : added) out.append(a).append(eol);
      ++next_after;
    }
  }
  return out;
}

}  // namespace tavrel::webrtc
