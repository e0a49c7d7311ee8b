// The unknown clusters API: the list of recurring strangers, a cluster's
// pictures and faces page by page, assigning a cluster to a person (its
// faces become face samples and an enrolment starts), undoing that within
// ten minutes, and forgetting a cluster. Every route is the owner's.
//
// Names, crops and vectors never reach a log line or an error text.
//
// Threads: handlers run on the server's request tasks. They take the
// clusters' lock only inside UnknownClusters' calls, around row reads and
// writes; gallery calls, crop reads and the job start run with no lock
// held, so an assignment is no transaction: a failure after the person or
// samples were made leaves them, and the cluster keeps its rows.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/hub/routes.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class CheckinState;
class TagEnrolment;
class UnknownClusters;

struct UnknownRoutesOptions {
  store::Store* store = nullptr;
  std::filesystem::path data_dir{};  // event pictures and crops live under it
  UnknownClusters* clusters = nullptr;
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  // Whether faces can be embedded (FaceEmbedder gives a function).
  std::function<bool()> available{};
  // A camera's display name, empty when unknown.
  std::function<std::string(const std::string& did)> camera_name{};
  TagEnrolment* enrolment = nullptr;  // the worker's StartEnrollment
  CheckinState* checkin = nullptr;    // forgets a person an undo deletes
  // After an undo deleted a person: drops what caches hold of them.
  std::function<void(const std::string& person_id)> forgotten{};
  // Test seam: an assignment after its gallery work and an undo after it
  // took its record, each before the rows are written.
  std::function<void()> before_rows{};
};

class UnknownRoutes {
 public:
  // An assignment takes at most this many named faces, and chooses at most
  // kChosenFaces itself; it leaves out at most kMaxExclude.
  static constexpr size_t kMaxFaces = 20;
  static constexpr size_t kChosenFaces = 10;
  static constexpr size_t kMaxExclude = 500;
  static constexpr size_t kListThumbs = 4;

  explicit UnknownRoutes(UnknownRoutesOptions options) : o_(std::move(options)) {}

  // The five unknown rows of the core table and the two face rows of the
  // label table.
  void BindRoutes(RouteBindings& b);

  void HandleUnknown(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownThumb(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownAssign(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownUnassign(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownFaces(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUnknownFaceThumb(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  struct Found {
    std::string cluster_id;
    std::vector<std::string> members;  // event ids, newest first
  };
  // {cid} of a cluster with at least one face; else answers 404 "no such
  // cluster".
  std::optional<Found> ClusterParam(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The crop of an event; none when the event, its snapshot or the file
  // cannot be read.
  std::optional<std::vector<uint8_t>> FaceCropOf(const std::string& event_id);
  std::shared_ptr<gallery::Store> Gallery() const;
  void Fail(httpserver::ResponseWriter& w, const std::exception& e) const;

  UnknownRoutesOptions o_;
};

}  // namespace tavrel::worker
