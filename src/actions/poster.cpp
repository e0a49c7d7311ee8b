#include "actions/poster.h"

#include <boost/url.hpp>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "actions/address_policy.h"
#include "actions/resolve.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/xml.h"
#include "httpclient/request.h"
#include "rules/validate.h"

namespace tavrel::actions {
namespace {

using Clock = std::chrono::steady_clock;

rules::Result Fail(std::string error, int64_t status = 0) {
  rules::Result r;
  r.error = std::move(error);
  r.status = status;
  return r;
}

// One attempt's result and whether another may follow.
struct Outcome {
  rules::Result result;
  bool retry = false;
  std::optional<std::chrono::seconds> retry_after;
};

// The parts of a delivery that stay the same over its attempts.
struct Delivery {
  std::string url;
  std::vector<std::string> connect_to;
  std::vector<std::string> headers;  // whole lines, without the attempt number
  std::string body;
  bool allow_public = false;
};

std::string DeliveryID() { return base::HexEncode(base::RandomBytes(12)); }

// The escaper of a body template's values, by the body's content type:
// JSON, form fields and XML each get theirs; any other type none.
std::function<std::string(std::string_view)> BodyEscaper(std::string_view content_type) {
  const std::string type = base::Lower(content_type);
  if (type.find("json") != std::string::npos) return rules::JSONEscape;
  if (type.find("x-www-form-urlencoded") != std::string::npos) return rules::URLEscape;
  if (type.find("xml") != std::string::npos) return base::EscapeXmlText;
  return nullptr;
}

// The address as it is dialled: IPv4-mapped as IPv4, anything else (NAT64
// included) as it is, without a zone.
std::string DialForm(const base::IpAddress& ip) {
  const base::IpAddress a = base::Unmap(ip);
  if (a.is_v4()) return a.to_string();
  return boost::asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
}

// Waits d or until ctx is stopped; false when stopped.
bool Pause(const base::Deadline& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.stop();
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Outcome Once(const base::Deadline& ctx, const Poster& p, const Delivery& d, int attempt, int64_t max_response) {
  httpclient::Request req;
  req.method = "POST";
  req.url = d.url;
  req.headers = d.headers;
  if (attempt > 1) req.headers.push_back("X-Tavrelon-Attempt: " + std::to_string(attempt));
  req.body = d.body;
  req.operation = "rules: post";
  req.stop = ctx.stop();
  req.timeout = ctx.Left(std::chrono::hours(1));
  if (auto left = ctx.Remaining()) req.deadline = Clock::now() + *left;
  // Drained, not kept: one byte past the limit is enough to know.
  req.max_reply = static_cast<size_t>(max_response) + 1;
  size_t drained = 0;
  req.sink = [&drained](std::string_view chunk) { drained += chunk.size(); };
  req.protocols = httpclient::Protocols::kHttpOrHttps;
  req.use_proxy = false;
  req.ca_file = p.ca_file;
  req.connect_to = d.connect_to;
  // The connection guard: the address actually dialled, judged again.
  req.admit_peer = [&p, &d](const sockaddr* sa) {
    auto ip = base::IpFromSockaddr(sa);
    return ip && AddrAllowed(*ip, d.allow_public, p.allow_loopback);
  };
  req.max_head = kMaxResponseHead;
  req.body_time = kBodyTime;
  req.strict = true;
  Outcome out;
  httpclient::Reply reply;
  try {
    reply = httpclient::Send(req);
  } catch (const httpclient::TransportError& e) {
    if (e.stopped() || ctx.Passed()) {
      out.result = Fail("timeout");
      return out;
    }
    switch (e.failure()) {
      case httpclient::Failure::kRefusedPeer: out.result = Fail("blocked_address"); break;
      case httpclient::Failure::kTlsPermanent: out.result = Fail("connect"); break;
      case httpclient::Failure::kTimeout: out.result = Fail("timeout"); break;
      case httpclient::Failure::kOther:
        out.result = Fail("connect");
        out.retry = true;
        break;
    }
    return out;
  } catch (const std::exception&) {
    out.result = Fail("bad_url");
    return out;
  }
  const int64_t status = reply.status;
  if (status >= 300 && status < 400) {
    out.result = Fail("redirect", status);
  } else if (status == 429 || status == 408 || status >= 500) {
    out.result = Fail("http_status", status);
    out.retry = true;
    if (auto v = reply.Header("Retry-After")) out.retry_after = RetryAfter(*v);
  } else if (status >= 400) {
    out.result = Fail("http_status", status);
  } else if (drained > static_cast<size_t>(max_response)) {
    out.result = Fail("response_too_large", status);
  } else {
    out.result.ok = true;
    out.result.status = status;
  }
  return out;
}

rules::Result Deliver(const base::Deadline& outer, const Poster& p, const rules::Vars& in_vars,
                      const rules::Action& action) {
  try {
    rules::ValidateAction(action, false);
  } catch (const std::exception&) {
    return Fail("bad_url");
  }
  if (action.kind != "http_post") return Fail("bad_url");
  const rules::Vars vars = WithSound(in_vars, action.sound);

  const std::string url_text = rules::Render(action.url, vars, rules::URLEscape);
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed) return Fail("bad_url");
  const boost::urls::url_view url = *parsed;
  const std::string scheme = base::Lower(std::string(url.scheme()));
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.has_userinfo() ||
      url.encoded_host().empty()) {
    return Fail("bad_url");
  }

  const std::chrono::seconds timeout(action.timeout_seconds > 0 ? action.timeout_seconds : 5);
  const base::Deadline ctx = outer.Within(timeout);

  // The host without brackets: an IP literal is its own single address.
  std::string host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_ipv6_address().to_string()
                                                                       : std::string(url.host());
  std::vector<base::IpAddress> addresses;
  if (auto literal = base::ParseIp(host)) {
    addresses.push_back(*literal);
  } else {
    try {
      addresses = p.resolve ? p.resolve(ctx, host) : SystemResolve(ctx, host);
    } catch (const std::exception&) {
    }
    if (addresses.empty()) return Fail(ctx.Passed() ? "timeout" : "dns");
  }
  for (const auto& a : addresses) {
    if (!AddrAllowed(a, action.allow_public, p.allow_loopback)) return Fail("blocked_address");
  }

  Delivery d;
  d.url = url_text;
  d.allow_public = action.allow_public;
  for (const auto& a : addresses) d.connect_to.push_back(DialForm(a));

  // Action headers under their canonical names (two spellings of one name
  // become one), values header-escaped.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : action.headers) headers[CanonicalHeader(name)] = rules::Render(value, vars, rules::HeaderEscape);
  headers.erase("User-Agent");
  const bool chime = action.body.empty() && action.sound > 0;
  const bool has_body = chime || !action.body.empty();
  if (!headers.contains("Content-Type") && has_body) headers["Content-Type"] = "application/json";
  headers["User-Agent"] = "Tavrelon-worker";
  headers["X-Tavrelon-Delivery"] = DeliveryID();
  for (const auto& [name, value] : headers) d.headers.push_back(name + ": " + value);
  if (chime) {
    d.body = ChimeBody(action.sound, vars);
  } else if (!action.body.empty()) {
    const auto type = headers.find("Content-Type");
    d.body = rules::Render(action.body, vars, BodyEscaper(type == headers.end() ? "" : type->second));
  }

  const int64_t max_response = p.max_response > 0 ? p.max_response : kDefaultMaxResponse;
  const int retries = p.retries == 0 ? 2 : std::max(p.retries, 0);
  const auto base_delay = p.retry_delay.count() > 0 ? p.retry_delay : std::chrono::milliseconds(250);

  Outcome last = Once(ctx, p, d, 1, max_response);
  for (int n = 1; n <= retries && last.retry; ++n) {
    std::chrono::nanoseconds pause = Backoff(base_delay, n);
    if (last.retry_after && *last.retry_after > pause) pause = *last.retry_after;
    if (auto left = ctx.Remaining(); left && *left < pause) break;
    if (!Pause(ctx, pause)) return Fail("timeout", last.result.status);
    last = Once(ctx, p, d, n + 1, max_response);
  }
  return last.result;
}

}  // namespace

rules::Result Poster::Post(const base::Deadline& ctx, const rules::Vars& vars, const rules::Action& action) const {
  const auto start = Clock::now();
  rules::Result r = Deliver(ctx, *this, vars, action);
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return r;
}

std::string ChimeBody(int64_t sound, const rules::Vars& vars) {
  auto var = [&](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  auto field = [](std::string_view key, std::string_view value) {
    return ",\"" + std::string(key) + "\":\"" + rules::JSONEscape(value) + "\"";
  };
  std::string out = "{\"sound\":" + std::to_string(sound);
  out += field("event", var("event"));
  out += field("event_id", var("event_id"));
  out += field("camera_id", var("camera_id"));
  if (!var("kind").empty()) out += field("kind", var("kind"));
  if (!var("method").empty()) out += field("method", var("method"));
  out += field("time", var("time"));
  int64_t seconds = 0;
  const std::string text = var("duration_seconds");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) seconds = 0;
  if (seconds > 0) out += ",\"duration_seconds\":" + std::to_string(seconds);
  return out + "}";
}

rules::Vars WithSound(const rules::Vars& vars, int64_t sound) {
  rules::Vars out = vars;
  out["sound"] = sound > 0 ? std::to_string(sound) : "";
  return out;
}

std::optional<std::chrono::seconds> RetryAfter(std::string_view value) {
  const std::string_view v = base::Trim(value);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 1) return std::nullopt;
  return std::min(std::chrono::seconds(seconds), std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter));
}

std::chrono::nanoseconds Backoff(std::chrono::milliseconds base, int attempt) {
  const int64_t d = std::chrono::nanoseconds(base).count() << std::min(attempt - 1, 20);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(d - d / 5, d + d / 5);
  return std::chrono::nanoseconds(jitter(rng));
}

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace tavrel::actions
