// The registry of mosaic cell feeds: one feed per share label, camera and
// cell size, however many cells of however many mosaics show it.
//
// A feed is served only through the stream source of the session that
// first acquired it, so feeds are keyed by share label as well ("owner" or
// "viewer:<log id>"): a viewer's cell is never fed through another
// session's source, and the end of one share never takes another's cell
// offline.
//
// Threading: any. Acquire and Release hold the hub lock only to look up and
// count; a feed's task runs on a thread of its own until its last Release.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "live/mosaic_feed.h"
#include "live/stream_source.h"

namespace tavrel::live {

// The feed's task: runs until the feed is cancelled.
using FeedTask = std::function<void(const std::shared_ptr<CellFeed>& feed, const StreamSource& source)>;

// "<label>|<did>|<w>x<h>".
std::string FeedKey(const std::string& label, const std::string& did, int w, int h);

class MosaicHub {
 public:
  // `task` defaults to RunCellFeed on `clock`.
  explicit MosaicHub(base::Clock& clock = base::SystemClock(), FeedTask task = {});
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

 private:
  const FeedTask task_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable tasks_done_;
  struct Entry {
    std::shared_ptr<CellFeed> feed;
    int refs = 0;
  };
  std::map<std::string, Entry> feeds_;
  int running_ = 0;  // feed tasks not yet ended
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
