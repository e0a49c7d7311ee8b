// Which mosaic a viewer is in: the encoder check, joining, leaving.
#include <cstdlib>

#include "live/mosaic.h"
#include "live/mosaic_encoder_probe.h"
#include "live/mosaic_hub.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::live {
namespace {

constexpr std::string_view kOwnerShare = "owner";

}  // namespace

std::string MosaicHub::Encoder() {
  // Read each time, so the switch takes effect without a restart.
  if (const char* v = std::getenv("TAVREL_MOSAIC"); v && std::string_view(v) == "0") return "";
  std::string ffmpeg;
  {
    std::lock_guard lock(mu_);
    ffmpeg = ffmpeg_;
  }
  if (ffmpeg.empty()) {
    try {
      ffmpeg = options_.find_ffmpeg ? options_.find_ffmpeg() : decode::FindFFmpeg("");
    } catch (const std::exception&) {
      return "";  // searched again next time
    }
    std::lock_guard lock(mu_);
    ffmpeg_ = ffmpeg;
  }
  return options_.encoder ? options_.encoder(ffmpeg) : MosaicEncoder(ffmpeg, false);
}

void MosaicHub::SetLoad(std::function<int()> load) {
  std::lock_guard lock(mu_);
  load_ = std::move(load);
}

void MosaicHub::Join(const std::shared_ptr<MosaicSub>& sub, const MosaicPlan& plan, const StreamSource& source) {
  const std::string enc = Encoder();
  if (enc.empty()) throw Error(kErrNoH264Encoder);
  const std::string key = sub->share() + "#" + plan.Key();
  const std::shared_ptr<Mosaic> cur = sub->mosaic();
  std::shared_ptr<Mosaic> m;
  {
    std::unique_lock lock(mu_);
    if (cur && cur->key_ == key) {
      lock.unlock();
      cur->Publish();
      return;
    }
    if (auto it = mosaics_.find(key); it != mosaics_.end()) {
      m = it->second;
      lock.unlock();
      if (cur) Leave(sub);
      m->Add(sub);
      return;
    }
    if (cur && cur->Only(sub)) {
      mosaics_.erase(cur->key_);
      cur->key_ = key;
      mosaics_[key] = cur;
      lock.unlock();
      cur->Replan(plan, source);
      return;
    }
    size_t viewers = 0;
    for (const auto& [k, v] : mosaics_) viewers += k.starts_with(std::string(kOwnerShare) + "#") ? 0 : 1;
    if (mosaics_.size() >= kMaxMosaics || (sub->share() != kOwnerShare && viewers >= kMaxViewerMosaics)) {
      throw Error(kErrTooManyMosaics);
    }
    m = std::make_shared<Mosaic>(*this, clock_, sub->share(), MosaicSettings{enc, ffmpeg_, load_, options_.start});
    m->key_ = key;
    mosaics_[key] = m;
  }
  if (cur) Leave(sub);
  m->Replan(plan, source);
  m->Add(sub);
  m->Start();
}

void MosaicHub::Leave(const std::shared_ptr<MosaicSub>& sub) {
  std::shared_ptr<Mosaic> m = sub->mosaic();
  if (!m) return;
  sub->SetMosaic(nullptr);
  if (!m->Remove(sub)) return;
  {
    std::lock_guard lock(mu_);
    // A key re-used meanwhile by another mosaic stays.
    if (auto it = mosaics_.find(m->key_); it != mosaics_.end() && it->second == m) mosaics_.erase(it);
  }
  m->Close();
}

std::vector<std::string> MosaicHub::MosaicKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, m] : mosaics_) keys.push_back(k);
  return keys;
}

}  // namespace tavrel::live
