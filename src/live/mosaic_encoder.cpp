#include "live/mosaic_encoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/child_process.h"
#include "base/text.h"
#include "live/mosaic_flv.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDiagnostics = 2048;
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kStopGrace = 2s;

}  // namespace

struct H264Proc::State {
  State(MosaicEncSettings s, OnUnit u, OnExit e)
      : settings(std::move(s)), on_unit(std::move(u)), on_exit(std::move(e)) {}

  void Writer();
  void Output();
  void Diagnostics();
  void Killer();
  void Stop();
  std::optional<Error> Ending(std::optional<Error> read_error);

  const MosaicEncSettings settings;
  const OnUnit on_unit;
  const OnExit on_exit;
  std::unique_ptr<base::ChildProcess> child;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<uint8_t> frame;              // the waiting picture; empty when none
  std::vector<std::vector<uint8_t>> free;  // written buffers, two at most
  bool done = false;                       // stopping: no more pictures
  bool exited = false;
  bool err_ended = false;  // standard error reached its end
  std::string diagnostics;
  uint64_t written = 0, dropped = 0;
  std::atomic<uint64_t> out{0};
};

std::unique_ptr<H264Proc> H264Proc::Start(const std::string& ffmpeg, const MosaicEncSettings& settings, OnUnit on_unit,
                                          OnExit on_exit) {
  auto s = std::make_shared<State>(settings, std::move(on_unit), std::move(on_exit));
  std::vector<std::string> argv = {ffmpeg};
  for (auto& a : MosaicEncArgs(settings)) argv.push_back(std::move(a));
  s->child = std::make_unique<base::ChildProcess>(argv);
  std::thread([s] { s->Writer(); }).detach();
  std::thread([s] { s->Diagnostics(); }).detach();
  std::thread([s] { s->Killer(); }).detach();
  std::thread([s] { s->Output(); }).detach();
  return std::unique_ptr<H264Proc>(new H264Proc(s));
}

H264Proc::~H264Proc() { Kill(); }

const MosaicEncSettings& H264Proc::settings() const { return state_->settings; }
int H264Proc::pid() const { return state_->child->pid(); }

bool H264Proc::Write(const Nv12& picture) {
  State& s = *state_;
  std::vector<uint8_t> buf;
  {
    std::lock_guard lock(s.mu);
    if (s.done) return false;
    if (!s.frame.empty()) {
      ++s.dropped;
      return false;
    }
    if (!s.free.empty()) {
      buf = std::move(s.free.back());
      s.free.pop_back();
    }
  }
  // Copied outside the lock: the writer never waits behind a copy.
  buf.assign(picture.Bytes().begin(), picture.Bytes().end());
  std::lock_guard lock(s.mu);
  if (s.done) return false;
  if (!s.frame.empty()) {  // another caller was quicker
    ++s.dropped;
    return false;
  }
  s.frame = std::move(buf);
  ++s.written;
  s.cv.notify_all();
  return true;
}

void H264Proc::Stop() { state_->Stop(); }

void H264Proc::Kill() {
  state_->Stop();
  state_->child->Kill();
}

uint64_t H264Proc::written() const {
  std::lock_guard lock(state_->mu);
  return state_->written;
}
uint64_t H264Proc::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}
uint64_t H264Proc::out() const { return state_->out.load(); }

void H264Proc::State::Stop() {
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

// A picture accepted before Stop is still written; then the input closes
// and ffmpeg flushes what it holds.
void H264Proc::State::Writer() {
  for (;;) {
    std::vector<uint8_t> buf;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done || !frame.empty(); });
      if (frame.empty()) break;
      buf = std::move(frame);
      frame.clear();
    }
    if (!child->Write(buf)) {
      Stop();
      break;
    }
    std::lock_guard lock(mu);
    if (free.size() < 2) free.push_back(std::move(buf));
  }
  child->CloseInput();
}

void H264Proc::State::Killer() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done || exited; });
  if (exited) return;
  if (!cv.wait_for(lock, kStopGrace, [&] { return exited; })) child->Kill();
}

void H264Proc::State::Diagnostics() {
  std::string line;
  bool too_long = false;
  uint8_t chunk[4096];
  for (ssize_t n; (n = child->ReadErr(chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(chunk[i]);
      if (c != '\n') {
        if (line.size() < kMaxLine)
          line += c;
        else
          too_long = true;  // the rest of this line is dropped
        continue;
      }
      std::lock_guard lock(mu);
      if (!too_long && diagnostics.size() < kMaxDiagnostics) diagnostics += line + "\n";
      line.clear();
      too_long = false;
    }
  }
  std::lock_guard lock(mu);
  if (!line.empty() && !too_long && diagnostics.size() < kMaxDiagnostics) diagnostics += line;
  err_ended = true;
  cv.notify_all();
}

void H264Proc::State::Output() {
  std::optional<Error> read_error;
  FlvUnitReader reader(settings.fps, [this](int64_t index, bool key, std::vector<uint8_t> unit) {
    out.fetch_add(1);
    on_unit(index, key, std::move(unit));
  });
  std::vector<uint8_t> chunk(64 * 1024);
  ssize_t n = 0;
  try {
    while ((n = child->ReadOut(chunk.data(), chunk.size())) > 0) reader.Feed({chunk.data(), static_cast<size_t>(n)});
  } catch (const Error& e) {
    read_error = e;
    child->Kill();  // its output can no longer be followed
  }
  while (n > 0) n = child->ReadOut(chunk.data(), chunk.size());  // the rest, discarded
  const base::ChildExit exit = child->Wait();
  {
    std::lock_guard lock(mu);
    exited = true;
    cv.notify_all();
  }
  if (!read_error && exit.status != 0) read_error = Error(exit.text, "encoder");
  if (!read_error) {
    try {
      reader.Finish();
    } catch (const Error& e) {
      read_error = e;
    }
  }
  std::optional<Error> err = Ending(std::move(read_error));
  Stop();
  if (on_exit) on_exit(err);
}

std::optional<Error> H264Proc::State::Ending(std::optional<Error> err) {
  if (!err) return err;
  std::unique_lock lock(mu);
  // The process is gone: its standard error ends at once (bounded in case
  // a grandchild still holds it).
  cv.wait_for(lock, 1s, [&] { return err_ended; });
  const std::string diag = std::string(base::Trim(diagnostics));
  if (diag.empty()) return err;
  if (const Sentinel* s = err->sentinel()) {
    const std::string_view text = err->what();
    return Error::Detailed(*s, std::string(text.substr(s->text.size())) + ": " + diag, err->kind());
  }
  return Error(std::string(err->what()) + ": " + diag, err->kind());
}

}  // namespace tavrel::live
