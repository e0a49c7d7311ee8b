#include "provider/mihome/spec_store.h"

#include <pthread.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/request.h"
#include "store/secure.h"

namespace tavrel::provider::mihome {
namespace {

constexpr int64_t kFreshMs = 30LL * 24 * 3600 * 1000;
constexpr int64_t kQuietMs = 10LL * 60 * 1000;
constexpr int64_t kIndexMs = 3600LL * 1000;
// A specification document is large (tens of kilobytes, the index several
// megabytes); anything beyond this is not one.
constexpr size_t kMaxSpecReply = 32 << 20;
// Models kept in memory and waiting for a prefetch, at most: a listing
// holds far fewer distinct models.
constexpr size_t kMaxModels = 4096;

}  // namespace

SpecStore::SpecStore(SpecStoreOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::SystemClock()) {
  if (options_.url.empty()) options_.url = kMiotSpecUrl;
  while (options_.url.ends_with('/')) options_.url.pop_back();
}

SpecStore::~SpecStore() {
  std::jthread prefetcher;
  {
    std::lock_guard lock(queue_mu_);
    prefetcher.swap(prefetcher_);
  }
  // Its fetch ends on the stop; joined after the lock, which it takes.
  prefetcher.request_stop();
}

std::shared_ptr<const Spec> SpecStore::Cached(const std::string& model) {
  if (model.empty()) return nullptr;
  std::lock_guard lock(mu_);
  if (auto it = mem_.find(model); it != mem_.end()) return it->second;
  std::shared_ptr<const Spec> spec;
  if (auto name = SpecFileName(model)) {
    try {
      if (auto text = base::ReadFile(options_.dir / *name)) {
        auto parsed = std::make_shared<Spec>(ParseSpec(*text));
        if (parsed->model == model) spec = std::move(parsed);
      }
    } catch (const std::exception&) {
      // Unreadable or malformed: as if absent.
    }
  }
  if (mem_.size() < kMaxModels) mem_[model] = spec;
  return spec;
}

std::shared_ptr<const Spec> SpecStore::Get(std::stop_token stop, const std::string& model, bool force) {
  auto fresh = [&](const std::shared_ptr<const Spec>& s) {
    return s && clock_.NowMs() - s->fetched_at * 1000 < kFreshMs;
  };
  const auto cached = Cached(model);
  if (!force && fresh(cached)) return cached;
  {
    std::lock_guard lock(mu_);
    auto it = failed_.find(model);
    if (!force && it != failed_.end() && clock_.NowMs() - it->second < kQuietMs) {
      if (cached) return cached;
      throw Error("mihome: MIoT spec not reachable a moment ago");
    }
  }
  std::lock_guard fetch_lock(fetch_mu_);
  if (auto again = Cached(model); !force && fresh(again)) return again;
  std::shared_ptr<const Spec> spec;
  try {
    spec = Fetch(stop, model);
  } catch (const std::exception&) {
    {
      std::lock_guard lock(mu_);
      if (failed_.size() < kMaxModels || failed_.contains(model)) failed_[model] = clock_.NowMs();
    }
    if (cached) return cached;
    throw;
  }
  Keep(model, spec);
  return spec;
}

void SpecStore::Keep(const std::string& model, const std::shared_ptr<const Spec>& spec) {
  if (auto name = SpecFileName(model)) {
    try {
      store::SecureDir(options_.dir);
      base::WriteFileAtomic(options_.dir / *name, DumpSpec(*spec));
    } catch (const std::exception&) {
      // Still served from memory.
    }
  }
  std::lock_guard lock(mu_);
  if (mem_.size() < kMaxModels || mem_.contains(model)) mem_[model] = spec;
  failed_.erase(model);
}

std::string SpecStore::Download(std::stop_token stop, const std::string& url,
                                std::chrono::steady_clock::time_point deadline) {
  httpclient::Request r;
  r.url = url;
  r.operation = "mihome: MIoT spec";
  r.timeout = options_.timeout;
  r.stop = stop;
  r.deadline = deadline;
  r.max_reply = kMaxSpecReply;
  r.ca_file = options_.ca_file;
  httpclient::Reply reply = httpclient::Send(r);
  if (reply.status != 200) throw Error("mihome: MIoT spec: " + reply.status_line);
  if (reply.capped) throw Error("mihome: MIoT spec: reply too large");
  return std::move(reply.body);
}

std::shared_ptr<const Spec> SpecStore::Fetch(std::stop_token stop, const std::string& model) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  if (!types_ || clock_.NowMs() - types_at_ms_ > kIndexMs) {
    std::map<std::string, std::string> types;
    for (auto& [m, type] : ParseSpecIndex(Download(stop, options_.url + "/instances?status=released", deadline)))
      types[m] = std::move(type);
    types_ = std::move(types);
    types_at_ms_ = clock_.NowMs();
  }
  auto it = types_->find(model);
  if (it == types_->end()) throw Error("mihome: no MIoT spec for " + model);
  auto spec = std::make_shared<Spec>(
      ParseSpec(Download(stop, options_.url + "/instance?type=" + base::QueryEscape(it->second), deadline)));
  spec->model = model;
  spec->type = it->second;
  spec->fetched_at = clock_.NowMs() / 1000;
  return spec;
}

void SpecStore::Prefetch(const std::vector<std::string>& models) {
  std::jthread ended;  // a thread that took its last model: joined after the lock
  std::lock_guard lock(queue_mu_);
  for (const auto& m : models)
    if (!m.empty() && queue_.size() < kMaxModels && !Cached(m)) queue_.push_back(m);
  if (queue_.empty() || prefetching_) return;
  prefetching_ = true;
  ended.swap(prefetcher_);
  prefetcher_ = std::jthread([this](std::stop_token stop) { RunPrefetch(stop); });
}

void SpecStore::RunPrefetch(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "spec-prefetch");
  while (!stop.stop_requested()) {
    std::string model;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        prefetching_ = false;
        return;
      }
      model = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Bounded by the fetch's own time-out; the result lands in the caches.
      Get(stop, model, false);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tavrel::provider::mihome
