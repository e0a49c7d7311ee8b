#include "live/mosaic_hub.h"

#include <thread>

#include <fmt/format.h>

#include "live/mosaic.h"

namespace tavrel::live {

std::string FeedKey(const std::string& label, const std::string& did, int w, int h) {
  return fmt::format("{}|{}|{}x{}", label, did, w, h);
}

MosaicHub::MosaicHub(base::Clock& clock, FeedTask task, MosaicHubOptions options)
    : clock_(clock),
      task_(task ? std::move(task) : FeedTask([&clock](const std::shared_ptr<CellFeed>& f, const StreamSource& s) {
        RunCellFeed(f, s, clock);
      })),
      options_(std::move(options)) {}

MosaicHub::~MosaicHub() {
  std::map<std::string, std::shared_ptr<Mosaic>> mosaics;
  {
    std::lock_guard lock(mu_);
    mosaics.swap(mosaics_);
  }
  for (auto& [key, m] : mosaics) m->Close();  // releases their feeds
  std::unique_lock lock(mu_);
  for (auto& [key, e] : feeds_) e.feed->Cancel();
  feeds_.clear();
  tasks_done_.wait(lock, [&] { return running_ == 0; });
}

std::shared_ptr<CellFeed> MosaicHub::Acquire(const std::string& label, const std::string& did, int w, int h,
                                             StreamSource source) {
  const std::string key = FeedKey(label, did, w, h);
  std::shared_ptr<CellFeed> feed;
  {
    std::lock_guard lock(mu_);
    Entry& e = feeds_[key];
    if (e.feed) {
      ++e.refs;
      return e.feed;
    }
    e.feed = feed = std::make_shared<CellFeed>(key, did, w, h);
    e.refs = 1;
    ++running_;
  }
  std::thread([this, feed, source = std::move(source)] {
    task_(feed, source);
    std::lock_guard lock(mu_);
    --running_;
    tasks_done_.notify_all();
  }).detach();
  return feed;
}

void MosaicHub::Release(const std::shared_ptr<CellFeed>& feed) {
  {
    std::lock_guard lock(mu_);
    auto it = feeds_.find(feed->key());
    if (it == feeds_.end() || it->second.feed != feed || --it->second.refs > 0) return;
    feeds_.erase(it);
  }
  feed->Cancel();
}

size_t MosaicHub::feeds() const {
  std::lock_guard lock(mu_);
  return feeds_.size();
}

int MosaicHub::refs(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(key);
  return it == feeds_.end() ? 0 : it->second.refs;
}

}  // namespace tavrel::live
