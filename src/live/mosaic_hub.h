// The registry of mosaic cell feeds and of the running mosaics: one feed
// per share label, camera and cell size, however many cells of however many
// mosaics show it; one mosaic per share label and plan, however many of
// that label's viewers ask for it. The engine owns one for its lifetime.
//
// A feed is served only through the stream source of the session that
// first acquired it, so feeds are keyed by share label as well ("owner" or
// "viewer:<log id>"): a viewer's cell is never fed through another
// session's source, and the end of one share never takes another's cell
// offline.
//
// Mosaics: owners' sessions share a mosaic per plan ("owner#<plan key>"); a
// shared viewer's is its own ("viewer:<log id>#<plan key>"). At most four
// run at once, and shared viewers hold at most three of them, so that the
// last place is always the owner's.
//
// Threading: any. Acquire and Release hold the hub lock only to look up and
// count; a feed's task runs on a thread of its own until its last Release.
// Lock order: a session's mosaic lock (held by the callers of Join and
// Leave), then the hub lock, then a mosaic's lock (Only); Leave takes a
// mosaic's lock and the hub lock one after the other. Replan, Add, Publish
// and Close of a mosaic run outside the hub lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "live/mosaic_feed.h"
#include "live/mosaic_layout.h"
#include "live/mosaic_proc.h"
#include "live/stream_source.h"

namespace tavrel::live {

// The feed's task: runs until the feed is cancelled.
using FeedTask = std::function<void(const std::shared_ptr<CellFeed>& feed, const StreamSource& source)>;

class Mosaic;
class MosaicSub;

inline constexpr Sentinel kErrNoH264Encoder{"tavrel: no H.264 encoder"};
inline constexpr Sentinel kErrTooManyMosaics{"tavrel: too many mosaics"};

inline constexpr size_t kMaxMosaics = 4;
inline constexpr size_t kMaxViewerMosaics = 3;  // the fourth place is the owner's

// "<label>|<did>|<w>x<h>".
std::string FeedKey(const std::string& label, const std::string& did, int w, int h);

struct MosaicHubOptions {
  // The ffmpeg program; throws when there is none. decode::FindFFmpeg("")
  // when empty.
  std::function<std::string()> find_ffmpeg;
  // The encoder chosen for a program without waiting: empty while its
  // probe runs or when none works. MosaicEncoder(ffmpeg, false) when empty.
  std::function<std::string(const std::string& ffmpeg)> encoder;
  MosaicProcStart start;  // StartH264Proc when empty
};

class MosaicHub {
 public:
  // `task` defaults to RunCellFeed on `clock`.
  explicit MosaicHub(base::Clock& clock = base::SystemClock(), FeedTask task = {}, MosaicHubOptions options = {});
  // Cancels every feed and waits for their tasks.
  ~MosaicHub();
  MosaicHub(const MosaicHub&) = delete;
  MosaicHub& operator=(const MosaicHub&) = delete;

  // The feed of this key, started on `source` when new.
  std::shared_ptr<CellFeed> Acquire(const std::string& label, const std::string& did, int w, int h,
                                    StreamSource source);
  // Once per Acquire; the last one cancels the feed.
  void Release(const std::shared_ptr<CellFeed>& feed);

  size_t feeds() const;
  int refs(const std::string& key) const;  // 0 when there is no such feed

  // The encoder to use, or empty when the mosaic cannot be offered now:
  // TAVREL_MOSAIC is exactly "0" (read on every call), ffmpeg is not found,
  // or the encoder probe has not finished or found none. Never waits on the
  // probe (the first call starts it).
  std::string Encoder();
  // The analysis degrade level; a mosaic copies it when it is made.
  void SetLoad(std::function<int()> load);
  // Puts the viewer in the mosaic of its share label and `plan`: the one it
  // is in already (republished), another running one, its own mosaic
  // re-keyed when it is the only viewer, or a new one. Throws
  // Error(kErrNoH264Encoder) or Error(kErrTooManyMosaics), the viewer
  // staying where it was. The caller holds the session's mosaic lock.
  void Join(const std::shared_ptr<MosaicSub>& sub, const MosaicPlan& plan, const StreamSource& source);
  // Takes the viewer out of its mosaic, ending the mosaic when it was the
  // last. The caller holds the session's mosaic lock.
  void Leave(const std::shared_ptr<MosaicSub>& sub);
  // The running mosaics' keys.
  std::vector<std::string> MosaicKeys() const;

 private:
  base::Clock& clock_;
  const FeedTask task_;
  const MosaicHubOptions options_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable tasks_done_;
  struct Entry {
    std::shared_ptr<CellFeed> feed;
    int refs = 0;
  };
  std::map<std::string, Entry> feeds_;
  int running_ = 0;  // feed tasks not yet ended
  std::string ffmpeg_;  // found on first need, then kept
  std::function<int()> load_;
  std::map<std::string, std::shared_ptr<Mosaic>> mosaics_;  // by key
};

// The decoder's output size for a pw x ph picture to cover a w x h cell,
// keeping its aspect ratio: exact fractions, in 64 bits (a 4096x16 picture
// in a 960x540 cell asks 138240 wide, which the decoder then refuses), each
// side rounded up to even.
std::pair<int64_t, int64_t> CoverSize(int64_t pw, int64_t ph, int64_t w, int64_t h);

// The feed's task: asks the source for the camera's "sd" stream, decodes it
// while frames come (re-asking 1 s after a stream ends or idles for 5 s, 5 s
// after the source fails, "offline" with the viewer code meanwhile).
void RunCellFeed(const std::shared_ptr<CellFeed>& feed, const StreamSource& source, base::Clock& clock);

}  // namespace tavrel::live
