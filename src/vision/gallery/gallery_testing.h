// Test helpers: a gallery in a fresh folder with a fixed key, and the
// captured log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {

// The text of the tavrel::Error that f throws; empty when it throws none.
inline std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// An extractor whose models the test sets; Extract is never called here.
class FakeExtractor : public Extractor {
 public:
  Extraction Extract(std::stop_token, const Modality&, const base::Bytes&) override { return {}; }
  ModelTag Model(const Modality& modality) override {
    std::lock_guard lock(mu_);
    return modality == "face" ? face_ : body_;
  }
  void SetFace(ModelTag t) {
    std::lock_guard lock(mu_);
    face_ = std::move(t);
  }

 private:
  std::mutex mu_;
  ModelTag face_{"arcface", "1"};
  ModelTag body_{"osnet", "1"};
};

// A unit vector of n values: cosine a with axis 0 and, when given, cosine
// b with axis k; the rest on axis 1.
inline std::vector<float> UnitVec(float a, size_t k = 2, float b = 0, size_t n = 16) {
  std::vector<float> v(n, 0.f);
  v[0] = a;
  v[k] += b;
  v[1] += std::sqrt(std::max(0.f, 1 - a * a - b * b));
  return v;
}

// What an enrolment verdict will store for a sample, done the way the job
// runner does it: embeddings, status and model in one transaction.
struct Verdict {
  std::vector<float> plain{}, masked{};
  std::string status = "accepted";
  float quality = 0.5f;
  std::string pose{}, lighting{};
  bool is_masked = false;
  bool refresh = true;
};

inline void StoreVerdict(Store& s, const std::string& sample_id, const Verdict& v) {
  s.Update([&](Wtx& tx) {
    SampleRow row = GetSampleRow(tx.db(), sample_id);
    ModelTag model = s.Tag(row.sample.type);
    std::map<std::string, std::vector<float>> vecs{{"plain", v.plain}, {"masked", v.masked}};
    s.StoreEmbeddings(tx, sample_id, model, &vecs);
    tx.Exec(
        "UPDATE samples SET status = ?, quality = ?, pose = ?, lighting = ?, masked = ?, model_name = ?, "
        "model_version = ? WHERE id = ?",
        v.status, double(v.quality), v.pose, v.lighting, v.is_masked, model.name, model.version, sample_id);
    tx.MarkDirty();
    if (v.refresh) s.Refresh(tx, {row.sample.person_id});
  });
}

// Adds a sample of unique bytes and stores its verdict; returns its id.
inline std::string Enrol(Store& s, const std::string& person_id, const Verdict& v, const std::string& type = "face",
                         const std::string& origin = "user") {
  static std::atomic<uint64_t> n{0};
  std::string bytes = "sample " + std::to_string(++n);
  Sample smp =
      s.AddSample(person_id, type, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "phone", origin);
  StoreVerdict(s, smp.id, v);
  return smp.id;
}

// The job once it has ended; after 20 s the wait is stopped, so a job that
// never ends fails the test instead of hanging it.
inline Job WaitJob(Store& s, const std::string& id) {
  std::stop_source stop;
  std::jthread limit([&](std::stop_token t) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, t, std::chrono::seconds(20), [] { return false; })) stop.request_stop();
  });
  return s.Wait(stop.get_token(), id);
}

inline base::Bytes TestKey(uint8_t fill = 7) { return base::Bytes(kKeyBytes, fill); }

class GalleryTest {
 public:
  std::unique_ptr<Store> OpenStore(base::Bytes key = TestKey(), StoreOptions options = {}) {
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return Store::Open(dir(), key, std::move(options));
  }
  std::filesystem::path dir() const { return tmp_ / "gallery"; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  testkit::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel::gallery
