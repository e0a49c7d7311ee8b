// Fuzz entry point: the whole answer path a viewer's offer drives — the
// offer set as remote description, a send track chosen at bind on every
// video m-line, the answer created and set as local description, and the
// port-mapped candidates added to it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "webrtc/loopback_testing.h"
#include "webrtc/peer_connection.h"
#include "webrtc/public_candidate.h"

using namespace tavrel::webrtc;

namespace {

MediaPort& Port() {
  static MediaPort* port = new MediaPort(testing::LoopbackPortOptions());
  return *port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view offer(reinterpret_cast<const char*>(data), size);
  auto pc = PeerConnection::Create(Port());
  try {
    pc->SetRemoteDescription(offer);
    for (const auto& t : pc->Transceivers()) {
      if (t->kind() == MediaKind::kVideo && !t->track()) {
        pc->AddTrack(LocalTrack::VideoChosenAtBind("video" + t->mid(), "tavrel"));
      }
    }
    (void)pc->CreateAnswer();
    pc->SetLocalDescription();
    std::vector<PublicCandidate> mapped = {
        {"udp", *TransportAddress::Parse("203.0.113.7", 8555), *TransportAddress::Parse("127.0.0.1", 8555)}};
    (void)AddCandidates(pc->LocalDescription(), mapped);
  } catch (const tavrel::Error&) {
  }
  pc->Close();
  return 0;
}
