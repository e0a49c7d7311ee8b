// The provider list and account sign-in: listing providers and accounts,
// signing in with the challenge steps a provider may ask for, signing out.
#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpclient/request.h"
#include "httpserver/reply.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "worker/cameras/cameras.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr size_t kMaxCode = 64;

void NoAccountProvider(ResponseWriter& w) {
  httpserver::WriteError(w, 404, "not_found", "no such provider with accounts");
}

json::Json ChallengeJson(const provider::Challenge& c) {
  json::Json j = {{"kind", c.kind()}};
  if (!c.target().empty()) j["target"] = c.target();
  if (!c.captcha().empty()) j["captcha"] = base::Base64UrlEncode(c.captcha());
  return j;
}

}  // namespace

void Cameras::HandleProviders(ResponseWriter& w, Request&) {
  std::vector<store::Camera> rows;
  try {
    rows = store::Cameras(store_);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "providers", e);
    return;
  }
  json::Json items = json::Json::array();
  for (provider::Provider* p : provs_) {
    const provider::Info info = p->GetInfo();
    const auto cameras = std::count_if(rows.begin(), rows.end(),
                                       [&](const store::Camera& c) { return camid::Split(c.did).first == info.id; });
    std::string status = "ready";
    if (info.kind == "account") status = p->Ready() ? "signed_in" : "signed_out";
    items.push_back({{"id", info.id},
                     {"name", info.name},
                     {"kind", info.kind},
                     {"status", status},
                     {"cameras", cameras},
                     {"capabilities", info.capabilities}});
  }
  httpserver::WriteJson(w, 200, {{"items", items}});
}

json::Json Cameras::AccountJson(provider::Provider& p) {
  const provider::Account a = p.GetAccount();
  const provider::Info info = p.GetInfo();
  json::Json j = {{"provider", info.id}, {"signed_in", a.signed_in}, {"logged_in", a.signed_in}, {"user_id", a.user_id}};
  if (a.details.is_object()) {
    for (const auto& [key, value] : a.details.items()) j[key] = value;
  }
  if (Has(p, "regions")) {
    std::set<std::string> regions;
    for (const auto& row : store::Cameras(store_)) {
      if (camid::Split(row.did).first == info.id) regions.insert(row.region);
    }
    j["regions"] = std::vector<std::string>(regions.begin(), regions.end());
  }
  return j;
}

void Cameras::HandleAccounts(ResponseWriter& w, Request&) {
  json::Json items = json::Json::array();
  try {
    for (provider::Provider* p : provs_) {
      if (p->GetInfo().kind == "account") items.push_back(AccountJson(*p));
    }
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "accounts", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"items", items}});
}

provider::Provider* Cameras::AccountProvider(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("provider");
  for (provider::Provider* p : provs_) {
    const provider::Info info = p->GetInfo();
    if (info.id == id && info.kind == "account") return p;
  }
  NoAccountProvider(w);
  return nullptr;
}

void Cameras::HandleAccount(ResponseWriter& w, Request& r) {
  provider::Provider* p = AccountProvider(w, r);
  if (p == nullptr) return;
  try {
    httpserver::WriteJson(w, 200, AccountJson(*p));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "accounts", e);
  }
}

void Cameras::HandleMiStatus(ResponseWriter& w, Request&) {
  try {
    httpserver::WriteJson(w, 200, AccountJson(*mih_));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "accounts", e);
  }
}

bool Cameras::LimitLogin(ResponseWriter& w) {
  const auto wait = login_bucket_.Take(clock_.NowMs());
  if (wait.count() == 0) return true;
  const int64_t seconds = std::max<int64_t>(1, wait.count() / 1000);
  httpserver::WriteError(w, 429, "rate_limited", "too many login attempts", {{"retry_after", seconds}});
  return false;
}

void Cameras::AccountLogin(ResponseWriter& w, Request& r, provider::Provider& p, bool mi_alias) {
  std::string username, password;
  std::optional<std::string> region;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader rd(body);
        username = rd.Optional<std::string>("username").value_or("");
        password = rd.Optional<std::string>("password").value_or("");
        if (auto v = rd.Raw("region")) region = json::AsString(*v, "region");
        rd.Finish();
      })) {
    return;
  }
  provider::Credentials creds{{"username", username}, {"password", password}};
  if (region) creds["region"] = *region;
  try {
    p.Validate(creds);
  } catch (const std::exception&) {
    // Refused before the limiter: a mistyped form costs no attempt.
    SignInResult(w, p, std::current_exception(), false, mi_alias);
    return;
  }
  if (!LimitLogin(w)) return;
  std::exception_ptr error;
  try {
    p.SignIn(creds);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  SignInResult(w, p, error, false, mi_alias);
}

void Cameras::AccountChallenge(ResponseWriter& w, Request& r, provider::Provider& p, bool mi_alias) {
  std::string kind, code;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader rd(body);
        kind = rd.Optional<std::string>("kind").value_or("");
        code = rd.Optional<std::string>("code").value_or("");
        rd.Finish();
      })) {
    return;
  }
  if ((kind != "captcha" && kind != "email" && kind != "phone") || code.empty() || code.size() > kMaxCode) {
    httpserver::WriteError(w, 422, "invalid_request", "kind must be captcha, email or phone, and code is required");
    return;
  }
  if (!LimitLogin(w)) return;
  std::exception_ptr error;
  try {
    p.Answer(kind, code);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  SignInResult(w, p, error, true, mi_alias);
}

void Cameras::SignInResult(ResponseWriter& w, provider::Provider& p, std::exception_ptr error, bool answer,
                           bool mi_alias) {
  const provider::Info info = p.GetInfo();
  if (!error) {
    log::Info("signed in", {{"provider", info.id}});
    opts_.refresh_later();
    httpserver::WriteJson(w, 200, {{"user_id", p.GetAccount().user_id}});
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const provider::Challenge& c) {
    httpserver::WriteJson(w, 202, {{"challenge", ChallengeJson(c)}});
  } catch (const provider::Invalid& e) {
    httpserver::WriteError(w, 422, "invalid_request", e.message());
  } catch (const std::exception& e) {
    if (IsSentinel(e, provider::kErrNoAccount)) {
      NoAccountProvider(w);
    } else if (IsSentinel(e, provider::kErrNoPendingChallenge)) {
      httpserver::WriteError(w, 409, "no_challenge", "no login is waiting for this kind of answer");
    } else if (IsSentinel(e, provider::kErrCodeNotAccepted)) {
      httpserver::WriteError(w, 401, "wrong_code", info.name + " did not accept the code");
    } else if (IsSentinel(e, provider::kErrAccountOrPassword)) {
      httpserver::WriteError(w, 401, "wrong_credentials", info.name + " did not accept the account or password");
    } else {
      const std::string code = mi_alias ? "xiaomi_error" : "provider_error";
      log::Warn("sign-in failed", {{"provider", info.id},
                                   {"code", code},
                                   {"network", dynamic_cast<const httpclient::TransportError*>(&e) != nullptr},
                                   {"answer", answer}});
      httpserver::WriteError(w, 502, code, info.name + " sign-in failed", {{"provider", info.id}});
    }
  }
}

void Cameras::AccountLogout(ResponseWriter& w, provider::Provider& p) {
  try {
    SignOut(p);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "accounts", e);
    return;
  }
  log::Info("signed out", {{"provider", p.GetInfo().id}});
  w.WriteHeader(204);
}

void Cameras::HandleAccountLogin(ResponseWriter& w, Request& r) {
  if (provider::Provider* p = AccountProvider(w, r)) AccountLogin(w, r, *p, false);
}
void Cameras::HandleAccountChallenge(ResponseWriter& w, Request& r) {
  if (provider::Provider* p = AccountProvider(w, r)) AccountChallenge(w, r, *p, false);
}
void Cameras::HandleAccountLogout(ResponseWriter& w, Request& r) {
  if (provider::Provider* p = AccountProvider(w, r)) AccountLogout(w, *p);
}
void Cameras::HandleMiLogin(ResponseWriter& w, Request& r) { AccountLogin(w, r, *mih_, true); }
void Cameras::HandleMiChallenge(ResponseWriter& w, Request& r) { AccountChallenge(w, r, *mih_, true); }
void Cameras::HandleMiLogout(ResponseWriter& w, Request&) { AccountLogout(w, *mih_); }

}  // namespace tavrel::worker
