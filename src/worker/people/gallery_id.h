// The form of gallery ids in paths, bodies and queries: "<prefix>_" and 16
// lower-case hex digits ("per", "grp", "smp", "job"), and the fixed family
// group "grp_family". Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::worker {

bool ValidGalleryID(std::string_view prefix, std::string_view id);

// The path value `name` when it is a well-formed id of prefix; otherwise
// answers 404 not_found "no such " + noun and gives nullopt. Existence is the
// gallery's to answer.
std::optional<std::string> PathGalleryID(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                         std::string_view name, std::string_view prefix, std::string_view noun);
// {pid}, {gid}, {sid} and {jid} of the people, group, sample and job routes.
inline std::optional<std::string> PersonID(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  return PathGalleryID(w, r, "pid", "per", "person");
}
inline std::optional<std::string> GroupID(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  return PathGalleryID(w, r, "gid", "grp", "group");
}
inline std::optional<std::string> SampleID(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  return PathGalleryID(w, r, "sid", "smp", "sample");
}
inline std::optional<std::string> JobID(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  return PathGalleryID(w, r, "jid", "job", "job");
}

}  // namespace tavrel::worker
