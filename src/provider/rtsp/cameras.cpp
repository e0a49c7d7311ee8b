#include "provider/rtsp/cameras.h"

#include <openssl/sha.h>

#include <boost/url.hpp>
#include <charconv>
#include <chrono>
#include <future>

#include "base/ids.h"
#include "base/json.h"
#include "base/names.h"
#include "provider/rtsp/brands.h"
#include "provider/errors.h"
#include "provider/rtsp/onvif.h"
#include "provider/rtsp/probe.h"
#include "provider/rtsp/text.h"
#include "store/cameras.h"
#include "store/store.h"

namespace tavrel::provider::rtsp {

struct Cameras::Record {
  store::ManualCamera row;
  std::string url, sd_url, username, password;
};

namespace {

constexpr size_t kMaxUrl = 1024, kMaxCredential = 256;
constexpr std::chrono::seconds kOnvifResolveTime{10};

struct ParsedUrl {
  std::string url;  // without user info
  bool has_userinfo = false;
  std::string user, password;
  bool has_password = false;
};

ParsedUrl ParseUrl(std::string_view text, std::string_view field) {
  if (text.size() > kMaxUrl) throw Invalid(std::string(field) + " is at most 1024 characters");
  auto bad = [&] { return Invalid(std::string(field) + " must be an rtsp://, rtsps:// or onvif:// URL with a host"); };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->has_fragment() || parsed->encoded_host().empty()) throw bad();
  boost::urls::url u = *parsed;
  const std::string scheme = Lower(u.scheme());
  if (scheme != "rtsp" && scheme != "rtsps" && scheme != "onvif") throw bad();
  u.set_scheme(scheme);
  ParsedUrl p;
  if (u.has_userinfo()) {
    p.has_userinfo = true;
    p.user = u.user();
    p.has_password = u.has_password();
    p.password = u.password();
    u.remove_userinfo();
  }
  p.url = std::string(u.buffer());
  return p;
}

std::string NewCameraId() { return "rtsp:" + base::HexEncode(base::RandomBytes(6)); }

// "p0".."p5" to the profile index.
std::optional<int> ProfileOf(std::string_view quality) {
  if (quality.size() != 2 || quality[0] != 'p' || quality[1] < '0' || quality[1] > '5') return std::nullopt;
  return quality[1] - '0';
}

int SubtypeOf(const boost::urls::url_view& u) {
  auto it = u.params().find("subtype");
  if (it == u.params().end()) return 0;
  int v = 0;
  const std::string s = (*it).value;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string RecordJson(const std::string& url, const std::string& sd, const std::string& user, const std::string& pw) {
  json::Json j = {{"url", url}};
  if (!sd.empty()) j["sd_url"] = sd;
  if (!user.empty()) j["username"] = user;
  if (!pw.empty()) j["password"] = pw;
  return json::Dump(j);
}

// The device service of an onvif:// URL, its credentials and profile index.
struct OnvifTarget {
  std::string device_url, user, password;
  int subtype = 0;
};

OnvifTarget OnvifTargetOf(const std::string& onvif_url) {
  auto u = boost::urls::parse_uri(onvif_url);
  if (!u) throw Error("onvif: bad URL");
  OnvifTarget t;
  t.user = u->user();
  t.password = u->password();
  t.subtype = SubtypeOf(*u);
  t.device_url = "http://" + std::string(u->encoded_host_and_port()) + (u->has_port() ? "" : ":80") +
                 "/onvif/device_service";
  return t;
}

std::string ResolveOnvif(const std::string& onvif_url) {
  const OnvifTarget t = OnvifTargetOf(onvif_url);
  const Deadline d = Deadline::In(kOnvifResolveTime);
  const std::string media = OnvifMediaUrl(d, t.device_url, t.user, t.password);
  const auto tokens = OnvifProfileTokens(d, media, t.user, t.password);
  if (t.subtype < 0 || static_cast<size_t>(t.subtype) >= tokens.size())
    throw Error("onvif: no profile " + std::to_string(t.subtype));
  const std::string uri = OnvifStreamUri(d, media, t.user, t.password, tokens[t.subtype]);
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) throw Error("onvif: bad stream URI");
  boost::urls::url out = *parsed;
  if (!out.has_userinfo() && (!t.user.empty() || !t.password.empty())) {
    out.set_user(t.user);
    out.set_password(t.password);
  }
  return std::string(out.buffer());
}

int CountOnvifProfiles(const std::string& onvif_url) {
  const OnvifTarget t = OnvifTargetOf(onvif_url);
  const Deadline d = Deadline::In(kOnvifResolveTime);
  return static_cast<int>(OnvifProfileTokens(d, OnvifMediaUrl(d, t.device_url, t.user, t.password), t.user,
                                             t.password)
                              .size());
}

// The URL with the record's credentials as user info.
std::string WithUserInfo(const std::string& url, const std::string& user, const std::string& password) {
  boost::urls::url u(url);
  if (!user.empty() || !password.empty()) {
    u.set_user(user);
    u.set_password(password);
  }
  return std::string(u.buffer());
}

Camera CameraOf(const store::ManualCamera& row, std::string ip) {
  Camera c;
  c.did = row.did;
  c.name = row.name;
  c.model = row.model;
  c.ip = std::move(ip);
  return c;
}

}  // namespace

bool ValidName(std::string_view name) {
  return !name.empty() && base::ValidUtf8(name) && base::CountCodePoints(name) <= 64 &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::pair<std::string, uint16_t> UrlHostPort(const std::string& url) {
  boost::urls::url_view u(url);
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_address() : std::string(u.host());
  const std::string scheme = Lower(u.scheme());
  uint16_t port = scheme == "onvif" ? 80 : scheme == "rtsps" ? 322 : 554;
  if (u.has_port()) port = u.port_number();
  return {host, port};
}

Cameras::Cameras(CamerasOptions options)
    : opts_(std::move(options)), sealer_([store = opts_.store] { return store->ProvidersKey(); }) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!opts_.probe) opts_.probe = [](const std::string& ip, uint16_t port) {
    return TcpReachable(ip, port, std::chrono::seconds(2));
  };
  if (!opts_.resolve) opts_.resolve = ResolveOnvif;
  if (!opts_.profiles) opts_.profiles = CountOnvifProfiles;
}

Cameras::Record Cameras::Load(std::string_view id) {
  Record r;
  r.row = store::GetManualCamera(*opts_.store, id);
  if (r.row.provider != kProviderId) throw Error(store::kErrNotFound);
  const json::Json j = json::Parse(sealer_.Open(id, r.row.connection));
  if (!j.is_object()) throw Error(kErrConnectionDamaged);
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  r.url = text("url"), r.sd_url = text("sd_url"), r.username = text("username"), r.password = text("password");
  return r;
}

std::string Cameras::SealRecord(const std::string& id, const Record& r) {
  return sealer_.Seal(id, RecordJson(r.url, r.sd_url, r.username, r.password));
}

void Cameras::CheckLiteral(const std::string& url) {
  auto [host, port] = UrlHostPort(url);
  if (NormalIp(host)) CheckTarget(opts_.policy, host, port);  // names are checked at each dial
}

Cameras::Record Cameras::Prepare(const Connection& c, std::optional<std::string> password, const Record& stored) {
  Record r;
  r.url = stored.url;
  r.password = stored.password;
  ParsedUrl main;
  if (!c.url.empty()) {
    main = ParseUrl(c.url, "url");
    r.url = main.url;
  }
  if (r.url.empty()) throw Invalid("url is required");
  if (!c.sd_url.empty()) r.sd_url = ParseUrl(c.sd_url, "sd_url").url;
  r.username = c.username.empty() && main.has_userinfo ? main.user : c.username;
  if (password) {
    r.password = *password;
  } else if (main.has_password) {
    r.password = main.password;
  }
  if (r.username.size() > kMaxCredential || r.password.size() > kMaxCredential)
    throw Invalid("username and password are at most 256 characters");
  CheckLiteral(r.url);
  if (!r.sd_url.empty()) CheckLiteral(r.sd_url);
  return r;
}

Camera Cameras::Add(const Connection& c) {
  if (!ValidName(c.name)) throw Invalid("name is required, at most 64 characters");
  if (!c.model.empty() && !ValidName(c.model)) throw Invalid("model is at most 64 characters");
  if (!c.brand.empty() && !BrandByID(c.brand)) throw Invalid("brand is not one of GET /v1/camera-brands");
  Record r = Prepare(c, c.password.empty() ? std::nullopt : std::optional(c.password), Record{});
  r.row.did = NewCameraId();
  r.row.provider = std::string(kProviderId);
  r.row.name = c.name;
  r.row.model = !c.model.empty() ? c.model : r.url.starts_with("onvif:") ? "onvif" : "rtsp";
  r.row.brand = c.brand;
  r.row.created_ms = opts_.clock->NowMs();
  r.row.connection = SealRecord(r.row.did, r);
  store::PutManualCamera(*opts_.store, r.row);
  return CameraOf(r.row, UrlHostPort(r.url).first);
}

Camera Cameras::Update(std::string_view id, const Connection& c, std::optional<std::string> password) {
  Record stored = Load(id);
  if (!c.name.empty() && !ValidName(c.name)) throw Invalid("name is at most 64 characters");
  if (!c.model.empty() && !ValidName(c.model)) throw Invalid("model is at most 64 characters");
  if (!c.brand.empty() && !BrandByID(c.brand)) throw Invalid("brand is not one of GET /v1/camera-brands");
  Record r = Prepare(c, std::move(password), stored);
  r.row = stored.row;
  if (!c.name.empty()) r.row.name = c.name;
  if (!c.model.empty()) r.row.model = c.model;
  if (!c.brand.empty()) r.row.brand = c.brand;
  r.row.connection = SealRecord(r.row.did, r);
  store::PutManualCamera(*opts_.store, r.row);
  return CameraOf(r.row, UrlHostPort(r.url).first);
}

void Cameras::Remove(std::string_view id) {
  const store::ManualCamera row = store::GetManualCamera(*opts_.store, id);
  if (row.provider != kProviderId) throw Error(store::kErrNotFound);
  store::DeleteManualCamera(*opts_.store, id, opts_.clock->NowMs());
}

Connection Cameras::Get(std::string_view id) {
  const Record r = Load(id);
  return Connection{r.row.name, r.row.model, r.row.brand, r.url, r.sd_url, r.username, "", !r.password.empty()};
}

std::vector<Camera> Cameras::List() {
  const auto rows = store::ManualCameras(*opts_.store, kProviderId);
  std::vector<Camera> out(rows.size());
  std::vector<std::future<void>> probes;
  for (size_t i = 0; i < rows.size(); ++i) {
    out[i] = CameraOf(rows[i], "");
    std::string url;
    try {
      const json::Json j = json::Parse(sealer_.Open(rows[i].did, rows[i].connection));
      url = j.at("url").get<std::string>();
      boost::urls::url_view check(url);  // throws when the stored URL does not parse
    } catch (const std::exception&) {
      continue;  // a damaged record: listed, offline, without address
    }
    auto [host, port] = UrlHostPort(url);
    out[i].ip = host;
    probes.push_back(std::async(std::launch::async, [this, &out, i, host = host, port = port] {
      try {
        out[i].online = opts_.probe(CheckTarget(opts_.policy, host, port), port);
      } catch (const std::exception&) {
        out[i].online = false;
      }
    }));
  }
  for (auto& p : probes) p.get();
  return out;
}

std::string Cameras::CheckedUrl(const std::string& url, const Record& r) {
  boost::urls::url u(url);
  auto [host, port] = UrlHostPort(url);
  u.set_host_address(CheckTarget(opts_.policy, host, port));
  return WithUserInfo(std::string(u.buffer()), r.username, r.password);
}

std::vector<std::string> Cameras::StreamLevels(std::string_view id) {
  const Record r = Load(id);
  std::vector<std::string> levels = {"main"};
  if (!r.sd_url.empty()) levels.push_back("sub");
  auto parsed = boost::urls::parse_uri(r.url);
  if (!parsed || Lower(parsed->scheme()) != "onvif") return levels;
  const std::string url = CheckedUrl(r.url, r);
  int n = 0;
  try {
    n = opts_.profiles(url);
  } catch (const std::exception&) {
    return levels;
  }
  const int own = SubtypeOf(*parsed);
  for (int i = 0; i < std::min(n, 6); ++i)
    if (i != own) levels.push_back("p" + std::to_string(i));
  return levels;
}

std::string Cameras::StreamFingerprint(std::string_view id, const std::string& model) {
  Record r;
  try {
    r = Load(id);
  } catch (const std::exception&) {
    return model;
  }
  const std::string data = r.url + std::string(1, '\0') + r.sd_url;
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), md);
  return model + "|" + base::HexEncode({md, 6});
}

DialTarget Cameras::Target(std::string_view id, std::string_view quality) {
  Record r;
  try {
    r = Load(id);
  } catch (const std::exception& e) {
    throw Wrap("rtsp: camera " + std::string(id), e);
  }
  std::string url = r.url;
  std::optional<int> profile;
  bool sd_default = false;
  if (quality == "sub") {
    if (r.sd_url.empty()) throw Error("rtsp: camera " + std::string(id) + " has no SD URL");
    url = r.sd_url;
  } else if (quality == "sd") {
    if (!r.sd_url.empty()) {
      url = r.sd_url;
    } else {
      profile = 1;
      sd_default = true;
    }
  } else if (auto p = ProfileOf(quality)) {
    if (!r.url.starts_with("onvif:"))
      throw Error("rtsp: camera " + std::string(id) + " is not an ONVIF device: no profile " + std::to_string(*p));
    profile = p;
  }
  std::string checked = CheckedUrl(url, r);
  boost::urls::url u(checked);
  if (Lower(u.scheme()) != "onvif") return DialTarget{checked};
  if (profile && !(sd_default && u.params().contains("subtype"))) u.params().set("subtype", std::to_string(*profile));
  std::string rtsp_url;
  try {
    rtsp_url = opts_.resolve(std::string(u.buffer()));
  } catch (const std::exception& e) {
    throw Wrap("rtsp: onvif", e);
  }
  auto parsed = boost::urls::parse_uri(rtsp_url);
  if (!parsed) throw Error("rtsp: onvif: bad stream URI");
  boost::urls::url out = *parsed;
  auto [host, port] = UrlHostPort(std::string(out.buffer()));
  out.set_host_address(CheckTarget(opts_.policy, host, port));
  return DialTarget{std::string(out.buffer())};
}

}  // namespace tavrel::provider::rtsp
