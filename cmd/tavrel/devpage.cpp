#include "devpage.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "httpserver/listener.h"
#include "httpserver/server.h"
#include "live/errors.h"
#include "live/stream.h"
#include "mihome.h"

namespace tavrel::cmd {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr uint64_t kMaxBody = 1 << 20;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tavrel dev</title>
<style>body{font:14px sans-serif;margin:1em}video{width:100%;max-width:960px;background:#000}
button{margin:2px}form{margin:.5em 0}.hidden{display:none}</style></head>
<body><h1>tavrel dev</h1><p id="status">loading…</p>
<form id="login" class="hidden"><input id="user" placeholder="Mi account"> <input id="pass" type="password"
placeholder="password"> <button>Sign in</button></form>
<form id="challenge" class="hidden"><img id="captcha"> <span id="prompt"></span> <input id="code">
<button>Send</button></form>
<div id="cams"></div><video id="video" autoplay playsinline muted controls></video>
<script>
const token = new URLSearchParams(location.search).get('token') || '';
const $ = id => document.getElementById(id);
let kind = '', pc = null;
function api(path, opts = {}) {
  opts.headers = Object.assign({'Authorization': 'Bearer ' + token}, opts.headers || {});
  return fetch(path, opts);
}
async function fail(r) {
  const t = await r.text();
  try { $('status').textContent = JSON.parse(t).error; } catch (e) { $('status').textContent = t; }
}
async function cameras() {
  const r = await api('api/cameras');
  if (r.status === 401) { $('login').classList.remove('hidden'); $('status').textContent = 'sign in'; return; }
  if (!r.ok) return fail(r);
  $('login').classList.add('hidden'); $('challenge').classList.add('hidden');
  const list = await r.json();
  $('cams').textContent = ''; $('status').textContent = list.length + ' cameras';
  for (const c of list) {
    const b = document.createElement('button');
    b.textContent = c.name + ' (' + c.model + ', ' + (c.ip || 'no ip') + ', ' + c.region + (c.online ? '' : ', offline') + ')';
    b.onclick = () => watch(c.did);
    $('cams').appendChild(b);
  }
}
async function step(r) {
  if (r.status === 200) return cameras();
  if (r.status !== 202) return fail(r);
  const j = await r.json(); kind = j.challenge;
  $('challenge').classList.remove('hidden');
  if (j.captcha) { $('captcha').src = 'data:image/jpeg;base64,' + j.captcha; $('prompt').textContent = 'text on the image:'; }
  else { $('captcha').removeAttribute('src'); $('prompt').textContent = 'code sent to ' + j.challenge + ' ' + j.target + ':'; }
}
$('login').onsubmit = e => { e.preventDefault();
  api('api/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({username: $('user').value, password: $('pass').value})}).then(step); };
$('challenge').onsubmit = e => { e.preventDefault();
  api('api/login/challenge', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({kind: kind, code: $('code').value})}).then(step); };
async function watch(did) {
  if (pc) pc.close();
  pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'}); pc.addTransceiver('audio', {direction: 'recvonly'});
  pc.ontrack = e => { $('video').srcObject = e.streams[0] || new MediaStream([e.track]); };
  await pc.setLocalDescription(await pc.createOffer());
  await Promise.race([new Promise(ok => { pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && ok(); }),
                      new Promise(ok => setTimeout(ok, 1000))]);
  const r = await api('api/webrtc?did=' + encodeURIComponent(did), {method: 'POST',
    headers: {'Content-Type': 'application/sdp'}, body: pc.localDescription.sdp});
  if (r.status !== 201) return fail(r);
  await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
}
cameras();
</script></body></html>
)HTML";

void WriteJson(ResponseWriter& w, int status, const json::Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(value.dump() + "\n");
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

// The error reply, its status by the error's identity.
void WriteFailure(ResponseWriter& w, const std::exception& e) {
  int status = 502;
  if (IsSentinel(e, live::kErrNotLoggedIn)) status = 401;
  if (IsSentinel(e, provider::kErrNoPendingChallenge)) status = 409;
  if (IsSentinel(e, live::kErrCodecsNotMatched)) status = 415;
  WriteJson(w, status, {{"error", e.what()}});
}

// The body in the media type, or false after answering.
bool ReadBody(ResponseWriter& w, const Request& r, std::string_view type, std::string& body) {
  std::string_view ct = r.headers.Value("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
  if (ct != type) {
    WriteText(w, 415, "Content-Type must be " + std::string(type));
    return false;
  }
  try {
    body = r.Body();
  } catch (const std::exception& e) {
    WriteText(w, 400, e.what());
    return false;
  }
  return true;
}

}  // namespace

struct DevPage::Impl final : httpserver::Handler {
  ExchangeFn exchange;
  std::string token;
  uint16_t port = 0;
  std::unique_ptr<provider::Provider> mi;

  std::mutex mu;  // guards cameras and streams
  std::map<std::string, provider::Camera> cameras;
  std::map<std::string, std::shared_ptr<live::Stream>> streams;

  std::shared_ptr<httpserver::Server> server;
  std::thread serving;

  uint64_t Prepare(Request&) const override { return kMaxBody; }

  // Only a page opened as this machine's own address: a foreign name that
  // resolves to 127.0.0.1 is a rebinding attack.
  bool HostAllowed(const Request& r) const {
    const std::string_view host = r.headers.Value("Host");
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }

  bool TokenGiven(const Request& r) const {
    std::string given;
    if (auto q = r.QueryValue("token")) given = *q;
    const std::string_view auth = r.headers.Value("Authorization");
    if (auth.starts_with("Bearer ")) given = auth.substr(7);
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  void Serve(ResponseWriter& w, Request& r) const override { const_cast<Impl*>(this)->Route(w, r); }

  void Route(ResponseWriter& w, Request& r) {
    if (!HostAllowed(r)) {
      WriteText(w, 403, "this page answers only as 127.0.0.1 or localhost");
      return;
    }
    if (!TokenGiven(r)) {
      WriteText(w, 401, "the token printed by \"tavrel serve -dev\" is required");
      return;
    }
    const std::string key = r.method + " " + r.path;
    if (key == "GET /") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(kPage);
    } else if (key == "GET /api/cameras") {
      Cameras(w, r);
    } else if (key == "POST /api/login") {
      Login(w, r);
    } else if (key == "POST /api/login/challenge") {
      Challenge(w, r);
    } else if (key == "POST /api/webrtc") {
      WebRtc(w, r);
    } else {
      WriteText(w, 404, "404 page not found");
    }
  }

  void Cameras(ResponseWriter& w, Request& r) {
    const std::string region = r.QueryValue("region").value_or("");
    std::vector<provider::Camera> list;
    try {
      list = mi->Cameras().first;
    } catch (const std::exception& e) {
      WriteFailure(w, e);
      return;
    }
    if (!region.empty()) std::erase_if(list, [&](const provider::Camera& c) { return c.region != region; });
    json::Json out = json::Json::array();
    {
      std::lock_guard lock(mu);
      cameras.clear();
      for (const auto& c : list) {
        cameras[c.did] = c;
        out.push_back(provider::ToJson(c));
      }
    }
    WriteJson(w, 200, out);
  }

  void LoginResult(ResponseWriter& w, std::exception_ptr error) {
    if (!error) {
      // The provider saved the session (sealed) as the sign-in completed.
      WriteJson(w, 200, {{"ok", true}});
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const provider::Challenge& c) {
      json::Json captcha = nullptr;
      if (!c.captcha().empty()) captcha = base::Base64Encode(c.captcha());
      WriteJson(w, 202, {{"challenge", c.kind()}, {"target", c.target()}, {"captcha", captcha}});
    } catch (const std::exception& e) {
      WriteFailure(w, e);
    }
  }

  static std::exception_ptr Try(const std::function<void()>& f) {
    try {
      f();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  void Login(ResponseWriter& w, Request& r) {
    std::string body, user, pass;
    if (!ReadBody(w, r, "application/json", body)) return;
    try {
      json::Json j = json::Parse(body);
      user = j.value("username", "");
      pass = j.value("password", "");
    } catch (const std::exception&) {
    }
    if (user.empty() || pass.empty()) {
      WriteText(w, 400, "username and password required");
      return;
    }
    LoginResult(w, Try([&] { mi->SignIn({{"username", user}, {"password", pass}}); }));
  }

  void Challenge(ResponseWriter& w, Request& r) {
    std::string body, kind, code;
    if (!ReadBody(w, r, "application/json", body)) return;
    bool has_code = false;
    try {
      json::Json j = json::Parse(body);
      kind = j.value("kind", "");
      has_code = j.contains("code") && j["code"].is_string();
      if (has_code) code = j["code"].get<std::string>();
    } catch (const std::exception&) {
    }
    if (!has_code) {
      WriteText(w, 400, "code required");
      return;
    }
    LoginResult(w, Try([&] { mi->Answer(kind == "captcha" ? "captcha" : kind, code); }));
  }

  void WebRtc(ResponseWriter& w, Request& r) {
    std::string offer;
    if (!ReadBody(w, r, "application/sdp", offer)) return;
    const std::string did = r.QueryValue("did").value_or("");
    std::string quality = r.QueryValue("quality").value_or("");
    int channel = 0;
    try {
      channel = std::stoi(r.QueryValue("channel").value_or("0"));
    } catch (const std::exception&) {
      channel = 0;
    }
    if (quality.empty()) quality = "hd";
    std::shared_ptr<live::Stream> stream;
    {
      std::lock_guard lock(mu);
      auto cam = cameras.find(did);
      if (cam == cameras.end()) {
        WriteText(w, 404, "unknown camera, list cameras first");
        return;
      }
      const std::string key = did + "|" + cam->second.ip + "|" + quality + "|" + std::to_string(channel);
      auto& s = streams[key];
      if (!s) {
        provider::StreamOptions so;
        so.quality = quality;
        so.channel = channel;
        s = mi->Stream(cam->second, so);
      }
      stream = s;
    }
    std::string answer;
    try {
      answer = exchange(stream, offer);
    } catch (const std::exception& e) {
      log::Warn("webrtc", {{"did", did}, {"err", e.what()}});
      WriteFailure(w, e);
      return;
    }
    w.Header().Set("Content-Type", "application/sdp");
    w.WriteHeader(201);
    w.Write(answer);
  }
};

DevPage::DevPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevPage::~DevPage() {
  impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
  std::lock_guard lock(impl_->mu);
  for (auto& [key, s] : impl_->streams) s->Close();
}

uint16_t DevPage::port() const { return impl_->port; }
const std::string& DevPage::token() const { return impl_->token; }

std::unique_ptr<DevPage> DevPage::Start(uint16_t port, const std::filesystem::path& data,
                                        const std::filesystem::path& session, ExchangeFn exchange) {
  auto impl = std::make_unique<Impl>();
  impl->exchange = std::move(exchange);
  impl->token = base::HexEncode(base::RandomBytes(16));
  try {
    impl->mi = RestoreMiHome(data, session);
  } catch (const std::exception&) {
    // The page asks for a sign-in.
    impl->mi = NewMiHome(data, session);
  }
  httpserver::Listener ln = httpserver::Listen("127.0.0.1:" + std::to_string(port), false);
  const std::string address = ln.Address();
  impl->port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  Impl* raw = impl.get();
  // The handler lives as long as the page; the server only borrows it.
  impl->server = std::make_shared<httpserver::Server>(
      std::shared_ptr<const httpserver::Handler>(std::shared_ptr<void>(), raw), httpserver::ServerOptions{});
  impl->serving = std::thread([server = impl->server, l = std::make_shared<httpserver::Listener>(std::move(ln))] {
    try {
      server->Serve(std::move(*l));
    } catch (const std::exception& e) {
      log::Warn("dev page stopped", {{"kind", KindOf(e)}});
    }
  });
  log::Warn("DEV MODE: test page is on, for this machine only", {{"http", "http://" + address}});
  return std::unique_ptr<DevPage>(new DevPage(std::move(impl)));
}

}  // namespace tavrel::cmd
