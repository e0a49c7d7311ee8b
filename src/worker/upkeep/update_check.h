// The worker's view of new releases: one check of the version document at
// the update address, and what the last checks found.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"

namespace tavrel::worker {

struct UpdateFound {
  std::string version;
  std::string url;  // https only; empty for a signed document
  std::string notes;
  bool verified = false;
};

// Fetches and reads the version document (15 s, no redirects, at most
// 65,536 bytes, User-Agent "tavrel/<running>"). key_text is the release
// key's text; with a usable one, signed documents are verified and the url
// of a plain one is dropped: only a verified manifest points at a
// download. Throws tavrel::Error whose text is exactly one of "bad_url",
// "unreachable", "http_<status>", "bad_document", "bad_version",
// "bad_envelope", "bad_signature".
UpdateFound FetchUpdate(const std::string& url, bool allow_http, std::string_view key_text, std::string_view running,
                        std::stop_token stop = {});

// Reads a version document already fetched (FetchUpdate's rules, from the
// document on); throws the same texts.
UpdateFound ReadUpdateDocument(std::string_view body, std::string_view key_text);

// The last successful check, and the outcome of the last one.
class UpdateState {
 public:
  void Found(const UpdateFound& found, int64_t now_ms);
  void Failed(const std::string& error, int64_t now_ms);

  // The status object. service_installed runs only when the rest would
  // make the update applicable.
  json::Json Json(std::string_view running, bool key_usable, const std::function<bool()>& service_installed);

  // Marks an apply as running; false when one already is.
  bool BeginApply();
  void EndApply();

 private:
  std::mutex mu_;
  UpdateFound last_;        // guarded by mu_
  int64_t checked_ms_ = 0;  // guarded by mu_
  std::string error_;       // guarded by mu_
  bool applying_ = false;   // guarded by mu_
};

}  // namespace tavrel::worker
