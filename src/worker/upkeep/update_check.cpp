#include "worker/upkeep/update_check.h"

#include <boost/url/parse.hpp>

#include "base/encoding.h"
#include "base/text.h"
#include "httpclient/request.h"
#include "release/errors.h"
#include "release/manifest.h"
#include "release/version.h"

namespace tavrel::worker {
namespace {

constexpr size_t kMaxDocument = 65'536;
constexpr size_t kMaxNotes = 2'000;

// Scheme (lower case) and host of an address, or nothing.
std::optional<std::pair<std::string, std::string>> SchemeAndHost(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  return std::pair{base::Lower(parsed->scheme()), std::string(parsed->encoded_host())};
}

std::optional<release::PublicKey> UsableKey(std::string_view text) {
  try {
    return release::Key(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

UpdateFound FetchUpdate(const std::string& url, bool allow_http, std::string_view key_text, std::string_view running,
                        std::stop_token stop) {
  const auto where = SchemeAndHost(url);
  if (!where || !(where->first == "https" || (allow_http && where->first == "http"))) throw Error("bad_url");

  httpclient::Request req;
  req.url = url;
  req.operation = "update check";
  req.timeout = std::chrono::seconds(15);
  req.stop = stop;
  req.max_reply = kMaxDocument;
  req.protocols = allow_http ? httpclient::Protocols::kHttpOrHttps : httpclient::Protocols::kHttps;
  req.max_redirects = 0;
  req.user_agent = "tavrel/" + std::string(running);
  httpclient::Reply reply;
  try {
    reply = httpclient::Send(req);
  } catch (const httpclient::TransportError&) {
    throw Error("unreachable");
  }
  if (reply.status != 200) throw Error("http_" + std::to_string(reply.status));
  if (reply.capped) throw Error("bad_document");

  return ReadUpdateDocument(reply.body, key_text);
}

UpdateFound ReadUpdateDocument(std::string_view body, std::string_view key_text) {
  UpdateFound found;
  json::Json doc;
  std::string payload;
  try {
    doc = json::Parse(body);
    if (!doc.is_object()) throw Error("not an object");
    payload = doc.contains("payload") ? json::AsString(doc["payload"], "payload") : "";
  } catch (const std::exception&) {
    throw Error("bad_document");
  }
  const auto key = UsableKey(key_text);
  if (!payload.empty()) {
    release::Manifest manifest;
    if (key) {
      try {
        manifest = release::Open(body, *key);
      } catch (const Error& e) {
        throw Error(e.what());  // "bad_envelope", "bad_signature" unchanged
      }
      found.verified = true;
    } else {
      const auto bytes = base::Base64Decode(payload);
      if (!bytes) throw Error("bad_document");
      try {
        manifest = release::Manifest::Parse(std::string(bytes->begin(), bytes->end()));
      } catch (const std::exception&) {
        throw Error("bad_document");
      }
    }
    found.version = manifest.version;
    found.notes = manifest.notes;
  } else {
    try {
      json::ObjectReader r(doc);
      r.Optional<std::string>("payload");
      found.version = r.Optional<std::string>("version").value_or("");
      found.url = r.Optional<std::string>("url").value_or("");
      found.notes = r.Optional<std::string>("notes").value_or("");
    } catch (const std::exception&) {
      throw Error("bad_document");
    }
    // With a release key, only a verified manifest may point at a download.
    if (key) found.url.clear();
  }
  if (!release::ParseVersion(found.version)) throw Error("bad_version");
  if (!found.url.empty()) {
    const auto link = SchemeAndHost(found.url);
    if (!link || link->first != "https") found.url.clear();
  }
  found.notes = std::string(release::CutUtf8(found.notes, kMaxNotes));
  return found;
}

void UpdateState::Found(const UpdateFound& found, int64_t now_ms) {
  std::lock_guard lock(mu_);
  last_ = found;
  checked_ms_ = now_ms;
  error_.clear();
}

void UpdateState::Failed(const std::string& error, int64_t now_ms) {
  std::lock_guard lock(mu_);
  checked_ms_ = now_ms;
  error_ = error;
}

json::Json UpdateState::Json(std::string_view running, bool key_usable,
                             const std::function<bool()>& service_installed) {
  std::lock_guard lock(mu_);
  auto text_or_null = [](const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); };
  const bool available = !last_.version.empty() && release::Newer(last_.version, running);
  const bool applicable = available && last_.verified && key_usable && service_installed();
  return {{"current", running},
          {"latest", text_or_null(last_.version)},
          {"available", available},
          {"url", text_or_null(last_.url)},
          {"notes", text_or_null(last_.notes)},
          {"checked_at_ms", checked_ms_ == 0 ? json::Json(nullptr) : json::Json(checked_ms_)},
          {"error", text_or_null(error_)},
          {"verified", last_.verified},
          {"applicable", applicable}};
}

bool UpdateState::BeginApply() {
  std::lock_guard lock(mu_);
  if (applying_) return false;
  applying_ = true;
  return true;
}

void UpdateState::EndApply() {
  std::lock_guard lock(mu_);
  applying_ = false;
}

}  // namespace tavrel::worker
