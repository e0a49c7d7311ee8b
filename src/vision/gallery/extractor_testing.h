// A scripted extractor for job tests: vectors derived from the sample's
// bytes, and per-sample scripts of reasons, failures, bad vectors and
// delays; models the test can change. Records the source each call saw.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "vision/gallery/source.h"
#include "vision/gallery/types.h"

namespace tavrel::gallery {

inline constexpr size_t kTestDim = 16;

// The vector of sample bytes "p<k>-<n>": 0.9 on axis k (0..7) and the rest
// on axis 8 + n % 8, so samples of one person are alike (0.81) without
// being duplicates, and different people are not alike at all. Other bytes
// get a vector from their hash.
inline std::vector<float> VectorOf(const std::string& text) {
  std::vector<float> v(kTestDim, 0.f);
  int k = 0, n = 0;
  if (std::sscanf(text.c_str(), "p%d-%d", &k, &n) == 2) {
    v[size_t(k) % 8] = 0.9f;
    v[8 + size_t(n) % 8] = std::sqrt(1 - 0.81f);
    return v;
  }
  size_t h = std::hash<std::string>{}(text);
  double norm = 0;
  for (size_t i = 0; i < kTestDim; ++i, h = h * 6364136223846793005ULL + 1442695040888963407ULL) {
    v[i] = float(int(h >> 40 & 0xFFFF) - 0x8000);
    norm += double(v[i]) * v[i];
  }
  for (float& f : v) f = float(f / std::sqrt(norm));
  return v;
}

class ScriptedExtractor : public Extractor {
 public:
  struct Script {
    std::string reason{};         // an unusable sample
    bool fail = false;            // Extract throws
    bool block = false;           // waits until the store stops it
    bool gate = false;            // waits until Open() (or the store's stop)
    std::vector<float> plain{};   // replaces the derived vector when set
    base::Bytes thumb{'t', 'h'};  // the thumbnail returned
  };

  Extraction Extract(std::stop_token stop, const Modality& modality, const base::Bytes& original) override {
    const std::string text(original.begin(), original.end());
    Script script;
    {
      std::unique_lock lock(mu_);
      calls_.push_back({text, SourceOf(), modality});
      cv_.notify_all();
      if (auto it = scripts_.find(text); it != scripts_.end()) script = it->second;
    }
    if (script.block) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      throw Error("fake: stopped");
    }
    if (script.gate) {
      std::unique_lock lock(mu_);
      gate_cv_.wait(lock, stop, [&] { return open_; });
      if (!open_) throw Error("fake: stopped");
    }
    if (script.fail) throw Error("fake: cannot read the picture");
    Extraction x;
    x.quality = 0.8f;
    x.pose = "front";
    x.lighting = "day";
    x.thumb = script.thumb;
    x.reason = script.reason;
    if (script.reason.empty()) {
      std::vector<float> v = script.plain.empty() ? VectorOf(text) : script.plain;
      x.embeddings = {{"plain", v}, {"masked", v}};
    }
    return x;
  }

  ModelTag Model(const Modality& modality) override {
    std::lock_guard lock(mu_);
    auto it = models_.find(modality);
    return it == models_.end() ? ModelTag{"none", "0"} : it->second;
  }

  void SetModel(const Modality& modality, ModelTag tag) {
    std::lock_guard lock(mu_);
    models_[modality] = std::move(tag);
  }
  void SetScript(const std::string& bytes, Script s) {
    std::lock_guard lock(mu_);
    scripts_[bytes] = std::move(s);
  }

  // Gated calls wait again.
  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Lets gated calls go on, now and later.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_cv_.notify_all();
  }

  struct Call {
    std::string bytes, source, modality;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits up to 10 s until at least n calls were made.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any gate_cv_;
  bool open_ = false;
  std::map<std::string, Script> scripts_;
  std::map<Modality, ModelTag> models_{{"face", {"arcface", "1"}}, {"body", {"osnet", "1"}}};
  std::vector<Call> calls_;
};

}  // namespace tavrel::gallery
