#include "httpclient/request.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace tavrel::httpclient {
namespace {

constexpr long kIdleConnectionSeconds = 300;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Transfer(CURL* c, const Request& r) : curl(c), request(r) {}
  CURL* curl;
  const Request& request;
  std::string body;
  size_t received = 0;
  std::string status_line;
  std::exception_ptr sink_error;
  bool capped = false;
  bool unread = false;  // a status other than 200 ended it (body_of_200_only)
  bool stopped = false;
  size_t head_bytes = 0;
  bool head_too_large = false;
  bool refused_peer = false;  // admit_peer said no to some address
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::steady_clock::time_point> body_until;
  bool body_cut = false;

  // True once body_time has run out after the head.
  bool BodyTimeUp() {
    if (!body_until || std::chrono::steady_clock::now() < *body_until) return false;
    body_cut = true;
    return true;
  }
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request.body_of_200_only) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t->unread = true;
      return 0;
    }
  }
  if (t->BodyTimeUp()) return 0;
  const size_t room = t->request.max_reply - t->received;
  const std::string_view chunk(data, std::min(n, room));
  t->received += chunk.size();
  if (t->request.sink) {
    try {
      t->request.sink(chunk);
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
  } else {
    t->body.append(chunk);
  }
  if (n > room) {
    t->capped = true;
    return 0;  // ends the transfer: the rest is never read
  }
  return n;
}

// Keeps the last status line and header fields: with redirects and interim
// answers, the final answer's.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->head_bytes += line.size();
  if (t->head_bytes > t->request.max_head) {
    t->head_too_large = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t->status_line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    t->headers.clear();
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && t->request.body_time.count() > 0) {
      t->body_until = std::chrono::steady_clock::now() + t->request.body_time;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// The pinned addresses and the peer check: libcurl asks here for every
// socket it is about to connect.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->request.admit_peer && !t->request.admit_peer(&address->addr)) {
    t->refused_peer = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto& deadline = t->request.deadline;
  t->stopped = t->request.stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  return t->stopped || t->BodyTimeUp() ? 1 : 0;
}

const char* ProtocolList(Protocols p) {
  switch (p) {
    case Protocols::kHttp: return "http";
    case Protocols::kHttpOrHttps: return "http,https";
    case Protocols::kHttps: break;
  }
  return "https";
}

// The request's time-out, shortened to its deadline (at least 1 ms: libcurl
// reads 0 as "no limit").
long TimeoutMs(const Request& r) {
  auto timeout = r.timeout;
  if (r.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*r.deadline - std::chrono::steady_clock::now());
    timeout = std::min(timeout, left);
  }
  return static_cast<long>(std::max<int64_t>(timeout.count(), 1));
}

using HeaderGuard = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The caller's header lines and ours; null when out of memory.
HeaderGuard HeaderList(const Request& r, bool empty_body) {
  HeaderGuard list(nullptr, curl_slist_free_all);
  auto add = [&](const char* line) {
    curl_slist* head = curl_slist_append(list.get(), line);
    if (!head) return false;
    if (!list) list.reset(head);  // later appends keep the head
    return true;
  };
  for (const auto& line : r.headers) {
    if (!add(line.c_str())) return HeaderGuard(nullptr, curl_slist_free_all);
  }
  // No "100-continue" round trip before a body, and no form type on an
  // empty one (libcurl would add it).
  if (!add("Expect:") || (empty_body && !add("Content-Type:"))) return HeaderGuard(nullptr, curl_slist_free_all);
  return list;
}

// The URL's host and port as libcurl parsed them: the key of a pinned entry.
std::optional<std::pair<std::string, long>> HostPort(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::pair<std::string, long> out{host, 0};
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.second = std::strtol(port, nullptr, 10);
    curl_free(port);
  }
  return out;
}

// "host:port:addr,[v6addr],...": libcurl's form of a pinned name.
std::string PinEntry(const std::pair<std::string, long>& host_port, const std::vector<std::string>& addresses) {
  std::string entry = host_port.first + ":" + std::to_string(host_port.second) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

Failure FailureOf(CURLcode rc, const Transfer& t, std::string_view detail) {
  if (t.refused_peer && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)) {
    return Failure::kRefusedPeer;
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return Failure::kTlsPermanent;
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL's words for a peer that answered with something other
      // than TLS records (plain HTTP on an https port).
      if (detail.find("wrong version number") != std::string_view::npos ||
          detail.find("packet length too long") != std::string_view::npos ||
          detail.find("record layer failure") != std::string_view::npos) {
        return Failure::kTlsPermanent;
      }
      return Failure::kOther;
    default: return Failure::kOther;
  }
}

}  // namespace

const Sentinel* NetworkSentinel(int curl_code, int os_errno) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return &kErrNoRoute;
    case CURLE_OPERATION_TIMEDOUT: return &kErrTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return &kErrReset;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      // libcurl says only that the connection or the handshake failed; the
      // socket's errno says why.
      switch (os_errno) {
        case ECONNREFUSED: return &kErrRefused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return &kErrNoRoute;
        case ETIMEDOUT: return &kErrTimedOut;
        case ECONNRESET:
        case EPIPE: return &kErrReset;
        default: return nullptr;
      }
    default: return nullptr;
  }
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Reply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

TransportError::TransportError(const std::string& operation, const std::string& reason, std::string detail,
                               bool stopped, Failure failure, const Sentinel* network)
    : Error(network != nullptr ? Error::Detailed(*network, operation + ": " + reason, "httpclient.TransportError")
                               : Error(operation + ": " + reason, "httpclient.TransportError")),
      detail_(std::move(detail)),
      stopped_(stopped),
      failure_(failure) {}

// One libcurl share handle; libcurl calls the lock functions around every
// use of the shared data.
struct Pool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

Pool::Pool() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  CURLSH* share = impl_->share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Impl*>(u)->locks[d].lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
    static_cast<Impl*>(u)->locks[d].unlock();
  });
  curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Pool::~Pool() { curl_share_cleanup(impl_->share); }

Reply Send(const Request& r) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError(r.operation, "cannot start a request", "", false);
  CURL* h = curl.get();

  // Without a body, a method other than GET still sends an empty one.
  const bool empty_body = !r.body && r.method != "GET";
  const auto headers = HeaderList(r, empty_body);
  if (!headers) throw TransportError(r.operation, "cannot start a request", "", false);

  Transfer t(h, r);
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = ProtocolList(r.protocols);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMs(r));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!r.use_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!r.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file.c_str());
  if (!r.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.pool) {
    curl_easy_setopt(h, CURLOPT_SHARE, r.pool->impl_->share);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  }
  if (r.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
  } else if (empty_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

  HeaderGuard pins(nullptr, curl_slist_free_all);
  if (!r.connect_to.empty()) {
    const auto host_port = HostPort(r.url);
    if (!host_port) throw TransportError(r.operation, "cannot start a request", "", false);
    pins.reset(curl_slist_append(nullptr, PinEntry(*host_port, r.connect_to).c_str()));
    if (!pins) throw TransportError(r.operation, "cannot start a request", "", false);
    curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  }
  if (r.strict) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, TimeoutMs(r));
  }
  if (r.stall.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall.count()));
    // The low-speed check starts once connected; a peer that never accepts
    // is bounded the same.
    if (!r.strict) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.stall.count()));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  const bool cut_short =
      (rc == CURLE_WRITE_ERROR && (t.capped || t.unread || t.body_cut)) || (rc == CURLE_ABORTED_BY_CALLBACK && t.body_cut);
  if (t.head_too_large) throw TransportError(r.operation, "reply head too large", "reply head too large", false);
  if (rc != CURLE_OK && !cut_short) {
    const std::string reason = curl_easy_strerror(rc);
    const std::string detail = error_text[0] ? error_text : reason;
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const Failure failure = FailureOf(rc, t, detail);
    throw TransportError(r.operation, reason, detail, rc == CURLE_ABORTED_BY_CALLBACK && t.stopped, failure,
                         failure == Failure::kRefusedPeer ? nullptr : NetworkSentinel(rc, static_cast<int>(os_errno)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Reply reply;
  reply.status = static_cast<int>(status);
  reply.status_line = std::move(t.status_line);
  reply.body = std::move(t.body);
  reply.capped = t.capped;
  reply.headers = std::move(t.headers);
  reply.body_cut = t.body_cut;
  return reply;
}

}  // namespace tavrel::httpclient
