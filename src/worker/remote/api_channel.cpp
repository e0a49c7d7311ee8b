#include "worker/remote/api_channel.h"

#include <algorithm>
#include <array>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "httpserver/reply.h"
#include "live/rtc_session.h"
#include "pairing/labels.h"
#include "sharing/signature.h"
#include "sharing/viewer.h"
#include "worker/hub/principal.h"
#include "worker/remote/api_frame.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kTooMany = "too many requests at once on this channel";
constexpr std::string_view kSignEvery = "a shared viewer signs every request with its account key";
constexpr std::string_view kNoEndpoint = "no such endpoint";
// A JSON message this long or longer yields to late video; binary frames
// always do.
constexpr size_t kYieldingText = 4'096;

// The header names handed to handlers, in their canonical spelling.
constexpr std::array<std::string_view, 4> kPassedHeaders = {"Content-Type", "Range", "Accept", "If-Range"};

// An HTTP method token (RFC 9110 5.6.2), short enough for any route.
bool MethodToken(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A path under "/v1/" with an optional query and nothing that could lead
// elsewhere: no "..", no fragment, no bytes outside visible ASCII.
bool ApiPath(std::string_view p) {
  if (!p.starts_with("/v1/") || p.find("..") != std::string_view::npos) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
}

std::string NewNonce() { return base::Base64UrlEncode(base::RandomBytes(32)); }

}  // namespace

std::shared_ptr<ApiChannel> ApiChannel::New(const ApiChannelDeps& deps, std::unique_ptr<ApiLink> link,
                                            ApiPrincipal principal, std::shared_ptr<live::RtcSession> session) {
  return std::shared_ptr<ApiChannel>(new ApiChannel(deps, std::move(link), std::move(principal), std::move(session)));
}

ApiChannel::ApiChannel(const ApiChannelDeps& deps, std::unique_ptr<ApiLink> link, ApiPrincipal principal,
                       std::shared_ptr<live::RtcSession> session)
    : deps_(deps),
      clock_(*deps.clock),
      link_(std::move(link)),
      view_(std::move(principal.view)),
      offer_key_(std::move(principal.offer_key)),
      session_(std::move(session)),
      // A shared session is never the owner's, whatever else it carries.
      session_owner_(principal.owner && !view_),
      nonce_(NewNonce()),
      budget_(deps.limits.channel_budget) {}

std::string ApiChannel::Role() {
  if (view_) return "shared";
  Credential cred = Credential::kNone;
  return OwnerNow(cred) ? "owner" : "viewer";
}

bool ApiChannel::OwnerNow(Credential& cred) {
  std::lock_guard lock(auth_mu_);
  if (cred_ != Credential::kNone && deps_.owner->Of(cred_key_) != cred_) {
    // The key that proved the owner no longer does: the channel serves as
    // a viewer until it proves another.
    cred_ = Credential::kNone;
    cred_key_.clear();
  }
  cred = cred_;
  return session_owner_ || cred_ != Credential::kNone;
}

bool ApiChannel::GuestStands() const {
  if (!offer_key_.empty()) return deps_.owner->Of(offer_key_) != Credential::kNone;
  return deps_.owner->Account() == nullptr;
}

void ApiChannel::OnOpen() {
  json::Json challenge = {{"type", "challenge"},
                          {"nonce", nonce_},
                          {"worker_id", deps_.worker_id},
                          {"role", Role()},
                          {"features", json::Json::array({"binary"})}};
  SendJson(json::Dump(challenge));
}

void ApiChannel::OnClosed() { closed_.request_stop(); }

void ApiChannel::OnMessage(std::span<const uint8_t> data, bool binary) {
  if (binary) return OnBinary(data);
  OnText(base::AsText(data));
}

void ApiChannel::OnText(std::string_view text) {
  // Too long, not a request or an id past 64 bytes: dropped unanswered.
  auto r = ReadApiRequest(text);
  if (!r) return;
  if (r->type == "auth") return Auth(*r);
  OnRequest(std::move(*r));
}

void ApiChannel::Auth(const ApiRequest& r) {
  bool ok = false;
  if (!view_) {
    std::lock_guard lock(auth_mu_);
    // A few tries are enough for a phone holding the key; more would only
    // let a peer probe signatures against a nonce that never changes.
    if (auth_tries_ < deps_.limits.auth_tries) {
      ++auth_tries_;
      const std::string text = std::string(pairing::kChannelAuthLabel) + deps_.worker_id + "\n" + nonce_;
      const auto sig = base::Base64UrlDecode(r.signature);
      std::vector<std::pair<Credential, base::Bytes>> keys;
      if (auto device = deps_.owner->Device()) {
        keys.emplace_back(Credential::kDevice, *device);
        if (auto account = deps_.owner->Account()) keys.emplace_back(Credential::kAccount, account->key);
      }
      for (const auto& [cred, key] : keys) {
        if (sig && !sig->empty() && sharing::Verify(key, base::AsBytes(text), *sig)) {
          cred_ = cred;
          cred_key_ = key;
          ok = true;
          break;
        }
      }
    }
  }
  json::Json reply = {{"type", "auth"}, {"id", r.id}, {"ok", ok}, {"role", Role()}};
  SendJson(json::Dump(reply));
}

void ApiChannel::OnBinary(std::span<const uint8_t> data) {
  auto f = ParseAPIBinary(data);
  if (!f) return;
  std::optional<ApiRequest> head;
  {
    std::lock_guard lock(mu_);
    if (auto it = heads_.find(f->id); it != heads_.end()) {
      head = it->second;
      if (f->last) heads_.erase(it);
    }
  }
  if (!head || f->seq == 0) return Fail(f->id, 400, "invalid_request", "binary body without its request");
  head->seq = f->seq;
  head->last = f->last;
  Collect(std::move(*head), base::Bytes(f->body.begin(), f->body.end()));
}

void ApiChannel::OnRequest(ApiRequest r) {
  if (r.id.empty()) return;
  auto body = ApiRequestBody(r);
  if (!body) return Fail(r.id, 400, "bad_json", "body must be JSON or a base64 string");
  if (view_) {
    if (r.body_kind == ApiRequest::Body::kJson) {
      return Fail(r.id, 400, "invalid_request", "a shared viewer sends the body as base64url");
    }
    // A shared viewer's body is taken in only behind a signature of the
    // right form, so no unsigned peer makes the hub hold 10 MiB.
    if (r.Part() && r.seq == 0) {
      try {
        sharing::ParseViewerSig(r.viewer_sig);
      } catch (const std::exception&) {
        return Fail(r.id, 403, "forbidden", kSignEvery);
      }
    }
  }
  if (r.Announces()) {
    std::unique_lock lock(mu_);
    if (heads_.size() >= kMaxAtOnce && !heads_.contains(r.id)) {
      lock.unlock();
      return Fail(r.id, 429, "rate_limited", kTooMany);
    }
    ApiRequest head = r;
    head.body.clear();
    head.body_kind = ApiRequest::Body::kNone;
    heads_[r.id] = std::move(head);
  }
  Collect(std::move(r), std::move(*body));
}

void ApiChannel::ForgetLocked(const std::string& id) {
  partial_.erase(id);
  sigs_.erase(id);
  heads_.erase(id);
}

void ApiChannel::Collect(ApiRequest r, base::Bytes part) {
  if (!r.Part()) return Admit(std::move(r), std::move(part), BodyLease{});
  std::unique_lock lock(mu_);
  if (r.seq == 0) sigs_[r.id] = r.viewer_sig;
  auto it = partial_.find(r.id);
  if (it == partial_.end()) {
    if (r.seq > 0 || partial_.size() >= kMaxAtOnce) {
      lock.unlock();
      return Fail(r.id, 400, "invalid_request", "chunks out of order");
    }
    it = partial_.emplace(r.id, Assembly{{}, BodyLease(&budget_, deps_.hub_budget)}).first;
  }
  Assembly& a = it->second;
  if (a.bytes.size() + part.size() > deps_.limits.body_max) {
    ForgetLocked(r.id);
    lock.unlock();
    return Fail(r.id, 413, "too_large", "request body too large");
  }
  if (!a.lease.Grow(part.size())) {
    // Bodies held at once stay within the channel's and the hub's budget.
    ForgetLocked(r.id);
    lock.unlock();
    return Fail(r.id, 429, "rate_limited", "too many uploads at once; try again shortly");
  }
  a.bytes.insert(a.bytes.end(), part.begin(), part.end());
  if (r.last != true) return;
  base::Bytes body = std::move(a.bytes);
  BodyLease lease = std::move(a.lease);
  r.viewer_sig = sigs_[r.id];
  partial_.erase(it);
  sigs_.erase(r.id);
  lock.unlock();
  Admit(std::move(r), std::move(body), std::move(lease));
}

bool ApiChannel::CheckViewer(const ApiRequest& r, std::span<const uint8_t> body) {
  const int64_t now = clock_.NowMs();
  if (!view_->Valid(now)) return false;
  {
    // The id is spent before the signature is checked, so a refused
    // request cannot be tried again under the same id.
    std::lock_guard lock(mu_);
    if (!ids_.insert(r.id).second) return false;
    id_log_.push_back(r.id);
    if (id_log_.size() > kMaxIdLog) {
      ids_.erase(id_log_.front());
      id_log_.pop_front();
    }
  }
  try {
    sharing::CheckViewerSig(r.viewer_sig, view_->Current().account_key, now, [&](int64_t unix_s) {
      return sharing::APIMessage(view_->Session(), deps_.worker_id, unix_s, r.id, r.method, r.path, body);
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ApiChannel::Admit(ApiRequest r, base::Bytes body, BodyLease lease) {
  if (view_ && !CheckViewer(r, body)) return Fail(r.id, 403, "forbidden", kSignEvery);
  {
    std::unique_lock lock(mu_);
    if (in_flight_ >= kMaxAtOnce) {
      lock.unlock();
      return Fail(r.id, 429, "rate_limited", kTooMany);
    }
    ++in_flight_;
  }
  auto held = std::make_shared<BodyLease>(std::move(lease));
  deps_.start([self = shared_from_this(), r = std::move(r), text = std::string(base::AsText(body)),
               held](std::stop_token stop) {
    self->Serve(r, text, stop);
    held->Release();
    std::lock_guard lock(self->mu_);
    --self->in_flight_;
  });
}

void ApiChannel::Serve(const ApiRequest& m, const std::string& body, std::stop_token hub_stop) {
  // The request's context ends with the hub or the channel (a closing
  // session closes its channels).
  std::stop_source ctx;
  std::stop_callback on_hub(hub_stop, [&] { ctx.request_stop(); });
  std::stop_callback on_closed(closed_.get_token(), [&] { ctx.request_stop(); });

  ChannelWriter w(*this, m.id, m.binary);
  if (!ApiPath(m.path)) {
    httpserver::WriteError(w, 404, "not_found", kNoEndpoint);
    return w.Finish();
  }
  if (!MethodToken(m.method)) {
    httpserver::WriteError(w, 400, "invalid_request", "bad request");
    return w.Finish();
  }
  httpserver::Request r;
  r.method = m.method;
  r.target = m.path;
  const size_t q = m.path.find('?');
  r.path = m.path.substr(0, q);
  if (q != std::string::npos) r.query = m.path.substr(q + 1);
  for (const auto& [name, value] : m.headers) {
    for (auto passed : kPassedHeaders) {
      if (base::EqualFold(name, passed)) r.headers.Set(passed, value);
    }
  }
  r.stop = ctx.get_token();

  Credential cred = Credential::kNone;
  const bool owner = !view_ && OwnerNow(cred);
  if (view_) {
    r.SetValue(Caller{Role::kViewer, view_->Cameras(), Credential::kNone, view_, true});
  } else if (owner) {
    r.SetValue(Caller{Role::kOwner, {}, cred, nullptr, true});
  } else {
    r.SetValue(Caller{Role::kGuest, {}, Credential::kNone, nullptr, true});
  }
  if (auto session = session_.lock()) r.SetValue(session);

  const uint64_t limit = deps_.mux->Prepare(r);
  if (r.route.empty()) {
    httpserver::WriteError(w, 404, "not_found", kNoEndpoint);
    return w.Finish();
  }
  if (!view_ && !owner && !GuestStands()) {
    httpserver::WriteError(w, 403, "account_key_required", "sign the challenge with the account key");
    return w.Finish();
  }
  r.SetBody(body, body.size() > limit);
  deps_.mux->Serve(w, r);
  w.Finish();
}

void ApiChannel::Fail(const std::string& id, int status, std::string_view code, std::string_view message) {
  json::Json reply = {{"id", id},
                      {"status", status},
                      {"headers", {{"Content-Type", "application/json"}}},
                      {"body", {{"error", {{"code", code}, {"message", message}}}}},
                      {"seq", 0},
                      {"last", true}};
  SendJson(json::Dump(reply));
}

bool ApiChannel::SendJson(std::string message) { return Send(base::AsBytes(message), false); }

bool ApiChannel::SendFrame(std::vector<uint8_t> frame) { return Send(frame, true); }

bool ApiChannel::Send(std::span<const uint8_t> data, bool binary) {
  std::lock_guard lock(send_mu_);
  if (dead_) return false;
  const auto& lim = deps_.limits;
  const std::stop_token closed = closed_.get_token();
  const int64_t give_up = clock_.NowMs() + lim.queue_hold.count();
  while (link_->BufferedAmount() > lim.queued_max) {
    if (clock_.NowMs() >= give_up || closed.stop_requested()) {
      // A peer that reads nothing for this long would hold every reply of
      // the channel and their handlers: the channel goes instead.
      dead_ = true;
      log::Warn("api channel closed: its queue stayed full", {{"queued", link_->BufferedAmount()}});
      link_->Close();
      closed_.request_stop();
      return false;
    }
    clock_.SleepFor(lim.poll, closed);
  }
  if (auto session = session_.lock(); session && (binary || data.size() > kYieldingText)) {
    // Video that runs late keeps the path: a large message waits a little.
    const int64_t until = clock_.NowMs() + lim.video_yield.count();
    while (session->VideoDelay() > lim.video_late && clock_.NowMs() < until && !closed.stop_requested()) {
      clock_.SleepFor(lim.poll, closed);
    }
  }
  // A send that fails (the channel closing) drops the message, as the
  // close ends the reply anyway.
  if (binary) return link_->SendBinary(data);
  return link_->SendText(base::AsText(data));
}

}  // namespace tavrel::worker
