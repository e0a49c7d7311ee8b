// One HTTP exchange over libcurl, the way every client of the hub makes it:
// cloud API calls, release downloads, UPnP and ONVIF SOAP calls.
//
// Send blocks the calling thread until the reply is read or the exchange
// fails; any thread may call it. The defaults are the safe ones: https only,
// no redirects, a bounded time and a bounded reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sockaddr;

namespace tavrel::httpclient {

// What kind of failure a TransportError is, for callers that treat them
// apart (rule deliveries retry some and not others).
enum class Failure {
  kOther,        // refused, reset, unreachable, a bad reply head
  kTimeout,      // a network time-out (not the request's own stop or deadline)
  kTlsPermanent, // the peer's certificate failed verification, or it spoke no TLS
  kRefusedPeer,  // Request::admit_peer refused every address it was asked about
};

// What the network did, for callers that word it for a user (the desktop
// host's downloads). A TransportError of one of these tests as its sentinel,
// and so does any Error that copies or Wraps it. The texts are empty: the
// error's own words stay as they were.
inline constexpr Sentinel kErrNoRoute{""};   // no name answer, or no route to the network or host
inline constexpr Sentinel kErrRefused{""};   // the peer refused the connection
inline constexpr Sentinel kErrReset{""};     // the connection broke off before a whole reply
inline constexpr Sentinel kErrTimedOut{""};  // a network time-out or a stalled transfer

// The sentinel above for libcurl's error code and the system's errno of the
// failed socket call; null for every other failure.
const Sentinel* NetworkSentinel(int curl_code, int os_errno);

// No complete reply arrived: connect, TLS, time-out, a protocol that is not
// allowed, a stop. The text is "<operation>: <libcurl's short reason>", so it
// names the URL only when the caller's operation does.
class TransportError : public Error {
 public:
  // network: one of the sentinels above, or null.
  TransportError(const std::string& operation, const std::string& reason, std::string detail, bool stopped,
                 Failure failure = Failure::kOther, const Sentinel* network = nullptr);
  // libcurl's longer account of the failure (it may name the host and port,
  // never the path); the short reason when there is none.
  const std::string& detail() const { return detail_; }
  // True when the request's stop token or deadline ended the exchange.
  bool stopped() const { return stopped_; }
  Failure failure() const { return failure_; }

 private:
  std::string detail_;
  bool stopped_;
  Failure failure_;
};

struct Request;
struct Reply;

// Connections, TLS sessions and DNS answers kept for reuse by every request
// that names the pool, from any thread; a connection idle for 5 minutes is
// not reused. Must outlive the requests that use it.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend Reply Send(const Request& request);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class Protocols { kHttps, kHttp, kHttpOrHttps };

struct Request {
  std::string method = "GET";
  std::string url;
  // Whole header lines, "Name: value".
  std::vector<std::string> headers;
  // Sent as is; the caller names its type in headers. Without a body a
  // method other than GET sends an empty one with no Content-Type at all.
  std::optional<std::string> body;

  // Names the request in error texts, e.g. "onvif" or "portmap: http GET <url>".
  std::string operation = "http";

  // The whole exchange, connect to last byte; shortened to the deadline.
  std::chrono::milliseconds timeout{30'000};
  // A stop request, or the deadline once seen before the time-out fires,
  // ends the exchange with a TransportError that is stopped().
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // At most this many body bytes are read; see Reply::capped.
  size_t max_reply = 1 << 20;
  // When set, body bytes are handed here as they arrive (large downloads
  // go to disk) instead of collecting in Reply::body. An exception from
  // the sink ends the exchange and leaves Send unchanged.
  std::function<void(std::string_view chunk)> sink;
  // An answer whose status is not 200 ends at its first body byte: its body
  // is neither read nor returned.
  bool body_of_200_only = false;
  // Fewer than one byte a second for this long, connecting included, ends
  // the exchange as a time-out (kErrTimedOut): a peer that went silent.
  // Zero: only the time-out applies.
  std::chrono::seconds stall{0};

  Protocols protocols = Protocols::kHttps;  // also for redirects
  int max_redirects = 0;                    // 0: a redirect is returned as it is
  // The environment's proxy (http_proxy, https_proxy, no_proxy); calls on
  // the home network turn it off.
  bool use_proxy = true;
  // Extra trust anchors for https (a PEM file); empty for the system's only.
  std::string ca_file;
  std::string user_agent;  // empty: no User-Agent header
  Pool* pool = nullptr;    // none: a fresh connection, closed after the reply

  // Pinned dialing: when not empty, the URL's host is not resolved; the
  // connection goes to these literal addresses ("10.0.0.5", "fd00::5"), tried
  // in order, at the URL's port. TLS still checks the URL's host name.
  std::vector<std::string> connect_to;
  // Asked with every address just before a socket connects to it (pinned or
  // resolved); false skips that address. When a refusal is among the
  // failures the request throws a TransportError of kRefusedPeer.
  std::function<bool(const sockaddr* address)> admit_peer;
  // The reply head's bytes (status line and every header line, all
  // answers of the exchange); more ends it with a TransportError.
  size_t max_head = 102'400;
  // Once the head has come, the body is read for at most this long; what
  // came by then is the reply (Reply::body_cut). Zero: no such limit.
  std::chrono::milliseconds body_time{0};
  // HTTP/1.1 only (no HTTP/2 attempt), TLS 1.2 at least, no connection
  // reuse: for exchanges that must share nothing with others.
  bool strict = false;
};

struct Reply {
  int status = 0;
  // The final status line without its HTTP version: "404 Not Found".
  std::string status_line;
  std::string body;
  // More than max_reply bytes came: body holds the first max_reply of them
  // and the rest was never read.
  bool capped = false;
  // The final answer's header fields, names as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Request::body_time ended the body early.
  bool body_cut = false;

  // The first value of the header field (case-insensitive name); none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of the header field (case-insensitive name), in order: the
  // fields that repeat, such as Set-Cookie.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Makes the exchange. Any status is a Reply; throws TransportError when
// there is none.
Reply Send(const Request& request);

}  // namespace tavrel::httpclient
