// Fuzz entry: any bytes as what an HTTP/2 client sends after the TLS
// handshake, in pieces, with each whole request answered (a body that is
// streamed for every other stream) and the session's frames taken out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/h2_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrel::httpserver::H2Reply;
  using tavrel::httpserver::H2Session;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  H2Session::Options options;
  options.max_header_bytes = 4096;
  options.stall_timeout_ns = 5'000'000;
  options.prepare = [](tavrel::httpserver::Request&) { return 1024; };
  int64_t now_ns = 0;
  auto session = H2Session::New(options, now_ns);
  if (!session) return 0;
  tavrel::httpserver::Headers headers;
  headers.Set("Content-Type", "text/plain");
  bool open = true;
  for (size_t at = 0; open && at < in.size(); at += 1000) {
    now_ns += 1'000'000;
    open = session->Receive(in.substr(at, 1000), now_ns);
    while (auto s = session->TakeReady()) {
      const bool streamed = s->id % 4 == 1;
      // A body past the limit is not there to read: answered as the 413 is.
      std::string body = s->request->BodyTooLarge() ? std::string() : s->request->Body();
      session->Reply(*s, H2Reply{.status = 200, .headers = &headers, .bytes = std::move(body), .end = !streamed},
                     now_ns);
      if (streamed) session->Reply(*s, H2Reply{.bytes = "tail", .end = true}, now_ns);
    }
    std::string out;
    if (!session->Produce(out, 1 << 16, now_ns)) break;
    // One call stops near its bound: a frame at most past it.
    if (out.size() > (1 << 16) + (1 << 15)) __builtin_trap();
    session->ExpireReading(now_ns);
    if (session->StallDeadlineNs() <= now_ns) open = session->ExpireStalled(now_ns) && open;
    // Between requests it rests, and the next bytes wake it.
    if (!session->Active()) session->Rest();
  }
  return 0;
}
