// One running ffmpeg H.264 encoder of a mosaic: raw NV12 pictures in, one
// access unit out per picture as soon as it is encoded.
//
// Threading: Write, Stop and Kill from any thread; Write never blocks (one
// picture waits at most, a second is dropped and counted; written buffers
// are recycled, two at most). The unit and exit callbacks run on the
// process's output thread, in stream order; the exit callback runs exactly
// once, when the process has been reaped, and nothing is called after it.
// Dropping the last handle kills the process; its threads end by
// themselves and reap it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "live/mosaic_canvas.h"
#include "live/mosaic_encoder_args.h"

namespace tavrel::live {

class H264Proc {
 public:
  using OnUnit = std::function<void(int64_t index, bool key, std::vector<uint8_t> annexb)>;
  // None on a clean exit; else why it ended ("exit status 1", "signal:
  // killed", a bad-output error), followed by ": " and the first 2,048
  // bytes of ffmpeg's diagnostics when it printed any.
  using OnExit = std::function<void(const std::optional<Error>& err)>;

  // Starts `ffmpeg` (an absolute path) with MosaicEncArgs. Throws when the
  // process cannot be started; no callback runs then.
  static std::unique_ptr<H264Proc> Start(const std::string& ffmpeg, const MosaicEncSettings& settings, OnUnit on_unit,
                                         OnExit on_exit = {});
  ~H264Proc();  // Kill

  const MosaicEncSettings& settings() const;
  int pid() const;

  // Queues the picture (of the settings' input size); false when dropped
  // (one is still waiting) or when stopping.
  bool Write(const Nv12& picture);
  // Closes the input so that ffmpeg flushes and ends; kills it unless it
  // has ended 2 s later. Idempotent.
  void Stop();
  // Stop, then kill at once.
  void Kill();

  uint64_t written() const;
  uint64_t dropped() const;
  uint64_t out() const;  // units delivered

  struct State;

 private:
  explicit H264Proc(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::live
