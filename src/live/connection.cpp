#include "live/connection.h"

namespace tavrel::live {

uint32_t NextConnectionId() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

ConnectionBase::ConnectionBase(std::string format, std::vector<Media> medias)
    : id_(NextConnectionId()), format_(std::move(format)), medias_(std::move(medias)) {}

std::shared_ptr<Receiver> ConnectionBase::ReceiverFor(const Media& media, const Codec& codec) {
  std::lock_guard lock(mu_);
  for (const auto& r : receivers_)
    if (r->media().kind == media.kind && r->codec().name == codec.name && r->codec().clock_rate == codec.clock_rate &&
        r->codec().channels == codec.channels && r->codec().payload_type == codec.payload_type)
      return r;
  receivers_.push_back(std::make_shared<Receiver>(media, codec));
  return receivers_.back();
}

std::pair<size_t, std::shared_ptr<Receiver>> ConnectionBase::FirstCodecReceiver(const Media& media, const Codec& codec) {
  for (size_t i = 0; i < medias_.size(); ++i) {
    const Media& m = medias_[i];
    if (m.kind == media.kind && !m.codecs.empty() && m.codecs.front().name == codec.name)
      return {i, ReceiverFor(m, m.codecs.front())};
  }
  return {0, nullptr};
}

void ConnectionBase::AddSender(std::shared_ptr<Sender> sender) {
  std::lock_guard lock(mu_);
  senders_.push_back(std::move(sender));
}

void ConnectionBase::StopSenders() {
  std::lock_guard lock(mu_);
  for (const auto& s : senders_) s->Stop();
}

std::vector<std::string> ConnectionBase::SenderCodecs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& s : senders_) names.push_back(s->codec().PrintName());
  return names;
}

}  // namespace tavrel::live
