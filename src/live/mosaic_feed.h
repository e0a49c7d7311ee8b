// A mosaic cell feed: one camera's "sd" stream decoded by an ffmpeg child to
// NV12 pictures that cover one cell size, about 15 a second, for every cell
// of every mosaic of one share label that shows that camera at that size.
//
// Threading: Latest, Put and SetState from any thread, under the feed's own
// lock (held briefly). A picture from Latest stays intact for as long as the
// caller holds it, even while the decoder goes on: its buffer goes back to
// the decoder only when the last holder lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

namespace tavrel::live {

// One decoded picture: W x H (even), luma then interleaved chroma, row
// stride W. Its planes are the decoder's buffer.
struct MosaicPic {
  int w = 0, h = 0;
  std::span<const uint8_t> y, uv;
};

struct CellFeedView {
  std::shared_ptr<const MosaicPic> pic;  // null until the first
  uint64_t seq = 0;                      // pictures stored so far
  std::string state;                     // "starting", "live", "stalled" or "offline"
  std::string code;                      // why offline
};

class CellFeed {
 public:
  CellFeed(std::string key, std::string did, int w, int h) : key_(std::move(key)), did_(std::move(did)), w_(w), h_(h) {}

  const std::string& key() const { return key_; }
  const std::string& did() const { return did_; }
  int w() const { return w_; }
  int h() const { return h_; }
  // Stopped by the last release: ends the feed's task, decoder and reader.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void Cancel() { stop_.request_stop(); }

  // "live" older than 3 s, and "offline" while a picture is held, read as
  // "stalled".
  CellFeedView Latest(int64_t now_ms) const;
  void Put(std::shared_ptr<const MosaicPic> pic, int64_t at_ms);
  void SetState(std::string state, std::string code);

 private:
  const std::string key_, did_;
  const int w_, h_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<const MosaicPic> pic_;
  uint64_t seq_ = 0;
  int64_t at_ms_ = 0;
  std::string state_ = "starting";
  std::string code_;
};

}  // namespace tavrel::live
