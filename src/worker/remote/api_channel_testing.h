// Test helpers of the "api" channel: a link that records what the channel
// sends (its queue size set by the test), and a client side that sends
// request messages and reads the replies back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "pairing/labels.h"
#include "sharing/test_signer.h"
#include "sharing/viewer.h"
#include "worker/remote/api_channel.h"
#include "worker/remote/api_frame.h"

namespace tavrel::worker::testing {

class FakeLink final : public ApiLink {
 public:
  struct Sent {
    bool binary;
    std::string data;
  };
  bool SendText(std::string_view text) override { return Add(false, text); }
  bool SendBinary(std::span<const uint8_t> data) override { return Add(true, base::AsText(data)); }
  size_t BufferedAmount() const override { return queued.load(); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits (at most 10 s) until n messages were sent or the link closed.
  std::vector<Sent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n || closed_; });
    return sent_;
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::atomic<size_t> queued{0};

 private:
  bool Add(bool binary, std::string_view data) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sent_.push_back({binary, std::string(data)});
    cv_.notify_all();
    return true;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool closed_ = false;
};

// One request's reply as the phone reads it: the status, the headers and
// the whole body from its JSON value, base64 parts or binary frames.
struct ChannelReply {
  int status = 0;
  json::Json headers;
  std::string body;
  json::Json json;  // the body as a JSON value when it came as one
  size_t messages = 0, frames = 0;
  bool last = false;
};

// The reply of id among the sent messages; after a refusal, the first
// refusal's status and error.
inline ChannelReply ReplyOf(const std::vector<FakeLink::Sent>& sent, const std::string& id) {
  ChannelReply r;
  for (const auto& m : sent) {
    if (m.binary) {
      auto f = ParseAPIBinary(base::AsBytes(m.data));
      if (!f || f->id != id) continue;
      ++r.frames;
      r.body.append(base::AsText(f->body));
      r.last = f->last;
      continue;
    }
    json::Json j = json::Parse(m.data);
    if (j.value("id", "") != id || j.contains("type")) continue;
    ++r.messages;
    if (r.status >= 400) continue;
    if (j.contains("status")) r.status = j["status"];
    if (j.contains("headers")) r.headers = j["headers"];
    if (j.contains("body")) {
      if (j["body"].is_string() && !j.value("binary", false)) {
        r.body += base::AsText(*base::Base64Decode(j["body"].get<std::string>()));
      } else {
        r.json = j["body"];
      }
    }
    r.last = j.value("last", false) && !j.value("binary", false);
  }
  return r;
}

// A viewer signature of one request, as a shared viewer's phone makes it.
inline std::string ViewerSig(const sharing::testing::TestKey& key, std::string_view session,
                             std::string_view worker_id, int64_t unix_s, std::string_view id, std::string_view method,
                             std::string_view path, std::span<const uint8_t> body = {}) {
  const std::string text = sharing::APIMessage(session, worker_id, unix_s, id, method, path, body);
  return "v1." + std::to_string(unix_s) + "." + base::Base64UrlEncode(key.SignRaw(base::AsBytes(text)));
}

// The auth message's signature over the channel's nonce.
inline std::string AuthSignature(const sharing::testing::TestKey& key, std::string_view worker_id,
                                 std::string_view nonce) {
  const std::string text = std::string(pairing::kChannelAuthLabel) + std::string(worker_id) + "\n" + std::string(nonce);
  return base::Base64UrlEncode(key.SignRaw(base::AsBytes(text)));
}

}  // namespace tavrel::worker::testing
