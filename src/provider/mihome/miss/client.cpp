#include "provider/mihome/miss/client.h"

#include <pthread.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "provider/mihome/miss/cs2/conn.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/models.h"
#include "tutk/camera_conn.h"

namespace tavrel::provider::mihome::miss {

namespace crypto = xiaomi::crypto;

// A caller's queue of replies; the reply task offers to it without waiting.
struct Client::Subscriber {
  static constexpr size_t kQueueLen = 16;

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Reply> queue;
  bool done = false;
  bool timed_out = false;

  void Offer(const Reply& r) {
    {
      std::lock_guard lock(mu);
      if (queue.size() >= kQueueLen) return;  // a full queue misses it
      queue.push_back(r);
    }
    cv.notify_all();
  }
  void Set(bool Subscriber::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

Client::Client(std::unique_ptr<Conn> conn, crypto::SecretKey key, std::string model, base::Clock& clock)
    : conn_(std::move(conn)), key_(std::move(key)), model_(std::move(model)), clock_(clock) {}

Client::~Client() { Close(); }

std::shared_ptr<Client> Client::New(const std::string& text, const ClientOptions& options) {
  const CameraUrl url = ParseCameraUrl(text);
  // Checked before any traffic: a bad key never reaches the camera.
  crypto::CalcSharedKey(url.device_public, url.client_private);
  if (options.stop.stop_requested()) throw Error(kErrDialStopped);
  std::unique_ptr<Conn> conn;
  if (url.vendor == "cs2") {
    conn = cs2::Dial(url.host, url.transport, *options.clock);
  } else {
    conn = tutk::AsCameraConn(tutk::DialMiss(url.host, url.uid, options.tutk_password, *options.clock));
  }
  return Login(std::move(conn), url, *options.clock, options.stop);
}

std::shared_ptr<Client> Client::Login(std::unique_ptr<Conn> conn, const CameraUrl& url, base::Clock& clock,
                                      std::stop_token stop) {
  std::shared_ptr<Client> c(
      new Client(std::move(conn), crypto::CalcSharedKey(url.device_public, url.client_private), url.model, clock));
  c->DoLogin(url, std::move(stop));
  return c;
}

void Client::DoLogin(const CameraUrl& url, std::stop_token stop) {
  // Closing the transport ends a login read that waits.
  std::stop_callback on_stop(stop, [this] { conn_->Close(); });
  try {
    if (stop.stop_requested()) throw Error(kErrDialStopped);
    // A camera that acknowledges the login but never answers it would
    // otherwise hold the dial for as long as the connection lives.
    conn_->SetDeadline(clock_.NowMs() + kLoginTimeout.count());
    const std::string body = LoginBody(url.client_public, url.sign);
    conn_->WriteCommand(kLogin, base::AsBytes(body));
    const Command reply = conn_->ReadCommand();
    // Any command id counts; the body decides.
    if (base::AsText(reply.body).find(R"("result":"success")") == std::string_view::npos) {
      throw Error::Detailed(kErrAuth, ": " + ShownBody(reply.body));
    }
    conn_->SetDeadline(0);
  } catch (const Error& e) {
    conn_->Close();
    if (stop.stop_requested()) throw Error(kErrDialStopped);
    if (e.Is(kErrAuth)) throw;
    throw Error::Detailed(kErrAuth, std::string(": ") + e.what());
  }
}

std::string Client::Version() const { return fmt::format("{} ({})", conn_->Version(), model_); }

uint32_t Client::SpeakerCodec() const { return QuirksOf(model_).speaker_codec; }

void Client::WriteCommand(uint32_t id, std::span<const uint8_t> body) {
  conn_->WriteCommand(kEncrypted, crypto::Encode(MissPlaintext(id, body), key_.bytes()));
}

void Client::SendCommandOnce(uint32_t id, std::span<const uint8_t> body) {
  conn_->SendCommandOnce(kEncrypted, crypto::Encode(MissPlaintext(id, body), key_.bytes()));
}

void Client::StartMedia(std::string_view channel, std::string_view subtype, std::string_view audio) {
  if (auto body = StartMediaBody(model_, channel, subtype, audio)) {
    WriteCommand(kStartMedia, base::AsBytes(*body));
    return;
  }
  std::string errors;
  auto send = [&](uint32_t raw, std::vector<uint8_t> data) {
    try {
      WriteCommand(kRaw, base::AsBytes(IcamCommand(raw, data)));
    } catch (const Error& e) {
      errors += errors.empty() ? e.what() : std::string("; ") + e.what();
    }
  };
  send(kRawQuality, {uint8_t(subtype == "sd" ? 1 : 0)});
  send(kRawStart, {1, uint8_t(audio == "0" ? 0 : 1)});
  if (!errors.empty()) throw Error(errors);
}

Packet Client::ReadPacket() {
  for (;;) {
    MediaRecord record;
    try {
      record = conn_->ReadPacket();
    } catch (const std::exception& e) {
      throw Wrap("miss: read media", e);
    }
    MediaFault fault;
    auto p = DecodeMedia(record.header(), record.payload(), key_.bytes(), fault);
    if (fault == MediaFault::kHeaderTooSmall) throw Error(kErrHeaderTooSmall);
    if (!p) continue;  // no room for a nonce: nothing to decrypt
    if (QuirksOf(model_).receive_time) p->timestamp = clock_.NowMs();
    return std::move(*p);
  }
}

void Client::WriteAudio(uint32_t codec_id, std::span<const uint8_t> data) {
  const auto sealed = crypto::Encode(data, key_.bytes());
  const auto header = MediaHeader(static_cast<uint32_t>(sealed.size()), codec_id, clock_.NowMs());
  conn_->WritePacket(header, sealed);
}

std::shared_ptr<Client::Subscriber> Client::Subscribe() {
  auto sub = std::make_shared<Subscriber>();
  std::lock_guard lock(mu_);
  // The first subscriber starts the reply task; after Close none starts.
  if (!replies_.joinable() && !closed_) replies_ = std::jthread([this](std::stop_token st) { ReadReplies(st); });
  sub->done = done_ || closed_;
  subs_.push_back(sub);
  return sub;
}

void Client::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

void Client::ReadReplies(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "miss-replies");
  while (!stop.stop_requested()) {
    Command c;
    try {
      c = conn_->ReadCommand();
    } catch (const std::exception&) {
      break;  // closed, failed, or a malformed short record
    }
    auto reply = DecodeReply(c.id, c.body, key_.bytes(), clock_.NowMs());
    if (!reply) continue;
    std::lock_guard lock(mu_);
    for (const auto& sub : subs_) sub->Offer(*reply);
  }
  std::lock_guard lock(mu_);
  done_ = true;
  for (const auto& sub : subs_) sub->Set(&Subscriber::done);
}

ExchangeResult Client::Exchange(std::stop_token stop, uint32_t id, std::span<const uint8_t> body, uint32_t expect,
                                std::chrono::milliseconds timeout) {
  std::lock_guard serial(exchange_);
  ExchangeResult result;
  // Before sending, so a quick reply is not missed.
  auto sub = Subscribe();
  struct Unsubscribe {
    Client* c;
    std::shared_ptr<Subscriber>& sub;
    ~Unsubscribe() { c->Unsubscribe(sub); }
  } unsubscribe{this, sub};
  try {
    WriteCommand(id, body);
  } catch (const std::exception&) {
    result.error = std::current_exception();
    return result;
  }
  // Destroyed (stopped and joined) on every return below.
  std::jthread timer([this, sub, timeout](std::stop_token st) {
    if (clock_.SleepFor(timeout, st)) sub->Set(&Subscriber::timed_out);
  });
  std::stop_callback on_stop(stop, [&sub] { sub->cv.notify_all(); });
  std::unique_lock lock(sub->mu);
  for (;;) {
    sub->cv.wait(lock, [&] { return !sub->queue.empty() || sub->done || sub->timed_out || stop.stop_requested(); });
    while (!sub->queue.empty()) {
      Reply r = std::move(sub->queue.front());
      sub->queue.pop_front();
      if (r.cmd == expect) {
        result.reply = std::move(r);
        return result;
      }
      result.others.push_back(std::move(r));
    }
    if (stop.stop_requested()) {
      result.error = std::make_exception_ptr(Error(kErrStopped));
      return result;
    }
    if (sub->done) {
      result.error = std::make_exception_ptr(Error(kErrSessionClosed));
      return result;
    }
    if (sub->timed_out) return result;
  }
}

ExchangeResult Client::ProbeSpeaker(std::stop_token stop, std::chrono::milliseconds timeout) {
  auto result = Exchange(stop, kStartSpeaker, {}, kSpeakerReply, timeout);
  if (result.reply && !result.error) {
    try {
      WriteCommand(kStopSpeaker);
    } catch (const std::exception&) {
      // Not reported: the probe has its answer.
    }
  }
  return result;
}

ExchangeResult Client::MotorStep(std::stop_token stop, int operation, std::chrono::milliseconds timeout) {
  if (operation < 1 || operation > 4) throw Error(fmt::format("miss: motor operation {}", operation));
  const std::string body = fmt::format(R"({{"operation":{}}})", operation);
  return Exchange(stop, kMotorStep, base::AsBytes(body), kMotorReply, timeout);
}

void Client::Close() {
  std::call_once(close_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    conn_->Close();
    if (replies_.joinable()) {
      replies_.request_stop();
      replies_.join();
    }
  });
}

}  // namespace tavrel::provider::mihome::miss
