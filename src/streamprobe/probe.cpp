#include "streamprobe/probe.h"

#include <cmath>
#include <mutex>
#include <thread>

#include "codec/parameter_sets.h"
#include "live/wake.h"

namespace tavrel::streamprobe {
namespace {

constexpr size_t kMaxFrames = 2000;
constexpr size_t kMaxReason = 160;

std::string Cut(std::string text) {
  if (text.size() > kMaxReason) text = text.substr(0, kMaxReason) + "…";
  return text;
}

std::string Text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

double Round1(double v) { return std::round(v * 10) / 10; }

std::optional<codec::PictureSize> SizeOf(const live::Frame& f) {
  return f.data ? codec::FrameSize(f.codec, *f.data) : std::nullopt;
}

// Waits on the clock until `d` has passed or one of the tokens is stopped.
void WaitAny(base::Clock& clock, base::Millis d, std::initializer_list<std::stop_token> tokens) {
  for (const auto& t : tokens)
    if (t.stop_requested()) return;
  std::stop_source any;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
  for (const auto& t : tokens) links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(t, [&] { any.request_stop(); }));
  if (d.count() > 0) clock.SleepFor(d, any.get_token());
}

// The frames a level delivers, collected under one lock.
class Collection {
 public:
  Collection(base::Clock& clock, base::Millis min_watch) : clock_(clock), min_watch_(min_watch) {}

  void Add(const live::Frame& f) {
    std::lock_guard lock(mu_);
    if (f.replayed || stopped_ || (frames_.empty() && !f.keyframe)) return;
    if (f.keyframe) {
      if (auto size = SizeOf(f)) {
        if (!size_) {
          size_ = size;
        } else if (*size != *size_ && !restarted_) {  // the camera switched size: measure from here
          restarted_ = true;
          size_ = size;
          frames_.clear();
          bytes_ = 0;
          keyframes_ = 0;
        }
      }
      if (keyframes_++ == 0) {
        first_key_ms_ = clock_.NowMs();
        keyframe_.request_stop();
      }
      if (keyframes_ >= 3 || (keyframes_ >= 2 && clock_.NowMs() - first_key_ms_ >= min_watch_.count())) {
        frames_.push_back(f);
        stopped_ = true;
        enough_.request_stop();
        return;
      }
    }
    if (frames_.size() < kMaxFrames) {
      frames_.push_back(f);
      bytes_ += f.size();
    }
  }

  // Ends the collection: the frames and their byte count.
  std::pair<std::vector<live::Frame>, size_t> Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return {frames_, bytes_};
  }

  std::stop_token keyframe() const { return keyframe_.get_token(); }
  std::stop_token enough() const { return enough_.get_token(); }

 private:
  base::Clock& clock_;
  const base::Millis min_watch_;
  std::mutex mu_;
  std::vector<live::Frame> frames_;
  size_t bytes_ = 0;
  int keyframes_ = 0;
  int64_t first_key_ms_ = 0;
  bool stopped_ = false;
  bool restarted_ = false;
  std::optional<codec::PictureSize> size_;
  std::stop_source keyframe_, enough_;
};

void Judge(Result& r, const std::vector<live::Frame>& all, size_t bytes, const Options& o, std::stop_token stop) {
  if (all.empty()) {
    r.reason = "no video";
    return;
  }
  r.codec = all[0].codec;
  size_t begin = 0;  // start of the judged frames
  std::vector<uint32_t> key_ts;
  std::optional<codec::PictureSize> size;
  int restarts = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const live::Frame& f = all[i];
    if (f.codec != r.codec) {
      r.reason = "codec changes from " + r.codec + " to " + f.codec + " within the stream";
      return;
    }
    if (!f.keyframe) continue;
    const auto s = SizeOf(f);
    if (i == 0 && !s) {
      r.reason = "keyframe without readable parameter sets (broken codec settings)";
      return;
    }
    if (s && !size) {
      size = s;
    } else if (s && *s != *size) {
      if (++restarts >= 2) {
        r.reason = "picture size keeps changing (" + std::to_string(size->width) + "x" + std::to_string(size->height) +
                   " to " + std::to_string(s->width) + "x" + std::to_string(s->height) + ")";
        return;
      }
      size = s;
      begin = i;
      key_ts.clear();
    }
    key_ts.push_back(f.timestamp);
  }
  if (size) {
    r.width = size->width;
    r.height = size->height;
  }
  const std::vector<live::Frame> frames(all.begin() + long(begin), all.end());
  if (begin > 0) {
    bytes = 0;
    for (const auto& f : frames) bytes += f.size();
  }
  double duration = double(uint32_t(frames.back().timestamp - frames.front().timestamp)) / 90000;
  if (duration <= 0 || duration > 60) duration = double(frames.back().received_ms - frames.front().received_ms) / 1000;
  if (frames.size() > 1 && duration > 0) {
    r.fps = Round1(double(frames.size() - 1) / duration);
    r.kbps = int64_t(8 * double(bytes) / duration / 1000);
  }
  if (key_ts.size() > 1) {
    const double interval = double(uint32_t(key_ts.back() - key_ts.front())) / 90000 / double(key_ts.size() - 1);
    if (interval > 0 && interval < 60) r.keyframe_s = Round1(interval);
  }
  if (!size) {
    r.reason = "no picture size";
    return;
  }
  if (frames.size() < 3 || r.fps < 1) {
    r.reason = "too few frames (" + std::to_string(frames.size()) + ")";
    return;
  }
  std::vector<live::Frame> sample;
  for (size_t i = 0; i < frames.size() && int(sample.size()) < o.max_decode; ++i) {
    if (i > 0 && frames[i].keyframe) break;
    sample.push_back(frames[i]);
  }
  if (!o.decode) {
    r.decoded = "unchecked";
    r.ok = true;
    return;
  }
  Decoded d;
  try {
    d = o.decode(stop, r.codec, sample);
  } catch (const Error& e) {
    if (e.Is(kErrNoDecoder)) {
      r.decoded = "unchecked";
      r.ok = true;
      return;
    }
    r.reason = "does not decode: " + Cut(e.what());
    return;
  } catch (const std::exception& e) {
    r.reason = "does not decode: " + Cut(e.what());
    return;
  }
  const int n = int(sample.size());
  if (d.pictures == 0) {
    r.reason = "does not decode: no picture";
  } else if (d.pictures * 10 < n * 8) {
    r.reason = "decode errors: " + std::to_string(n - d.pictures) + " of " + std::to_string(n) + " pictures";
  } else if (d.green * 2 < d.pictures) {
    r.decoded = "ok";
    r.ok = true;
  } else {
    r.reason = "green pictures (" + std::to_string(d.green) + " of " + std::to_string(d.pictures) + "): broken codec settings";
  }
}

class StreamAdapter : public Source {
 public:
  explicit StreamAdapter(std::shared_ptr<live::Stream> s) : stream_(std::move(s)) {}
  void Close() override { stream_->Close(); }
  std::function<void()> SubscribeFrames(live::FrameSubscriber fn, bool replay) override {
    return stream_->SubscribeFrames(std::move(fn), replay);
  }

 private:
  std::shared_ptr<live::Stream> stream_;
};

}  // namespace

std::unique_ptr<Source> SourceOf(std::shared_ptr<live::Stream> stream) {
  return std::make_unique<StreamAdapter>(std::move(stream));
}

Result Measure(std::stop_token stop, const std::string& quality, bool adaptive, Source& source, Options o,
               base::Clock& clock) {
  using namespace std::chrono;
  if (o.first_keyframe.count() < 1) o.first_keyframe = 12s;
  if (o.window.count() < 1) o.window = 6s;
  if (o.min_watch.count() < 1) o.min_watch = 1500ms;
  if (o.max_decode < 1) o.max_decode = 50;
  const int64_t start = clock.NowMs();
  const int64_t first_deadline = start + o.first_keyframe.count();
  Result r;
  r.quality = quality;
  r.adaptive = adaptive;
  Collection collection(clock, o.min_watch);

  std::function<void()> unsubscribe;
  std::exception_ptr sub_error;
  std::stop_source subscribed;
  std::thread subscriber([&] {
    try {
      unsubscribe = source.SubscribeFrames([&](const live::Frame& f) { collection.Add(f); }, false);
    } catch (...) {
      sub_error = std::current_exception();
    }
    subscribed.request_stop();
  });
  auto finish = [&](std::string reason) {
    r.reason = std::move(reason);
    if (!subscribed.stop_requested()) source.Close();  // gives up a dial in progress
    subscriber.join();
    if (unsubscribe) unsubscribe();
    source.Close();
    r.took_ms = clock.NowMs() - start;
    return r;
  };
  const std::string secs = std::to_string(duration_cast<seconds>(o.first_keyframe).count());

  WaitAny(clock, milliseconds(first_deadline - clock.NowMs()), {subscribed.get_token(), stop});
  if (!subscribed.stop_requested()) {
    return finish(stop.stop_requested() ? "probe ended before the level connected" : "no connection within " + secs + " s");
  }
  if (sub_error) return finish("no connection: " + Cut(Text(sub_error)));

  WaitAny(clock, milliseconds(first_deadline - clock.NowMs()), {collection.keyframe(), stop});
  if (!collection.keyframe().stop_requested())
    return finish(stop.stop_requested() ? "probe ended before a keyframe" : "no keyframe within " + secs + " s");

  WaitAny(clock, o.window, {collection.enough(), stop});
  const auto [frames, bytes] = collection.Stop();
  finish("");
  Judge(r, frames, bytes, o, stop);
  r.took_ms = clock.NowMs() - start;
  return r;
}

std::vector<Result> Probe(std::stop_token stop, const std::vector<Level>& levels, const OpenFn& open,
                          const Options& options, base::Clock& clock) {
  std::vector<Result> results;
  for (const Level& level : levels) {
    if (stop.stop_requested()) {
      Result r;
      r.quality = level.quality;
      r.adaptive = level.adaptive;
      r.reason = "not tried: the probe ran out of time";
      results.push_back(r);
      continue;
    }
    std::unique_ptr<Source> source;
    try {
      source = open(level.quality);
    } catch (const std::exception& e) {
      Result r;
      r.quality = level.quality;
      r.adaptive = level.adaptive;
      r.reason = "no connection: " + Cut(e.what());
      results.push_back(r);
      continue;
    }
    results.push_back(Measure(stop, level.quality, level.adaptive, *source, options, clock));
  }
  return results;
}

Choice Choose(const std::vector<Result>& results) {
  std::vector<const Result*> ok;
  for (const auto& r : results)
    if (r.ok) ok.push_back(&r);
  if (ok.empty()) return {};
  const Result* hd = ok[0];
  for (const Result* r : ok) {
    if (r == hd) continue;
    bool better;
    if (r->adaptive != hd->adaptive) better = !r->adaptive;
    else better = r->Pixels() > hd->Pixels() || (r->Pixels() == hd->Pixels() && r->fps > hd->fps) ||
                  (r->Pixels() == hd->Pixels() && r->fps == hd->fps && r->kbps > hd->kbps);
    if (better) hd = r;
  }
  std::vector<const Result*> candidates;
  for (const Result* r : ok)
    if (r->quality != hd->quality && !r->adaptive && r->Pixels() < hd->Pixels()) candidates.push_back(r);
  if (candidates.empty()) return {hd->quality, hd->quality, true};
  const Result* sd = nullptr;
  for (const Result* r : candidates) {
    if (r->height < 360) continue;
    if (!sd || r->Pixels() < sd->Pixels() || (r->Pixels() == sd->Pixels() && r->fps > sd->fps) ||
        (r->Pixels() == sd->Pixels() && r->fps == sd->fps && r->kbps < sd->kbps))
      sd = r;
  }
  if (!sd)
    for (const Result* r : candidates)
      if (!sd || r->Pixels() > sd->Pixels()) sd = r;
  return {hd->quality, sd->quality, true};
}

Decoded CountPictures(std::span<const uint8_t> yuv, int width, int height) {
  Decoded d;
  if (width <= 0 || height <= 0) return d;
  const size_t luma = size_t(width) * size_t(height);
  const size_t chroma = size_t(width / 2) * size_t(height / 2);
  const size_t picture = luma + 2 * chroma;
  for (size_t at = 0; yuv.size() - at >= picture; at += picture) {
    ++d.pictures;
    const uint8_t* u = yuv.data() + at + luma;
    const uint8_t* v = u + chroma;
    size_t low = 0;
    for (size_t i = 0; i < chroma; ++i) low += u[i] < 64 && v[i] < 64;
    if (chroma > 0 && low * 5 >= chroma * 4) ++d.green;
  }
  return d;
}

json::Json ToJson(const Result& r) {
  json::Json j = {{"quality", r.quality}, {"ok", r.ok}};
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.adaptive) j["adaptive"] = true;
  if (!r.codec.empty()) j["codec"] = r.codec;
  if (r.width) j["width"] = r.width;
  if (r.height) j["height"] = r.height;
  if (r.fps != 0) j["fps"] = r.fps;
  if (r.keyframe_s != 0) j["keyframe_interval_s"] = r.keyframe_s;
  if (r.kbps) j["kbps"] = r.kbps;
  if (!r.decoded.empty()) j["decoded"] = r.decoded;
  j["took_ms"] = r.took_ms;
  return j;
}

Result ResultFromJson(const json::Json& j) {
  json::ObjectReader in(j);
  Result r;
  r.quality = in.Required<std::string>("quality");
  r.ok = in.Required<bool>("ok");
  r.reason = in.Optional<std::string>("reason").value_or("");
  r.adaptive = in.Optional<bool>("adaptive").value_or(false);
  r.codec = in.Optional<std::string>("codec").value_or("");
  r.width = int(in.Optional<int64_t>("width").value_or(0));
  r.height = int(in.Optional<int64_t>("height").value_or(0));
  r.fps = in.Optional<double>("fps").value_or(0);
  r.keyframe_s = in.Optional<double>("keyframe_interval_s").value_or(0);
  r.kbps = in.Optional<int64_t>("kbps").value_or(0);
  r.decoded = in.Optional<std::string>("decoded").value_or("");
  r.took_ms = in.Optional<int64_t>("took_ms").value_or(0);
  in.Finish();
  return r;
}

}  // namespace tavrel::streamprobe
