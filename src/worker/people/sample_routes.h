// The samples of a person over the gallery: the list with its review and
// view coverage, the upload of a face picture as a multipart form, the
// deletion of one sample or of several, the settling of a conflict, the
// thumbnail, original and skeleton record of a sample, the check of a
// candidate face picture (sample_check.h, nothing stored) and the person's
// self-test (selftest.h).
//
// Who may call: the route table decides (routes.cpp with the grant's
// "people" keys): a share viewer holding "people" may list samples, read
// thumbnails and skeleton records and run the self-test on a camera of its
// share; uploads, checks (they name other people), originals, deletions
// and resolves stay the owner's.
//
// Privacy: pictures, names and embeddings never reach a log line or an
// error text; logs carry ids and counts.
//
// Threads: handlers run on the server's request tasks and hold no lock;
// the gallery serialises its writes, the upload bucket and the caches have
// their own locks.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "vision/gallery/sample.h"
#include "worker/hub/bucket.h"
#include "worker/people/sample_thumbs.h"

namespace tavrel::gallery {
class Extractor;
class Store;
}  // namespace tavrel::gallery
namespace tavrel::guided {
class FaceFinder;
}
namespace tavrel::vision::face {
class Analyzer;
}

namespace tavrel::worker {

class RouteBindings;
class ViewService;

// The picture of an upload: at most 10 MiB, one per request.
inline constexpr size_t kMaxUploadBytes = 10'485'760;
// A type or source value of an upload.
inline constexpr size_t kMaxFormValue = 32;
// Samples one batch delete may name.
inline constexpr size_t kMaxBatchSamples = 200;

struct SampleRoutesOptions {
  base::Clock* clock = nullptr;
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  Bucket* uploads = nullptr;       // the worker's upload bucket; outlives the routes
  SampleThumbs* thumbs = nullptr;  // outlives the routes
  ViewService* views = nullptr;    // the view priors; outlives the routes
  store::Store* store = nullptr;   // the events the check and the self-test read
  std::filesystem::path data_dir{};  // the event pictures live under it
  // The check's extractor: the configured gallery extractor, else the
  // loaded face analyser; null: none.
  std::function<gallery::Extractor*()> extractor{};
  // The loaded face analyser; null without the vision stack.
  std::function<vision::face::Analyzer*()> analyzer{};
  // The face finder for an upload's geometry; empty: the guided finder over
  // the analyser.
  std::function<guided::FaceFinder*()> finder{};
};

class SampleRoutes {
 public:
  explicit SampleRoutes(SampleRoutesOptions options) : o_(std::move(options)) {}

  void BindRoutes(RouteBindings& b);

  void HandleSamples(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleUpload(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSamplesDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleResolve(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleThumb(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleOriginal(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleSkeleton(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSampleCheck(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSelfTest(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The open gallery; answers 503 analysis_unavailable when there is none.
  std::shared_ptr<gallery::Store> Gallery(httpserver::ResponseWriter& w);
  // The {sid} sample, of person_id when given; false after answering.
  bool SampleOf(httpserver::ResponseWriter& w, const httpserver::Request& r, gallery::Store& g,
                const std::string& person_id, gallery::Sample& out);
  // Whether the gallery has the person; false after answering its failure.
  bool HasPerson(httpserver::ResponseWriter& w, gallery::Store& g, const std::string& person_id);
  // Decodes a strict JSON body of optional text members into the strings
  // given (empty when absent); false after answering.
  static bool DecodeTexts(httpserver::ResponseWriter& w, const httpserver::Request& r,
                          std::initializer_list<std::pair<std::string_view, std::string*>> members);
  void SampleFile(httpserver::ResponseWriter& w, httpserver::Request& r, bool thumb);
  void Fail(httpserver::ResponseWriter& w, std::string_view noun, const std::exception& e);

  SampleRoutesOptions o_;
};

}  // namespace tavrel::worker
