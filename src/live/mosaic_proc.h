// What a mosaic needs of one encoder process, and how it starts one: the
// real H264Proc in production, a scripted one in tests.
//
// Threading: Write and Kill from any thread; Write never blocks. The unit
// and exit callbacks given at start run on the process's own thread, never
// inside Start, so they may take the starter's locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "live/mosaic_canvas.h"
#include "live/mosaic_encoder.h"

namespace tavrel::live {

class MosaicProc {
 public:
  virtual ~MosaicProc() = default;
  virtual const MosaicEncSettings& settings() const = 0;
  virtual int pid() const = 0;
  // False when the picture was dropped (one still waits) or the process is
  // ending.
  virtual bool Write(const Nv12& picture) = 0;
  // Ends the process at once; its exit callback still runs once.
  virtual void Kill() = 0;
};

// Starts ffmpeg (`ffmpeg`, an absolute path) for `settings`; throws when it
// cannot.
using MosaicProcStart = std::function<std::shared_ptr<MosaicProc>(
    const std::string& ffmpeg, const MosaicEncSettings& settings, H264Proc::OnUnit on_unit, H264Proc::OnExit on_exit)>;

// H264Proc::Start behind MosaicProc.
std::shared_ptr<MosaicProc> StartH264Proc(const std::string& ffmpeg, const MosaicEncSettings& settings,
                                          H264Proc::OnUnit on_unit, H264Proc::OnExit on_exit);

}  // namespace tavrel::live
