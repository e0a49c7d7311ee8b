#include "httpserver/mux.h"

#include <string_view>

#include "base/log.h"
#include "base/log_limit.h"
#include "httpserver/camera_ids.h"
#include "httpserver/query.h"
#include "httpserver/reply.h"

namespace tavrel::httpserver {
namespace {

constexpr int64_t kQuietMs = 500;
constexpr size_t kNoRoute = size_t(-1);
constexpr size_t kKeptSegments = 16;

bool IsWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// "/a/b/" -> {"a", "b", ""} into segments; false unless the path starts
// with "/".
bool SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  segments.clear();
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Records the status a handler sends (0 until it sends one).
class StatusWriter : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    inner_.Write(data);
  }
  bool Flush() override { return inner_.Flush(); }
  void SetLength(uint64_t n) override { inner_.SetLength(n); }
  void Abort() override { inner_.Abort(); }
  std::unique_ptr<BodyStream> Detach() override {
    auto stream = inner_.Detach();
    if (stream && status_ == 0) status_ = 200;
    return stream;
  }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

struct Mux::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> literal;
  std::unique_ptr<Node> wildcard;
  std::unordered_map<std::string, size_t> methods;  // method -> entry
};

struct Mux::Entry {
  Route route;
  std::string key;
  std::vector<std::string> segments;  // of the pattern
  uint64_t limit;
};

std::string RouteKey(const Route& route) { return route.method + " " + route.path; }

Mux::Mux(MuxOptions options, RouteTable routes)
    : options_(std::move(options)),
      root_(std::make_unique<Node>()),
      refused_(std::make_unique<log::Limited>(log::Level::kInfo, "requests refused",
                                              options_.clock != nullptr ? *options_.clock : base::SystemClock())) {
  entries_.reserve(routes.size());
  std::vector<std::string_view> segments;
  for (auto& route : routes) {
    if (!SplitPath(route.path, segments) || route.method.empty()) {
      throw Error("http: bad route pattern \"" + route.path + "\"");
    }
    std::string key = RouteKey(route);
    if (!by_key_.emplace(key, entries_.size()).second) throw Error("http: duplicate route \"" + key + "\"");
    Node* node = root_.get();
    for (std::string_view seg : segments) {
      auto& next = IsWildcard(seg) ? node->wildcard : node->literal[std::string(seg)];
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
    node->methods[route.method] = entries_.size();
    uint64_t limit = route.limit == 0 ? kDefaultBodyLimit : route.limit < 0 ? 0 : uint64_t(route.limit);
    entries_.push_back(Entry{std::move(route), std::move(key), {segments.begin(), segments.end()}, limit});
  }
}

Mux::~Mux() = default;

namespace {

// Depth first, literal before wildcard, so the most specific pattern that
// fits both path and method wins.
template <typename Node, typename MethodAt>
size_t Walk(const Node& node, const std::vector<std::string>& segments, size_t i, const MethodAt& method_at) {
  if (i == segments.size()) return method_at(node);
  if (auto it = node.literal.find(segments[i]); it != node.literal.end()) {
    if (size_t found = Walk(*it->second, segments, i + 1, method_at); found != kNoRoute) return found;
  }
  if (node.wildcard && !segments[i].empty()) return Walk(*node.wildcard, segments, i + 1, method_at);
  return kNoRoute;
}

}  // namespace

const Mux::Entry* Mux::Match(const Request& request, std::vector<std::string>& segments) const {
  // Kept by the thread, as the caller keeps segments.
  thread_local std::vector<std::string_view> raw;
  if (raw.capacity() > kKeptSegments) std::vector<std::string_view>().swap(raw);
  if (!SplitPath(request.path, raw)) return nullptr;
  segments.resize(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!Unescape(raw[i], false, segments[i])) return nullptr;
  }
  auto method_at = [&](const Node& node) -> size_t {
    if (auto it = node.methods.find(request.method); it != node.methods.end()) return it->second;
    if (request.method == "HEAD") {
      if (auto it = node.methods.find("GET"); it != node.methods.end()) return it->second;
    }
    return kNoRoute;
  };
  size_t found = Walk(*root_, segments, 0, method_at);
  return found == kNoRoute ? nullptr : &entries_[found];
}

uint64_t Mux::Prepare(Request& request) const {
  // Kept by the thread: most paths fit in what an earlier one left, and a
  // long one's room is not kept.
  thread_local std::vector<std::string> segments;
  if (segments.capacity() > kKeptSegments) std::vector<std::string>().swap(segments);
  const Entry* entry = Match(request, segments);
  if (entry == nullptr) return 0;
  request.route = entry->key;
  for (size_t i = 0; i < entry->segments.size(); ++i) {
    const std::string& seg = entry->segments[i];
    if (!IsWildcard(seg)) continue;
    request.SetPathValue(std::string_view(seg).substr(1, seg.size() - 2), std::move(segments[i]));
  }
  return entry->limit;
}

void Mux::Serve(ResponseWriter& w, Request& request) const {
  auto it = by_key_.find(request.route);
  if (request.route.empty() || it == by_key_.end()) {
    WriteError(w, 404, "not_found", "no such endpoint");
    return;
  }
  ServeRoute(entries_[it->second], w, request);
}

void Mux::ServeRoute(const Entry& entry, ResponseWriter& w, Request& request) const {
  base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  int64_t start_ms = clock.NowMs();
  StatusWriter sw(w);
  sw.Header().Set("Cache-Control", "no-store");
  sw.Header().Set("X-Content-Type-Options", "nosniff");
  bool panicked = false;
  try {
    if (!options_.viewer_check || options_.viewer_check(sw, request)) {
      NormalizeCameraIds(request);
      if (!options_.settings_scope || options_.settings_scope(sw, request)) entry.route.handler(sw, request);
    }
  } catch (const Error& e) {
    // A handler that reads an oversized body itself gets the answer Decode gives.
    if (e.Is(kBodyTooLarge) && sw.status() == 0) {
      WriteError(sw, 413, "too_large", "request body too large");
    } else {
      panicked = true;
    }
  } catch (...) {
    panicked = true;
  }
  if (panicked) {
    log::Error("handler panic", {{"listener", options_.listener}, {"route", entry.key}});
    if (sw.status() == 0) WriteError(sw, 500, "internal", "internal error");
  }
  const int status = sw.status();
  // A refusal is what a flood of bad or unauthorised requests brings: a
  // line a period for all of them, each request's own at debug level.
  if (status >= 400 && status < 500) {
    refused_->Write({{"listener", options_.listener}, {"route", entry.key}, {"status", status}});
  }
  if (!log::Enabled(log::Level::kDebug)) return;
  int64_t took_ms = clock.NowMs() - start_ms;
  if (options_.quiet.contains(entry.key) && status < 400 && took_ms < kQuietMs) return;
  log::Debug("request", {{"listener", options_.listener},
                         {"route", entry.key},
                         {"status", status},
                         {"took", std::to_string(took_ms) + "ms"}});
}

}  // namespace tavrel::httpserver
