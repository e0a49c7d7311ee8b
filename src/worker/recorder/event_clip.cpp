// GET /v1/events/{id}/clip: an event's clip part as stored (ranges,
// conditional requests, HEAD), or converted to H.264 by ffmpeg as it is
// made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "httpserver/file_reply.h"
#include "httpserver/reply.h"
#include "recording/manager.h"
#include "streamprobe/find_ffmpeg.h"
#include "worker/recorder/recording_api.h"
#include "worker/recorder/recording_query.h"
#include "worker/remote/reply_sink.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

const char* const kExpired = "the video of this event has expired";

// Closes the descriptor it holds.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Frees a conversion place when the conversion ends.
struct Counted {
  std::atomic<int>& n;
  ~Counted() { --n; }
};

}  // namespace

void RecordingApi::HandleEventClip(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r)) return;
  const ClipQuery q = ReadClipQuery(r.query);
  if (!q.ok()) return httpserver::WriteError(w, 422, q.code, q.message);
  auto event = LoadEvent(w, r, *d_.store);
  if (!event || !MayViewPlayback(w, r, event->did)) return;
  auto m = NeedRecorder(w);
  if (!m) return;
  std::vector<store::EventClip> parts;
  try {
    parts = store::EventClips(*d_.store, event->id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "clip", e);
  }
  auto part = std::find_if(parts.begin(), parts.end(), [&](const store::EventClip& c) { return c.part == q.part; });
  if (part == parts.end()) return httpserver::WriteError(w, 404, "not_found", "no such clip");
  if (part->state != "ready") return httpserver::WriteError(w, 410, "clip_expired", kExpired);
  const std::string file = m->Abs(part->path + ".mp4").string();
  if (q.h264) return TranscodeClip(w, r, file);

  Fd f{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return httpserver::WriteError(w, 410, "clip_expired", kExpired);
  struct stat st {};
  if (fstat(f.fd, &st) != 0) {
    return httpserver::InternalError(w, "clip", Error("clip: stat failed"));
  }
  w.Header().Set("Content-Type", "video/mp4");
  httpserver::ServeFile(w, r, f.fd, uint64_t(st.st_size), int64_t(st.st_mtime));
}

void RecordingApi::TranscodeClip(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& file) {
  std::string ffmpeg;
  try {
    ffmpeg = streamprobe::FindFFmpeg(d_.ffmpeg);
  } catch (const std::exception&) {
    return httpserver::WriteError(w, 501, "ffmpeg_missing", "converting to H.264 needs ffmpeg on the mini PC");
  }
  const std::string encoder = d_.encoders->Encoder(ffmpeg);
  if (encoder.empty()) {
    return httpserver::WriteError(w, 501, "ffmpeg_missing", "the ffmpeg on the mini PC has no H.264 encoder");
  }
  // Conversions are heavy: a few at once, each also inside the hub-wide
  // ffmpeg cap.
  if (++conversions_ > kMaxConversions) {
    --conversions_;
    return httpserver::WriteError(w, 503, "busy", "too many clips are being converted; try again");
  }
  Counted place{conversions_};

  std::vector<std::string> args = {"-i", file, "-t", "330", "-an"};
  for (std::string& a : EncoderArgs(encoder)) args.push_back(std::move(a));
  args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
  w.Header().Set("Content-Type", "video/mp4");
  ReplySink sink(w, r.stop);
  bool started = false;  // the 200 went out with ffmpeg's first bytes
  int status = -1;
  std::exception_ptr failure;
  try {
    status = d_.runner->Stream(r.stop, args, kConversionLimit, [&](std::span<const uint8_t> piece) {
      try {
        sink.Write(piece);
        if (!started) {
          // The status goes out with the first bytes, so that a later
          // failure can only cut the reply.
          started = true;
          w.WriteHeader(200);
          sink.Finish();
        }
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (started) sink.Finish();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    if (!started) {
      if (IsSentinel(e, kErrFFmpegBusy)) return httpserver::WriteError(w, 503, "busy", e.what());
      if (IsSentinel(e, kErrFFmpegMissing)) {
        return httpserver::WriteError(w, 501, "ffmpeg_missing", "converting to H.264 needs ffmpeg on the mini PC");
      }
    }
    log::Warn("conversion failed", {{"kind", KindOf(e)}});
  }
  if (!started) {
    // Nothing came before ffmpeg ended: the status can still say so.
    if (!failure) log::Warn("conversion failed", {{"status", status}});
    return httpserver::WriteError(w, 500, "internal", "could not start the conversion");
  }
  // A conversion that failed after its first bytes can only be cut short.
  if (failure || status != 0) w.Abort();
}

}  // namespace tavrel::worker
