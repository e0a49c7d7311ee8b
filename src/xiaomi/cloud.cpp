#include "xiaomi/cloud.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/request.h"
#include "xiaomi/login_reply.h"
#include "xiaomi/sign.h"

namespace tavrel::xiaomi {
namespace {

// What the account service's notification address points at, and where the
// identity list it stands for lives.
constexpr std::string_view kAuthStartPath = "/fe/service/identity/authStart";
constexpr std::string_view kIdentityListPath = "/identity/list";

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void Wipe(base::Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

std::string Md5Upper(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) != 1) throw Error("xiaomi: md5 failed");
  std::string hex = base::Upper(base::HexEncode({digest, n}));
  OPENSSL_cleanse(digest, sizeof digest);
  return hex;
}

// 16 characters of the 62 digits and letters, drawn without bias.
std::string DeviceId() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (out.size() < 16) {
    uint8_t b[32];
    if (RAND_bytes(b, sizeof b) != 1) throw Error("xiaomi: no random bytes");
    for (uint8_t x : b)
      if (x < 248 && out.size() < 16) out += kAlphabet[x % 62];
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(key) + "=" + base::QueryEscape(value);
  }
  return out;
}

base::Bytes DecodeSecurity(const std::string& text) {
  auto bytes = base::Base64Decode(text);
  if (!bytes || bytes->empty()) throw Error("xiaomi: the account service sent a malformed session secret");
  return *bytes;
}

// The next address of a redirect: absolute https, or a path on the same
// origin. Anything else (http, another scheme, a relative path) is refused.
std::string NextHop(const std::string& from, const std::string& location) {
  if (location.starts_with("https://")) return location;
  if (location.starts_with("/") && !location.starts_with("//")) {
    const auto host_end = from.find('/', std::string_view("https://").size());
    return from.substr(0, host_end) + location;
  }
  throw Error("xiaomi: sign-in redirect to an address that is not https");
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Cloud messages are shown to the owner; a long one is cut.
constexpr size_t kMaxMessage = 200;

}  // namespace

LoginError::LoginError(base::Bytes captcha, std::string verify_phone, std::string verify_email)
    : Error("", "xiaomi.LoginError"),
      captcha_(std::move(captcha)),
      verify_phone_(std::move(verify_phone)),
      verify_email_(std::move(verify_email)) {}

Cloud::Cloud(AccountOptions options) : options_(std::move(options)) {
  while (options_.account_base.ends_with('/')) options_.account_base.pop_back();
}

Cloud::~Cloud() {
  EndAuth();
  Wipe(ssecurity_);
  Wipe(pass_token_);
  Wipe(cookies_);
}

void Cloud::EndAuth() {
  for (auto& [key, value] : auth_) Wipe(value);
  auth_.clear();
}

std::string Cloud::Auth(const std::string& key) const {
  auto it = auth_.find(key);
  return it == auth_.end() ? "" : it->second;
}

httpclient::Reply Cloud::Send(const std::string& method, const std::string& url, const std::string& cookie,
                              const std::map<std::string, std::string>* form, size_t max_reply) const {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.operation = "xiaomi: " + method;
  r.timeout = options_.timeout;
  r.max_reply = max_reply;
  r.ca_file = options_.ca_file;
  if (!cookie.empty()) r.headers.push_back("Cookie: " + cookie);
  if (form) {
    r.body = FormEncode(*form);
    r.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  return httpclient::Send(r);
}

json::Json Cloud::Step(const std::string& method, const std::string& url, const std::string& cookie,
                       const std::map<std::string, std::string>* form) const {
  httpclient::Reply reply = Send(method, url, cookie, form, kMaxReply);
  if (reply.capped) throw Error("xiaomi: the account service's reply is too large");
  return ReadLoginResponse(reply.body);
}

void Cloud::Login(const std::string& user, const std::string& password) {
  EndAuth();
  auth_["username"] = user;
  auth_["password"] = password;
  PasswordStep();
}

void Cloud::PasswordStep() {
  const json::Json page =
      Step("GET", options_.account_base + "/pass/serviceLogin?_json=true&sid=" + base::QueryEscape(options_.sid), "",
           nullptr);
  std::map<std::string, std::string> form{{"_json", "true"},
                                          {"hash", Md5Upper(Auth("password"))},
                                          {"sid", TextField(page, "sid")},
                                          {"callback", TextField(page, "callback")},
                                          {"_sign", TextField(page, "_sign")},
                                          {"qs", TextField(page, "qs")},
                                          {"user", Auth("username")}};
  std::string cookie = "deviceId=" + DeviceId();
  if (const std::string code = Auth("captcha_code"); !code.empty()) {
    form["captCode"] = code;
    cookie += "; ick=" + Auth("ick");
  }
  const json::Json reply = Step("POST", options_.account_base + "/pass/serviceLoginAuth2", cookie, &form);
  Wipe(form["hash"]);

  std::string user = Auth("username"), password = Auth("password");
  EndAuth();
  auth_["username"] = std::move(user);
  auth_["password"] = std::move(password);

  if (const std::string captcha = TextField(reply, "captchaURL"); !captcha.empty()) return Captcha(captcha);
  if (const std::string notification = TextField(reply, "notificationUrl"); !notification.empty()) {
    // From here on only codes are sent: the password is no longer needed.
    Wipe(auth_["password"]);
    auth_.erase("password");
    return AuthStart(notification);
  }
  if (const std::string location = TextField(reply, "location"); !location.empty()) {
    EndAuth();
    ssecurity_ = DecodeSecurity(TextField(reply, "ssecurity"));
    pass_token_ = TextField(reply, "passToken");
    return FinishAuth(location);
  }
  throw Error(RefusedText(reply));
}

void Cloud::Captcha(const std::string& url) {
  if (!url.starts_with("/")) throw Error("xiaomi: the account service named a captcha outside itself");
  httpclient::Reply reply = Send("GET", options_.account_base + url, "", nullptr, kMaxReply);
  if (reply.status != 200 || reply.capped) throw Error("xiaomi: captcha: " + reply.status_line);
  auth_["ick"] = SetCookie(reply, "ick").value_or("");
  base::Bytes image(reply.body.begin(), reply.body.end());
  throw LoginError(std::move(image), "", "");
}

void Cloud::LoginWithCaptcha(const std::string& text) {
  if (Auth("ick").empty()) throw Error(kErrWrongLoginStep);
  auth_["captcha_code"] = text;
  if (auth_.contains("flag")) return SendTicket();
  if (Auth("password").empty()) throw Error(kErrWrongLoginStep);
  PasswordStep();
}

void Cloud::AuthStart(const std::string& notification_url) {
  std::string url = notification_url;
  if (const auto at = url.find(kAuthStartPath); at != std::string::npos)
    url.replace(at, kAuthStartPath.size(), kIdentityListPath);
  if (!url.starts_with("https://")) throw Error("xiaomi: the account service named an address that is not https");
  httpclient::Reply reply = Send("GET", url, "", nullptr, kMaxReply);
  if (reply.capped) throw Error("xiaomi: the account service's reply is too large");
  const json::Json list = ReadLoginResponse(reply.body);
  auth_["flag"] = std::to_string(IntField(list, "flag"));
  auth_["identity_session"] = SetCookie(reply, "identity_session").value_or("");
  SendTicket();
}

std::string Cloud::Channel() const {
  const std::string flag = Auth("flag");
  return flag == "8" ? "Email" : flag == "4" ? "Phone" : "";
}

void Cloud::SendTicket() {
  std::string cookie = "identity_session=" + Auth("identity_session");
  const json::Json verify = Step("GET",
                                 options_.account_base + "/identity/auth/verify" + Channel() +
                                     "?_flag=" + base::QueryEscape(Auth("flag")) + "&_json=true",
                                 cookie, nullptr);
  const std::string code = Auth("captcha_code");
  if (!code.empty()) cookie += "; ick=" + Auth("ick");
  const std::map<std::string, std::string> form{{"_json", "true"}, {"icode", code}, {"retry", "0"}};
  const json::Json sent =
      Step("POST", options_.account_base + "/identity/auth/send" + Channel() + "Ticket", cookie, &form);
  if (const std::string captcha = TextField(sent, "captchaURL"); !captcha.empty()) return Captcha(captcha);
  if (IntField(sent, "code") != 0) throw Error(RefusedText(sent));
  throw LoginError({}, TextField(verify, "maskedPhone"), TextField(verify, "maskedEmail"));
}

void Cloud::LoginWithVerify(const std::string& code) {
  if (!auth_.contains("flag")) throw Error(kErrWrongLoginStep);
  // The service takes "_flag<n>" here, without "=", unlike the code request.
  const std::string url = options_.account_base + "/identity/auth/verify" + Channel() + "?_flag" +
                          base::QueryEscape(Auth("flag")) + "&ticket=" + base::QueryEscape(code) +
                          "&trust=false&_json=true";
  const json::Json reply = Step("POST", url, "identity_session=" + Auth("identity_session"), nullptr);
  const std::string location = TextField(reply, "location");
  if (location.empty()) throw Error(RefusedText(reply));
  EndAuth();
  FinishAuth(location);
}

void Cloud::LoginWithToken(const std::string& user_id, const std::string& pass_token) {
  EndAuth();
  user_id_ = user_id;
  const json::Json reply =
      Step("GET", options_.account_base + "/pass/serviceLogin?_json=true&sid=" + base::QueryEscape(options_.sid),
           "userId=" + user_id + "; passToken=" + pass_token, nullptr);
  const std::string location = TextField(reply, "location");
  if (location.empty()) throw Error(RefusedText(reply));
  ssecurity_ = DecodeSecurity(TextField(reply, "ssecurity"));
  pass_token_ = TextField(reply, "passToken");
  FinishAuth(location);
}

void Cloud::FinishAuth(const std::string& location) {
  if (!location.starts_with("https://")) throw Error("xiaomi: sign-in redirect to an address that is not https");
  std::vector<httpclient::Reply> hops;
  std::string url = location;
  for (;;) {
    hops.push_back(Send("GET", url, "", nullptr, kMaxReply));
    const httpclient::Reply& hop = hops.back();
    const auto next = hop.Headers("Location");
    if (!IsRedirect(hop.status) || next.empty()) break;
    if (int(hops.size()) > kMaxRedirects) throw Error("xiaomi: too many sign-in redirects");
    url = NextHop(url, next.front());
  }
  // Walking back from the final answer, an earlier hop's value wins.
  std::string c_user_id, service_token;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (auto v = SetCookie(*hop, "userId")) user_id_ = *v;
    if (auto v = SetCookie(*hop, "cUserId")) c_user_id = *v;
    if (auto v = SetCookie(*hop, "passToken")) pass_token_ = *v;
    if (auto v = SetCookie(*hop, "serviceToken")) service_token = *v;
    for (const auto& pragma : hop->Headers("Extension-Pragma"))
      if (auto security = PragmaSecurity(pragma)) ssecurity_ = DecodeSecurity(*security);
  }
  cookies_ = "userId=" + user_id_ + "; cUserId=" + c_user_id + "; serviceToken=" + service_token;
  Wipe(service_token);
  for (auto& hop : hops) Wipe(hop.body);
}

std::string Cloud::Request(const std::string& api_base, const std::string& path, const std::string& data,
                           std::stop_token stop) const {
  if (!signed_in()) throw Error("xiaomi: not signed in");
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const base::Bytes nonce = GenNonce(now_ms);
  const auto form = SignForm(path, data, ssecurity_, nonce);

  httpclient::Request r;
  r.method = "POST";
  r.url = api_base + path;
  r.operation = "xiaomi: POST " + path;
  r.timeout = options_.timeout;
  r.max_reply = kMaxReply;
  r.ca_file = options_.ca_file;
  r.stop = stop;
  r.headers = {"Cookie: " + cookies_, "Content-Type: application/x-www-form-urlencoded"};
  r.body = FormEncode(form);
  httpclient::Reply reply = httpclient::Send(r);
  Wipe(r.headers.front());
  if (reply.status != 200) throw StatusError(reply.status, reply.status_line);
  if (reply.capped) throw Error("xiaomi: the cloud's reply is too large");
  return DecodeCloudReply(reply.body, GenSignedNonce(ssecurity_, nonce));
}

std::string DecodeCloudReply(std::string_view body, std::span<const uint8_t> signed_nonce) {
  const auto sealed = base::Base64Decode(base::Trim(body));
  if (!sealed) throw Error("xiaomi: the cloud's reply is not base64");
  const base::Bytes plain = Crypt(signed_nonce, *sealed);
  const json::Json doc = json::Parse(base::AsText(plain));
  if (!doc.is_object()) throw json::DecodeError("xiaomi: the cloud's reply is not a JSON object");
  auto code = doc.find("code");
  if (code == doc.end() || !code->is_number_integer()) throw json::DecodeError("xiaomi: the cloud's reply has no code");
  if (code->get<int64_t>() != 0) {
    std::string message = TextField(doc, "message");
    if (message.size() > kMaxMessage) message.resize(kMaxMessage);
    throw Error("xiaomi: " + message);
  }
  auto result = doc.find("result");
  return result == doc.end() ? "null" : result->dump();
}

}  // namespace tavrel::xiaomi
