// A stand-in for the hub's cloud service, for tests on loopback.
//
// Serves the cloud API over HTTPS (or plain HTTP) and the relay websocket at
// <prefix>/v1/realtime/host. Every request and handshake must carry a valid
// "TavRel-Worker" Authorization header for the registered worker key: fresh
// timestamp, unused nonce, Ed25519 signature over the request-signing label,
// worker id, timestamp, nonce, method and escaped path. Requests that fail
// the check are answered 401 and recorded with auth_ok false.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "testkit/test_ca.h"

namespace tavrel::testkit {

struct CloudRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::optional<std::string> content_type;
  std::string body;
  bool auth_ok = false;
};

// One request as a raw handler sees it, and its answer.
struct RawRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any case), "" when none.
  std::string Header(std::string_view name) const;
};
struct RawResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using RawHandler = std::function<RawResponse(const RawRequest&)>;

class FakeCloud {
 public:
  // With ca the service speaks TLS with a certificate for 127.0.0.1 issued by
  // it; without, plain HTTP. prefix is a path prefix such as "/api".
  FakeCloud(const TestCa* ca, std::string prefix = "");
  // The same server answering every request with handler (called on the
  // server's thread) instead of the cloud API: for fakes of other services.
  FakeCloud(const TestCa* ca, RawHandler handler);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string BaseUrl() const;
  // The worker key requests are checked against; a link request also
  // registers the key it carries.
  void SetWorkerKey(const std::array<uint8_t, 32>& public_key);
  // The reply for "METHOD /v1/..." (without prefix). Default: 200 "{}".
  void Respond(const std::string& route, int status, std::string body, std::string content_type = "application/json");
  // Answers for the next requests of a route, in order, before the reply
  // Respond set; a route ending in "*" matches every route it begins
  // ("PUT /v1/snapshots/*").
  void RespondOnce(const std::string& route, int status, std::string body = "{}");
  std::vector<CloudRequest> Requests() const;
  // The requests of one method whose target holds part ("/notify").
  std::vector<CloudRequest> Requests(std::string_view method, std::string_view part) const;

  // Relay websocket control.
  void RefuseHandshake(int status);  // 0 accepts again
  int Handshakes() const;            // accepted websocket handshakes so far
  bool WaitForHandshakes(int n, std::chrono::milliseconds timeout) const;
  void SendToHost(const std::string& text);
  // The next message the hub sent (in order), or nullopt after the time-out.
  std::optional<std::string> NextFromHost(std::chrono::milliseconds timeout);
  // Closes the current websocket from the cloud's side.
  void DropHost();

  // A scripted remote viewer. ForwardOffer sends an offer message (JSON
  // text) to the hub and hands back the hub's reply for its session, the
  // "answer" or "error" message, or nullopt after the time-out.
  // WaitFromHost takes the next message of the type for the session.
  // Messages these two pass over stay queued for NextFromHost.
  std::optional<std::string> ForwardOffer(const std::string& offer, std::chrono::milliseconds timeout);
  std::optional<std::string> WaitFromHost(const std::string& type, const std::string& session,
                                          std::chrono::milliseconds timeout);
  // Whether sig (base64url) is the registered worker key's signature of
  // the answer sdp for the session, as viewers check it.
  bool AnswerSigned(const std::string& session, const std::string& sdp, const std::string& sig) const;

 private:
  void Start(const TestCa* ca);
  std::optional<std::string> TakeFromHost(const std::function<bool(const json::Json&)>& wanted,
                                          std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::testkit
