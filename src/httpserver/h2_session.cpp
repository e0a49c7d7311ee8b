#include "httpserver/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {
namespace {

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Fields of HTTP/1.1 connections that RFC 9113 8.2.2 forbids in HTTP/2.
bool ConnectionField(std::string_view name) {
  return EqualFold(name, "Keep-Alive") || EqualFold(name, "Upgrade") || EqualFold(name, "Proxy-Connection");
}

// The session's fixed settings: nghttp2 copies them at session creation.
struct Shared {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  nghttp2_option* woken = nullptr;  // after a rest: the client's preface came long ago
};

// A frame header (RFC 9113 4.1).
void AppendFrameHead(std::string& out, uint32_t length, uint8_t type, uint8_t flags, int32_t stream) {
  uint8_t head[9];
  base::Put24(head, length);
  head[3] = type;
  head[4] = flags;
  base::Put32(head + 5, uint32_t(stream));
  out.append(reinterpret_cast<const char*>(head), sizeof head);
}

void AppendU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  base::Put32(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

// The peer's settings a new session is told after a rest, as nghttp2 keeps
// them; the last two only once the peer sent them (their values are 0 or 1).
constexpr int32_t kPeerSettings[] = {
    NGHTTP2_SETTINGS_HEADER_TABLE_SIZE,      NGHTTP2_SETTINGS_ENABLE_PUSH,
    NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
    NGHTTP2_SETTINGS_MAX_FRAME_SIZE,         NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
    NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES,
};

}  // namespace

struct H2Session::Callbacks {
  static H2Session& Of(void* user) { return *static_cast<H2Session*>(user); }

  // Every frame header, before its payload: control frames cost a token,
  // so a flood of them ends the connection after a bounded amount of work.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Session& h = Of(user);
    if (h.replaying_) return 0;
    bool control = true;
    switch (hd->type) {
      case NGHTTP2_DATA: control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0; break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
      case NGHTTP2_GOAWAY:
      case NGHTTP2_RST_STREAM: control = false; break;  // bounded elsewhere
      default: break;
    }
    if (control && !h.control_.Take(h.now_ns_)) h.Calm();
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& h = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const int32_t id = frame->hd.stream_id;
    if (h.replaying_) return 0;  // the last stream before the rest, closed again at once
    if (h.draining_ || h.calmed_ || *h.live_ >= 2 * kMaxStreams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      if (!h.resets_.Take(h.now_ns_)) h.Calm();
      return 0;
    }
    // A request earns its client room for the control frames that go with
    // it (window updates, a priority), so only frames with no requests
    // behind them run the bucket dry.
    h.control_.Give(kControlPerStream);
    auto s = std::make_shared<H2Stream>();
    s->id = id;
    s->start_ns = h.now_ns_;
    s->live.count = h.live_;
    s->request->remote = h.options_.remote;
    s->request->client_key = h.options_.client_key;
    s->request->stop = s->stop.get_token();
    ++*h.live_;
    h.streams_.emplace(id, std::move(s));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Session& h = Of(user);
    H2Stream* s = h.Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    // RFC 9113 6.5.2's size: each field's name and value and 32.
    s->head_bytes += namelen + valuelen + 32;
    if (s->head_bytes > h.options_.max_header_bytes) s->head_too_large = true;
    if (s->head_too_large || s->head_done) return 0;  // trailers count, and are dropped
    const std::string_view n = View(name, namelen), v = View(value, valuelen);
    Request& r = *s->request;
    if (n.empty() || n[0] != ':') {
      r.headers.Add(n, v);
    } else if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      // Handlers read the host as HTTP/1.1 sends it.
      if (!r.headers.Has("Host")) r.headers.Add("host", v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& h = Of(user);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_WINDOW_UPDATE:
        if (id == 0 && h.owed_streams_ > 0 && h.SendWindow() > 0) {
          for (const auto& [sid, s] : h.streams_) {
            if (!std::exchange(s->owed, false)) continue;
            nghttp2_session_resume_data(session, sid);
          }
          h.owed_streams_ = 0;
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        // Work the client cancels counts, a stream already answered does
        // not (nghttp2 closes it after this call).
        if (h.Find(id) != nullptr && !h.resets_.Take(h.now_ns_)) h.Calm();
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: break;
      default: return 0;
    }
    H2Stream* s = h.Find(id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      s->head_done = true;
      if (s->head_too_large) {
        if (!h.resets_.Take(h.now_ns_)) h.Calm();
        h.Ready(*s);
        return 0;
      }
      h.Prepare(*s);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) h.Ready(*s);
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Session& h = Of(user);
    H2Stream* s = h.Find(id);
    if (s == nullptr || s->ready) return 0;  // past its limit: the handler answers already
    if (s->body.size() + len > s->limit) {
      h.TooLarge(*s);
      return 0;
    }
    // One body may always come in whole; others share the budget.
    if (h.held_ != s->body.size() && h.held_ + len > kBodyBudget) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->body.append(View(data, len));
    h.held_ += len;
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Session& h = Of(user);
    if (H2Stream* s = h.Find(id)) h.CloseStream(*s);
    return 0;
  }

  // Frames the body from the stream's queue; defers while it is empty.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    H2Stream& s = *static_cast<H2Stream*>(source->ptr);
    H2Session& h = Of(user);
    if (h.owed_window_ > 0 && s.out_taken < s.out.size()) {
      // nghttp2 thinks the window larger than the peer made it.
      const int64_t room = h.SendWindow();
      if (room <= 0) {
        if (!std::exchange(s.owed, true)) ++h.owed_streams_;
        return NGHTTP2_ERR_DEFERRED;
      }
      length = std::min<size_t>(length, size_t(room));
    }
    const size_t n = std::min(length, s.out.size() - s.out_taken);
    std::memcpy(buf, s.out.data() + s.out_taken, n);
    s.out_taken += n;
    s.framed += n;
    if (s.out_taken == s.out.size()) {
      s.out.clear();
      s.out_taken = 0;
    }
    size_t done = 0;
    for (; done < s.waiting.size() && s.waiting[done].first <= s.framed; ++done) s.waiting[done].second(true);
    s.waiting.erase(s.waiting.begin(), s.waiting.begin() + ptrdiff_t(done));
    if (s.out.empty() && s.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s.framed_end = true;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    h.FollowWaiting(s);
    return ssize_t(n);
  }

  static Shared Make() {
    Shared sh;
    nghttp2_session_callbacks_new(&sh.callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(sh.callbacks, OnBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(sh.callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(sh.callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(sh.callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(sh.callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(sh.callbacks, OnStreamClose);
    for (nghttp2_option** o : {&sh.option, &sh.woken}) {
      nghttp2_option_new(o);
      // Closed streams are forgotten at once: no priority tree is kept.
      nghttp2_option_set_no_closed_streams(*o, 1);
    }
    nghttp2_option_set_no_recv_client_magic(sh.woken, 1);
    return sh;
  }
};

void H2Session::Bucket::Give(uint32_t n) { tokens = std::min<double>(burst, tokens + n); }

bool H2Session::Bucket::Take(int64_t now_ns) {
  tokens = std::min<double>(burst, tokens + double(now_ns - at_ns) * per_second / 1e9);
  at_ns = now_ns;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

H2Session::H2Session(Options options, int64_t now_ns)
    : options_(std::move(options)),
      resets_{kResetBurst, kResetsPerSecond, kResetBurst, now_ns},
      control_{kControlBurst, kControlPerSecond, kControlBurst, now_ns},
      now_ns_(now_ns) {}

std::unique_ptr<H2Session> H2Session::New(Options options, int64_t now_ns) {
  std::unique_ptr<H2Session> h(new H2Session(std::move(options), now_ns));
  if (!h->Begin(false)) return nullptr;
  return h;
}

bool H2Session::Begin(bool woken) {
  static const Shared shared = Callbacks::Make();
  if (shared.callbacks == nullptr || shared.option == nullptr || shared.woken == nullptr ||
      nghttp2_session_server_new2(&session_, shared.callbacks, this, woken ? shared.woken : shared.option) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(options_.max_header_bytes)},
      // The protocol's default, said aloud: a stream brings 64 KiB before
      // its reader takes it, the body limit of the pairing routes.
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_INITIAL_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
      // No dynamic table for request fields: an idle connection keeps
      // none of its client's last fields (a browser's run to kilobytes),
      // and a rest loses none, at the cost of some bytes a request on the
      // home network. Said once: a new session after a rest goes on with
      // the peer's empty table, told nothing (the peer would not resize).
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
  };
  // Again after a rest, as the new session knows none (the peer takes
  // them as it took them before).
  const size_t count = woken ? std::size(settings) - 1 : std::size(settings);
  // Sent before the peer's are replayed: nghttp2 fixes our priority
  // scheme once it has the peer's.
  std::string ours;
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, count) != 0 ||
      (woken && (!Produce(ours, SIZE_MAX, now_ns_) || !Wake()))) {
    nghttp2_session_del(std::exchange(session_, nullptr));
    return false;
  }
  woken_out_ = std::move(ours);
  return true;
}

bool H2Session::Wake() {
  // What the peer said, as frames from it: its settings, the window it
  // gave the connection beyond the first, and its last stream, opened and
  // reset so the new session takes frames on older streams as closed.
  std::string frames;
  AppendFrameHead(frames, uint32_t(6 * rested_.settings.size()), NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
  for (const auto& [id, value] : rested_.settings) {
    const uint8_t b[2] = {uint8_t(id >> 8), uint8_t(id)};
    frames.append(reinterpret_cast<const char*>(b), 2);
    AppendU32(frames, value);
  }
  owed_window_ = std::max<int64_t>(0, int64_t(NGHTTP2_INITIAL_WINDOW_SIZE) - rested_.send_window);
  if (rested_.send_window > NGHTTP2_INITIAL_WINDOW_SIZE) {
    AppendFrameHead(frames, 4, NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, 0);
    AppendU32(frames, uint32_t(rested_.send_window - NGHTTP2_INITIAL_WINDOW_SIZE));
  }
  if (rested_.last_stream > 0) {
    // GET / over https from the static table (RFC 7541 Appendix A), and
    // an :authority not indexed, so no table changes.
    constexpr std::string_view kRequest = "\x82\x84\x87\x01\x01h";
    AppendFrameHead(frames, uint32_t(kRequest.size()), NGHTTP2_HEADERS,
                    NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, rested_.last_stream);
    frames += kRequest;
    AppendFrameHead(frames, 4, NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, rested_.last_stream);
    AppendU32(frames, NGHTTP2_CANCEL);
  }
  replaying_ = true;
  const ssize_t rc =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
  replaying_ = false;
  // All it answers is the acknowledgement of those settings, which the
  // peer must not see: it sent no SETTINGS frame.
  std::string answer;
  const bool replayed = rc == ssize_t(frames.size()) && Produce(answer, SIZE_MAX, now_ns_);
  std::string ack;
  AppendFrameHead(ack, 0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
  return replayed && answer == ack;
}

int64_t H2Session::SendWindow() const { return int64_t(nghttp2_session_get_remote_window_size(session_)) - owed_window_; }

void H2Session::FrameEdge::Take(std::string_view bytes) {
  while (!bytes.empty()) {
    if (skip > 0) {
      const size_t n = std::min(skip, bytes.size());
      skip -= n;
      bytes.remove_prefix(n);
      continue;
    }
    head[head_bytes++] = uint8_t(bytes.front());
    bytes.remove_prefix(1);
    if (head_bytes == sizeof head) {
      skip = base::Get24(head);
      head_bytes = 0;
    }
  }
}

H2Session::~H2Session() {
  Close();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

H2Stream* H2Session::Find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool H2Session::Receive(std::string_view bytes, int64_t now_ns) {
  now_ns_ = now_ns;
  if (bytes.empty()) return !calmed_;
  if (session_ == nullptr && !Begin(true)) return false;
  edge_.Take(bytes);
  const ssize_t rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rc < 0) {
    // A flood nghttp2 saw (acknowledgements the peer never reads, endless
    // CONTINUATION frames), a preface that is not HTTP/2's (RFC 9113 3.4),
    // or another fault it gave up on; protocol errors it answers itself,
    // with their codes.
    const bool flood = rc == NGHTTP2_ERR_FLOODED || rc == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return !calmed_;
}

bool H2Session::Produce(std::string& out, size_t max, int64_t now_ns) {
  now_ns_ = now_ns;
  if (session_ == nullptr) return true;
  if (!woken_out_.empty()) {
    out += woken_out_;
    std::string().swap(woken_out_);
  }
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  return true;
}

bool H2Session::Done() const {
  if (session_ == nullptr) return false;
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void H2Session::Prepare(H2Stream& s) {
  Request& r = *s.request;
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  s.limit = options_.prepare(r);
  uint64_t length = 0;
  const std::string_view declared = r.headers.Value("content-length");
  if (!declared.empty() &&
      std::from_chars(declared.data(), declared.data() + declared.size(), length).ec == std::errc() &&
      length > s.limit) {
    TooLarge(s);
  }
}

void H2Session::TooLarge(H2Stream& s) {
  held_ -= s.body.size();
  std::string().swap(s.body);
  s.request->SetBody("", true);
  Ready(s);
}

void H2Session::Ready(H2Stream& s) {
  if (s.ready) return;
  s.ready = true;
  if (!s.request->BodyTooLarge()) {
    held_ -= s.body.size();
    s.request->SetBody(std::move(s.body), false);
  }
  ready_.push_back(streams_.at(s.id));
}

std::shared_ptr<H2Stream> H2Session::TakeReady() {
  if (!HasReady()) return nullptr;
  auto s = std::move(ready_[ready_head_++]);
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  }
  return s;
}

void H2Session::CloseStream(H2Stream& s) {
  auto keep = streams_.at(s.id);
  s.closed = true;
  s.stop.request_stop();
  if (!s.ready) held_ -= s.body.size();
  std::string().swap(s.body);
  std::string().swap(s.out);
  auto waiting = std::move(s.waiting);
  for (auto& [mark, done] : waiting) done(false);
  if (s.ready) {
    auto from = ready_.begin() + ptrdiff_t(ready_head_);
    ready_.erase(std::remove(from, ready_.end(), keep), ready_.end());
  }
  if (s.owed) --owed_streams_;
  streams_.erase(s.id);
  // The last stream gives back the connection window its bodies took
  // (nghttp2 would wait for half of it), so the peer's count is whole and
  // the session may rest.
  if (streams_.empty() && session_ != nullptr) {
    if (const int32_t taken = nghttp2_session_get_effective_recv_data_length(session_); taken > 0) {
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, taken);
    }
  }
}

void H2Session::Calm() {
  if (std::exchange(calmed_, true)) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

bool H2Session::Submit(H2Stream& s, const H2Reply& reply) {
  // The fields in one buffer, names lowered as HTTP/2 wants them; reserved
  // whole, so the views into it stay put.
  size_t size = 0, count = 2;
  if (reply.headers != nullptr) {
    for (const auto& [name, value] : *reply.headers) {
      size += name.size() + value.size();
      ++count;
    }
  }
  std::string fields;
  fields.reserve(size + 64);  // and the status and the length
  std::vector<nghttp2_nv> nv;
  nv.reserve(count + 1);
  auto add = [&](std::string_view name, auto write_value) {
    const size_t at = fields.size();
    for (char c : name) fields += char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    write_value();
    auto* base = reinterpret_cast<uint8_t*>(fields.data());
    nv.push_back(
        {base + at, base + at + name.size(), name.size(), fields.size() - at - name.size(), NGHTTP2_NV_FLAG_NONE});
  };
  auto number = [&](uint64_t n) {
    char text[24];
    fields.append(text, size_t(std::to_chars(text, text + sizeof text, n).ptr - text));
  };
  add(":status", [&] { number(uint64_t(reply.status)); });
  if (reply.headers != nullptr) {
    for (const auto& [name, value] : *reply.headers) {
      if (!SendableField(name) || ConnectionField(name)) continue;
      add(name, [&, &value = value] { AppendFieldValue(fields, value); });
    }
  }
  if (reply.length) add("content-length", [&] { number(*reply.length); });
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = Callbacks::ReadBody;
  // nghttp2 copies the fields: the buffer goes with this call.
  return nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), reply.body ? &body : nullptr) == 0;
}

bool H2Session::Reply(H2Stream& s, H2Reply reply, int64_t now_ns) {
  if (s.closed) return false;
  now_ns_ = now_ns;
  if (reply.status != 0) {
    s.responded = true;
    s.framed_end = !reply.body;  // the head ends the stream
    if (!Submit(s, reply)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      reply.reset = true;
    }
  }
  s.queued += reply.bytes.size();
  if (s.out.empty()) {
    s.out = std::move(reply.bytes);
  } else {
    s.out += reply.bytes;
  }
  s.ended = s.ended || reply.end;
  if (reply.done) {
    if (s.framed >= s.queued) {
      reply.done(true);
    } else {
      s.waiting.emplace_back(s.queued, std::move(reply.done));
    }
  }
  if (reply.reset) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  } else if (s.responded) {
    nghttp2_session_resume_data(session_, s.id);  // fails harmlessly when not deferred
    // Bytes queued behind others that wait are no progress: the time runs
    // from the first.
    if (s.waiting_ns == INT64_MAX) FollowWaiting(s);
  }
  return true;
}

void H2Session::FollowWaiting(H2Stream& s) {
  if (!Waiting(s)) {
    s.waiting_ns = INT64_MAX;
    return;
  }
  s.waiting_ns = now_ns_;
  if (options_.stall_timeout_ns > 0) {
    stall_deadline_ns_ = std::min(stall_deadline_ns_, now_ns_ + options_.stall_timeout_ns);
  }
}

bool H2Session::ExpireStalled(int64_t now_ns) {
  now_ns_ = now_ns;
  stall_deadline_ns_ = INT64_MAX;
  if (options_.stall_timeout_ns <= 0) return true;
  std::vector<int32_t> stalled;
  for (const auto& [id, s] : streams_) {
    if (s->waiting_ns == INT64_MAX) continue;
    const int64_t at = s->waiting_ns + options_.stall_timeout_ns;
    if (at <= now_ns) {
      stalled.push_back(id);
      s->waiting_ns = INT64_MAX;  // its reset is on the way
    } else {
      stall_deadline_ns_ = std::min(stall_deadline_ns_, at);
    }
  }
  if (stalled.empty()) return true;
  // A connection window held shut holds every stream: the peer reads
  // nothing, and the connection goes.
  if (SendWindow() <= 0) {
    Calm();
    return false;
  }
  for (int32_t id : stalled) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  return true;
}

int64_t H2Session::ReadDeadlineNs() const {
  int64_t deadline = INT64_MAX;
  for (const auto& [id, s] : streams_) {
    if (s->ready) continue;
    deadline = std::min(deadline, s->start_ns + (s->head_done ? options_.read_timeout_ns : options_.head_timeout_ns));
  }
  return deadline;
}

bool H2Session::ExpireReading(int64_t now_ns) {
  now_ns_ = now_ns;
  bool ok = true;
  for (const auto& [id, s] : streams_) {
    if (s->ready) continue;
    if (!s->head_done && s->start_ns + options_.head_timeout_ns <= now_ns) ok = false;
    if (s->head_done && s->start_ns + options_.read_timeout_ns <= now_ns) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  return ok;
}

void H2Session::Drain() {
  if (std::exchange(draining_, true)) return;
  if (session_ == nullptr && !Begin(true)) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Session::End() {
  if (session_ == nullptr && !Begin(true)) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::StopAll() {
  for (const auto& [id, s] : streams_) s->stop.request_stop();
}

void H2Session::Close() {
  while (!streams_.empty()) CloseStream(*streams_.begin()->second);
  ready_.clear();
  ready_head_ = 0;
}

void H2Session::Rest() {
  if (!streams_.empty()) return;
  decltype(streams_)().swap(streams_);
  decltype(ready_)().swap(ready_);
  ready_head_ = 0;
  if (session_ == nullptr || draining_ || calmed_ || !edge_.Between() || nghttp2_session_want_write(session_) != 0 ||
      nghttp2_session_want_read(session_) == 0 ||
      // The peer has not taken our settings yet: its acknowledgement is
      // for this session.
      nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) != kMaxStreams ||
      nghttp2_session_get_effective_recv_data_length(session_) != 0) {
    return;
  }
  rested_.settings.clear();
  for (int32_t id : kPeerSettings) {
    const uint32_t value = nghttp2_session_get_remote_settings(session_, nghttp2_settings_id(id));
    if (id == NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL || id == NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES) {
      if (value > 1) continue;
    }
    rested_.settings.emplace_back(id, value);
  }
  rested_.send_window = int32_t(std::clamp<int64_t>(SendWindow(), INT32_MIN, INT32_MAX));
  rested_.last_stream = std::max(rested_.last_stream, nghttp2_session_get_last_proc_stream_id(session_));
  owed_window_ = 0;
  nghttp2_session_del(std::exchange(session_, nullptr));
}

}  // namespace tavrel::httpserver
