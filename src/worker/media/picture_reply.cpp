#include "worker/media/picture_reply.h"

#include <charconv>

#include "base/log.h"
#include "httpserver/reply.h"
#include "worker/media/ffmpeg_runner.h"

namespace tavrel::worker {

void WriteJPEG(httpserver::ResponseWriter& w, const base::Bytes& jpeg) {
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Content-Length", std::to_string(jpeg.size()));
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
}

void FFmpegFailed(httpserver::ResponseWriter& w, const std::exception& e) {
  if (IsSentinel(e, kErrFFmpegMissing)) {
    return httpserver::WriteError(w, 501, "ffmpeg_missing", "this needs ffmpeg on the mini PC");
  }
  if (IsSentinel(e, kErrFFmpegBusy)) return httpserver::WriteError(w, 503, "busy", e.what());
  log::Warn("ffmpeg failed", {{"kind", KindOf(e)}});
  httpserver::WriteError(w, 500, "internal", "the picture could not be made");
}

httpserver::QueryValues StrictQuery(std::string_view query) {
  httpserver::QueryValues values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto unescaped = [](std::string_view text) {
      std::string out;
      if (!httpserver::Unescape(text, true, out)) out = std::string(text);
      return out;
    };
    values.emplace_back(unescaped(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : unescaped(pair.substr(eq + 1)));
  }
  return values;
}

std::optional<int> IntParam(const httpserver::QueryValues& query, std::string_view name, int fallback, int lowest,
                            int highest) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : query) {
    if (k != name) continue;
    if (found != nullptr) return std::nullopt;
    found = &v;
  }
  if (found == nullptr) return fallback;
  int value = 0;
  const char* end = found->data() + found->size();
  auto [at, ec] = std::from_chars(found->data(), end, value);
  if (ec != std::errc() || at != end || found->empty() || value < lowest || value > highest) return std::nullopt;
  return value;
}

}  // namespace tavrel::worker
