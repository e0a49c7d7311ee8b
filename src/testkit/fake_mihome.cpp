#include "testkit/fake_mihome.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "testkit/fake_cloud.h"

namespace tavrel::testkit {
namespace {

const std::vector<std::string> kRegions = {"cn", "de", "i2", "ru", "sg", "us"};
constexpr std::string_view kPrefix = "&&&START&&&";
constexpr std::string_view kSign = "fake-sign";
constexpr std::string_view kQs = "%3Fsid%3Dxiaomiio";

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}

std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }
std::string Unb64(std::string_view s) {
  auto b = base::Base64Decode(s);
  return b ? std::string(b->begin(), b->end()) : std::string("\x01invalid");
}

// RC4 with 1024 bytes of key stream dropped, as the cloud uses it.
std::string Rc4Drop(std::string_view key, std::string_view data) {
  unsigned char s[256];
  for (int k = 0; k < 256; ++k) s[k] = static_cast<unsigned char>(k);
  for (int k = 0, j = 0; k < 256; ++k) {
    j = (j + s[k] + static_cast<unsigned char>(key[k % key.size()])) & 255;
    std::swap(s[k], s[j]);
  }
  int i = 0, j = 0;
  auto next = [&] {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    return s[(s[i] + s[j]) & 255];
  };
  for (int k = 0; k < 1024; ++k) next();
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ next());
  return out;
}

std::string Signature(std::string_view path, std::string_view data, const std::string* rc4_hash,
                      std::string_view signed_nonce) {
  std::string text = "POST&" + std::string(path) + "&data=" + std::string(data);
  if (rc4_hash) text += "&rc4_hash__=" + *rc4_hash;
  text += "&" + B64(signed_nonce);
  return B64(Digest(EVP_sha1(), text));
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '+') {
      out += ' ';
    } else if (s[k] == '%' && k + 2 < s.size() && std::isxdigit(s[k + 1]) && std::isxdigit(s[k + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(k + 1, 2)), nullptr, 16));
      k += 2;
    } else {
      out += s[k];
    }
  }
  return out;
}

std::map<std::string, std::string> ParsePairs(std::string_view text, char sep = '&') {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find(sep);
    std::string_view part = text.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos) out.emplace(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

RawResponse Json(const json::Json& body) { return {200, {}, std::string(kPrefix) + json::Dump(body)}; }

}  // namespace

struct FakeMiHome::Impl {
  mutable std::mutex mu;
  std::string user = "user@example.com", password = "secret", user_id = "1001";
  std::string captcha_answer, code_captcha_answer, code;
  int code_flag = 0;
  bool rotate = false, refuse_tokens = false;
  std::string chain = "ok";
  std::string pass_token = "pt-" + base::HexEncode(base::AsBytes(Random(8)));
  std::string ssecurity = Random(16);
  std::string service_token = "st-" + base::HexEncode(base::AsBytes(Random(8)));
  std::set<std::string> icks;
  bool captcha_passed = false, code_captcha_passed = false;
  std::string identity_session;
  std::vector<std::string> secrets;
  std::vector<std::string> steps;

  std::vector<FakeMiDevice> devices;
  std::string paging = "normal";
  std::set<std::string> failed_regions;
  int unauthorized = 0;
  json::Json props = json::Json::array();
  std::set<std::string> nonces;
  std::vector<FakeMiCall> calls;
  int bad_calls = 0;

  json::Json spec_index = json::Json::array();
  std::map<std::string, json::Json> specs;
  bool fail_index = false;
  int spec_requests = 0;

  std::unique_ptr<FakeCloud> account;
  std::map<std::string, std::unique_ptr<FakeCloud>> api;
  std::unique_ptr<FakeCloud> spec;

  std::string AccountBase() const { return account->BaseUrl(); }

  RawResponse Captcha(const std::string& path) {
    const std::string ick = base::HexEncode(base::AsBytes(Random(6)));
    icks.insert(ick);
    steps.push_back("GET " + path);
    return {200, {{"Content-Type", "image/jpeg"}, {"Set-Cookie", "ick=" + ick + "; path=/"}}, "captcha-image"};
  }

  RawResponse Finish() {
    json::Json reply{{"code", 0}, {"ssecurity", B64("not-the-final-secret")}, {"location", AccountBase() + "/sts/one"}};
    if (chain != "no_tokens") reply["passToken"] = pass_token;
    return Json(reply);
  }

  // The chain: /sts/one sets passToken and userId, /sts/two the session
  // secret in Extension-Pragma, /sts/three the service token, cUserId and a
  // later passToken that must not win.
  RawResponse Chain(const std::string& path) {
    const std::string base = AccountBase();
    if (chain == "loop") return {302, {{"Location", "/sts/one"}}, ""};
    if (path == "/sts/one") {
      secrets.push_back(ssecurity);
      if (chain == "http") return {302, {{"Location", "http://127.0.0.1:1/sts/two"}}, ""};
      if (chain == "no_tokens") return {302, {{"Location", "/sts/three"}}, ""};
      return {302,
              {{"Location", "/sts/two"},
               {"Set-Cookie", "passToken=" + pass_token + "; path=/; secure"},
               {"Set-Cookie", "userId=" + user_id + "; path=/"}},
              ""};
    }
    if (path == "/sts/two") {
      const std::string pragma =
          chain == "bad_pragma" ? "{ssecurity" : json::Dump(json::Json{{"ssecurity", B64(ssecurity)}});
      return {302, {{"Location", base + "/sts/three"}, {"Extension-Pragma", pragma}}, ""};
    }
    if (path == "/sts/three") {
      if (chain == "no_tokens") return {200, {}, "ok"};
      return {200,
              {{"Set-Cookie", "serviceToken=" + service_token + "; path=/"},
               {"Set-Cookie", "cUserId=c" + user_id},
               {"Set-Cookie", "passToken=later-token-must-not-win"}},
              "ok"};
    }
    return {404, {}, ""};
  }

  RawResponse Account(const RawRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    const auto cookies = ParsePairs(r.Header("Cookie"), ';');
    const auto form = ParsePairs(r.body);
    std::lock_guard lock(mu);
    if (path.starts_with("/sts/")) return Chain(path);
    steps.push_back(r.method + " " + path);
    auto cookie = [&](const std::string& name) {
      auto it = cookies.find(name);
      return it == cookies.end() ? std::string() : it->second;
    };
    if (path == "/pass/serviceLogin") {
      if (query != "_json=true&sid=xiaomiio") return {400, {}, "bad query"};
      if (!cookie("passToken").empty()) {
        if (refuse_tokens || cookie("passToken") != pass_token || cookie("userId") != user_id)
          return Json({{"code", 70016}, {"desc", "login again"}, {"qs", kQs}, {"_sign", kSign}});
        if (rotate) pass_token = "pt-" + base::HexEncode(base::AsBytes(Random(8)));
        service_token = "st-" + base::HexEncode(base::AsBytes(Random(8)));
        secrets.push_back(pass_token);
        return Finish();
      }
      return Json({{"code", 70016},
                   {"qs", kQs},
                   {"_sign", kSign},
                   {"sid", "xiaomiio"},
                   {"callback", "https://sts.example/sts"}});
    }
    if (path == "/pass/serviceLoginAuth2") {
      auto field = [&](const std::string& k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
      };
      const std::string device = cookie("deviceId");
      const bool device_ok = device.size() == 16 && std::all_of(device.begin(), device.end(), ::isalnum);
      if (field("_sign") != kSign || field("qs") != kQs || field("sid") != "xiaomiio" || field("_json") != "true" ||
          field("callback") != "https://sts.example/sts" || !device_ok)
        return {400, {}, "bad form"};
      const std::string want = base::HexEncode(base::AsBytes(Digest(EVP_md5(), password)));
      std::string upper = want;
      for (char& c : upper) c = static_cast<char>(::toupper(c));
      if (!captcha_answer.empty() && !captcha_passed) {
        if (field("captCode") != captcha_answer || !icks.contains(cookie("ick")))
          return Json({{"code", 87001}, {"captchaURL", "/pass/getCode?icodeType=login"}});
        captcha_passed = true;
      }
      if (field("user") != user || field("hash") != upper)
        return Json({{"code", 70016},
                     {"desc", "wrong password"},
                     {"qs", kQs},
                     {"_sign", kSign},
                     {"passToken", "leak-me-not"},
                     {"location", ""}});
      secrets.push_back(pass_token);
      if (code_flag != 0)
        return Json({{"code", 0}, {"notificationUrl", AccountBase() + "/fe/service/identity/authStart?sid=x"}});
      return Finish();
    }
    if (path == "/pass/getCode") return Captcha(path);
    if (path == "/identity/list") {
      identity_session = base::HexEncode(base::AsBytes(Random(6)));
      return {200,
              {{"Set-Cookie", "identity_session=" + identity_session + "; path=/"}},
              std::string(kPrefix) + json::Dump(json::Json{{"code", 2}, {"flag", code_flag}})};
    }
    const std::string channel = code_flag == 8 ? "Email" : code_flag == 4 ? "Phone" : "";
    if (cookie("identity_session") != identity_session || identity_session.empty()) return {403, {}, "no session"};
    if (path == "/identity/auth/verify" + channel && r.method == "GET") {
      if (query != "_flag=" + std::to_string(code_flag) + "&_json=true") return {400, {}, "bad query"};
      return Json({{"code", 0},
                   {"maskedEmail", code_flag == 8 ? "u***@example.com" : ""},
                   {"maskedPhone", code_flag == 4 ? "+1******42" : ""}});
    }
    if (path == "/identity/auth/send" + channel + "Ticket") {
      if (!code_captcha_answer.empty() && !code_captcha_passed) {
        auto it = form.find("icode");
        if (it == form.end() || it->second != code_captcha_answer || !icks.contains(cookie("ick")))
          return Json({{"code", 87001}, {"captchaURL", "/pass/getCode?icodeType=antiSpam"}});
        code_captcha_passed = true;
      }
      return Json({{"code", 0}});
    }
    if (path == "/identity/auth/verify" + channel && r.method == "POST") {
      const auto q = ParsePairs(query);
      if (!q.contains("_flag" + std::to_string(code_flag)) &&
          query.find("_flag" + std::to_string(code_flag) + "&") != 0)
        return {400, {}, "bad query"};
      auto ticket = q.find("ticket");
      if (ticket == q.end() || ticket->second != code) return Json({{"code", 70014}, {"desc", "wrong code"}});
      return Json({{"code", 0}, {"location", AccountBase() + "/sts/one"}});
    }
    return {404, {}, ""};
  }

  std::string Seal(std::string_view signed_nonce, const json::Json& reply) {
    return B64(Rc4Drop(signed_nonce, json::Dump(reply)));
  }

  json::Json DevicePage(const std::string& region, const json::Json& params) {
    std::vector<const FakeMiDevice*> list;
    for (const auto& d : devices)
      if (d.region == region) list.push_back(&d);
    const size_t limit = params.value("limit", 200);
    const std::string start = params.value("start_did", "");
    size_t from = 0;
    if (paging == "normal" && !start.empty()) {
      for (size_t k = 0; k < list.size(); ++k)
        if (list[k]->did == start) from = k;
    }
    json::Json page = json::Json::array();
    for (size_t k = from; k < list.size() && k < from + limit; ++k) {
      const auto& d = *list[k];
      page.push_back({{"did", d.did},
                      {"name", d.name},
                      {"model", d.model},
                      {"mac", d.mac},
                      {"localip", d.localip},
                      {"isOnline", d.online},
                      {"extra", {{"fw_version", d.firmware}}}});
    }
    const bool more = paging != "normal" || from + limit < list.size();
    std::string next = more && paging == "normal" ? list[from + limit]->did : "";
    if (paging == "repeat") next = "same";
    if (paging == "endless") next = "d" + std::to_string(calls.size());
    return {{"list", page}, {"has_more", more}, {"next_start_did", next}};
  }

  const FakeMiDevice* Device(const std::string& did) const {
    for (const auto& d : devices)
      if (d.did == did) return &d;
    return nullptr;
  }

  // The result of one call, or nullopt with message for a cloud error.
  json::Json Answer(const std::string& region, const std::string& path, const json::Json& params, int& code,
                    std::string& message) {
    if (path == "/v2/home/device_list_page") {
      if (failed_regions.contains(region)) {
        code = -1;
        message = "region down";
        return nullptr;
      }
      return DevicePage(region, params);
    }
    const FakeMiDevice* d = params.is_object() && params.contains("did") ? Device(params.value("did", "")) : nullptr;
    if (path == "/v2/device/miss_get_vendor" && d) {
      if (d->vendor == 0) {
        code = -6;
        message = "no available vendor support";
        return nullptr;
      }
      return {{"vendor", {{"vendor", d->vendor}, {"vendor_params", {{"p2p_id", d->p2p_id}}}}},
              {"public_key", d->public_key},
              {"sign", d->sign}};
    }
    if (path == "/device/devicepass" && d) {
      if (d->devicepass_signed)
        return {{"p2p_id", d->p2p_id}, {"p2p_dev_public_key", d->public_key}, {"signForAppData", d->sign}};
      return {{"p2p_id", d->p2p_id}, {"password", d->password}};
    }
    if (path.starts_with("/home/rpc/")) return {{"id", 1}};
    if (path == "/miotspec/prop/get") return props;
    code = -2;
    message = "unknown call";
    return nullptr;
  }

  RawResponse Api(const std::string& region, const RawRequest& r) {
    const std::string path = r.target.substr(std::string_view("/app").size());
    const auto form = ParsePairs(r.body);
    const auto cookies = ParsePairs(r.Header("Cookie"), ';');
    std::lock_guard lock(mu);
    auto value = [&](const std::map<std::string, std::string>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    if (unauthorized > 0) {
      --unauthorized;
      return {401, {}, "unauthorized"};
    }
    const std::string nonce = Unb64(value(form, "_nonce"));
    const std::string signed_nonce = Digest(EVP_sha256(), ssecurity + nonce);
    const std::string enc_hash = value(form, "rc4_hash__");
    const bool cookie_ok = value(cookies, "serviceToken") == service_token && value(cookies, "userId") == user_id &&
                           value(cookies, "cUserId") == "c" + user_id;
    const bool sig_ok = value(form, "signature") == Signature(path, value(form, "data"), &enc_hash, signed_nonce);
    const std::string data = Rc4Drop(signed_nonce, Unb64(value(form, "data")));
    const std::string hash = Rc4Drop(signed_nonce, Unb64(enc_hash));
    const bool hash_ok = hash == Signature(path, data, nullptr, signed_nonce);
    if (!cookie_ok || !sig_ok || !hash_ok || nonce.size() != 12 || !nonces.insert(nonce).second || form.size() != 4) {
      ++bad_calls;
      return {401, {}, "bad signature"};
    }
    calls.push_back({region, path, data});
    json::Json params;
    try {
      params = json::Parse(data);
    } catch (const std::exception&) {
      params = nullptr;
    }
    int code = 0;
    std::string message = "ok";
    json::Json result = Answer(region, path, params, code, message);
    json::Json reply{{"code", code}, {"message", message}};
    if (code == 0) reply["result"] = result;
    return {200, {{"Content-Type", "text/plain"}}, Seal(signed_nonce, reply)};
  }

  RawResponse Spec(const RawRequest& r) {
    std::lock_guard lock(mu);
    ++spec_requests;
    if (r.target == "/miot-spec-v2/instances?status=released") {
      if (fail_index) return {503, {}, "down"};
      return {200, {}, json::Dump(json::Json{{"instances", spec_index}})};
    }
    constexpr std::string_view kInstance = "/miot-spec-v2/instance?type=";
    if (r.target.starts_with(kInstance)) {
      auto it = specs.find(Unescape(r.target.substr(kInstance.size())));
      if (it != specs.end()) return {200, {}, json::Dump(it->second)};
    }
    return {404, {}, "not found"};
  }
};

FakeMiHome::FakeMiHome(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->account = std::make_unique<FakeCloud>(&ca, [impl](const RawRequest& r) { return impl->Account(r); });
  for (const auto& region : kRegions)
    impl->api[region] =
        std::make_unique<FakeCloud>(&ca, [impl, region](const RawRequest& r) { return impl->Api(region, r); });
  impl->spec = std::make_unique<FakeCloud>(&ca, [impl](const RawRequest& r) { return impl->Spec(r); });
}

FakeMiHome::~FakeMiHome() {
  impl_->account.reset();
  impl_->api.clear();
  impl_->spec.reset();
}

std::string FakeMiHome::AccountBase() const { return impl_->account->BaseUrl(); }

std::map<std::string, std::string> FakeMiHome::ApiBases() const {
  std::map<std::string, std::string> out;
  for (const auto& [region, server] : impl_->api) out[region] = server->BaseUrl() + "/app";
  return out;
}

std::string FakeMiHome::SpecBase() const { return impl_->spec->BaseUrl() + "/miot-spec-v2"; }

void FakeMiHome::SetAccount(const std::string& user, const std::string& password, const std::string& user_id) {
  std::lock_guard lock(impl_->mu);
  impl_->user = user;
  impl_->password = password;
  impl_->user_id = user_id;
}

void FakeMiHome::RequireCaptcha(const std::string& answer) {
  std::lock_guard lock(impl_->mu);
  impl_->captcha_answer = answer;
  impl_->captcha_passed = false;
}

void FakeMiHome::RequireCode(int flag, const std::string& code) {
  std::lock_guard lock(impl_->mu);
  impl_->code_flag = flag;
  impl_->code = code;
}

void FakeMiHome::RequireCaptchaForCode(const std::string& answer) {
  std::lock_guard lock(impl_->mu);
  impl_->code_captcha_answer = answer;
  impl_->code_captcha_passed = false;
}

void FakeMiHome::RotateTokens(bool rotate) {
  std::lock_guard lock(impl_->mu);
  impl_->rotate = rotate;
}

void FakeMiHome::RefuseTokens(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_tokens = refuse;
}

void FakeMiHome::SetChain(const std::string& mode) {
  std::lock_guard lock(impl_->mu);
  impl_->chain = mode;
}

std::string FakeMiHome::PassToken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pass_token;
}

std::vector<std::string> FakeMiHome::Secrets() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out = impl_->secrets;
  out.push_back(impl_->pass_token);
  out.push_back(impl_->service_token);
  out.push_back(impl_->password);
  out.push_back(B64(impl_->ssecurity));
  return out;
}

void FakeMiHome::AddDevice(const FakeMiDevice& device) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.push_back(device);
}

void FakeMiHome::SetPaging(const std::string& mode) {
  std::lock_guard lock(impl_->mu);
  impl_->paging = mode;
}

void FakeMiHome::FailRegion(const std::string& region) {
  std::lock_guard lock(impl_->mu);
  impl_->failed_regions.insert(region);
}

void FakeMiHome::Unauthorized(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->unauthorized = n;
}

void FakeMiHome::SetProps(const json::Json& result) {
  std::lock_guard lock(impl_->mu);
  impl_->props = result;
}

void FakeMiHome::SetSpecIndex(const json::Json& instances) {
  std::lock_guard lock(impl_->mu);
  impl_->spec_index = instances;
}

void FakeMiHome::SetSpec(const std::string& type, const json::Json& spec) {
  std::lock_guard lock(impl_->mu);
  impl_->specs[type] = spec;
}

void FakeMiHome::FailSpecIndex(bool fail) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_index = fail;
}

int FakeMiHome::SpecRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spec_requests;
}

std::vector<FakeMiCall> FakeMiHome::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> FakeMiHome::AccountSteps() const {
  std::lock_guard lock(impl_->mu);
  return impl_->steps;
}

int FakeMiHome::BadCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bad_calls;
}

}  // namespace tavrel::testkit
