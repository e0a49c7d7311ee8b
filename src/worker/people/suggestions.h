// Faces from recent events offered as samples of a person (the
// suggestions), and picked event faces stored as samples with their
// enrolment started (samples from faces). A trusted pick also keeps, once
// the job has ended, the samples it put into conflict as unlike the person.
//
// Who may call: the owner only (the route table opens neither route to
// share viewers: both compare a person with every face of the hub).
//
// Privacy: crops, embeddings and names never reach a log line or an error
// text; logs carry ids and counts.
//
// Threads: handlers run on the server's request tasks and hold no lock
// across gallery, store or model calls. The embedding cache has its own
// mutex held for one read or one write. keepTrusted runs on the worker's
// task group, which joins it before the gallery closes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "vision/pipeline/alarms.h"
#include "worker/unknown/face_embedder.h"

namespace tavrel::gallery {
class Extractor;
class Store;
}  // namespace tavrel::gallery
namespace tavrel::vision::face {
class Analyzer;
}

namespace tavrel::worker {

class RouteBindings;
class TagEnrolment;

// Face embeddings of event crops by face id and face model, shared by all
// requests. At kMax entries the next new entry first drops the whole map,
// so memory stays bounded without per-entry bookkeeping.
class SuggestCache {
 public:
  static constexpr size_t kMax = 2000;

  std::optional<std::vector<float>> Get(const std::string& face_id, const std::string& model);
  void Put(const std::string& face_id, const std::string& model, std::vector<float> embedding);
  void Clear();
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<float>> map_;  // guarded by mu_: face id + model -> embedding
};

// Camera id to the stored camera's provider name; empty when the store
// cannot list the cameras.
std::map<std::string, std::string> CameraNames(store::Store& s);

// The suggestions' query: days 1 to 30 (7 when absent) and limit 1 to 100
// (40 when absent), each from its key's first value in base 10; none for
// any other key, value or a pair that does not decode.
struct SuggestQuery {
  int64_t days = 7;
  int64_t limit = 40;
};
std::optional<SuggestQuery> ParseSuggestQuery(std::string_view query);

// A from-faces body: {"faces": [{"event_id", "face_id"}...], "trust"}, strict
// (an absent id is empty, for the crop's own check). Throws json::DecodeError.
struct FacePick {
  std::string event_id{};
  std::string face_id{};
};
struct FromFacesBody {
  std::vector<FacePick> faces{};
  bool trust = false;
};
FromFacesBody DecodeFromFaces(const json::Json& v);

struct SuggestRoutesOptions {
  base::Clock* clock = nullptr;  // the worker's
  store::Store* store = nullptr;
  std::filesystem::path data_dir{};  // the event pictures live under it
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  // The face embedder (FaceEmbedder); an empty function: none.
  std::function<FaceEmbed()> embed{};
  // The name and version of the face model the embedder runs, part of the
  // cache key so a model change never reuses old vectors.
  std::function<std::string()> model{};
  // The check's extractor and the loaded face analyser, as the sample
  // check takes them; null: none.
  std::function<gallery::Extractor*()> extractor{};
  std::function<vision::face::Analyzer*()> analyzer{};
  TagEnrolment* enrolment = nullptr;  // the worker's StartEnrollment
  // Runs keepTrusted on the worker's task group.
  std::function<void(std::function<void(std::stop_token)>)> start{};
};

class SuggestRoutes {
 public:
  static constexpr int64_t kMaxEvents = 600;        // event rows one request reads
  static constexpr int kMaxCrops = 200;             // face crops one request considers
  static constexpr size_t kMaxFaces = 20;           // faces one from-faces request names
  static constexpr int64_t kTrustWaitMs = 600'000;  // keepTrusted's wait for the job

  explicit SuggestRoutes(SuggestRoutesOptions options);

  void BindRoutes(RouteBindings& b);

  void HandleSuggestions(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleFromFaces(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Drops every cached embedding (a re-embedding changes the vectors).
  void DropCache() { cache_.Clear(); }
  SuggestCache& cache() { return cache_; }

 private:
  void KeepTrusted(std::stop_token stop, const std::string& job_id, const std::vector<std::string>& sample_ids);
  std::string Why() const { return o_.vision_why ? o_.vision_why() : ""; }

  SuggestRoutesOptions o_;
  SuggestCache cache_;
  vision::pipeline::Alarms alarms_;  // keepTrusted's time limit on the worker's clock
};

}  // namespace tavrel::worker
