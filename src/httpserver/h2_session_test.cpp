// The HTTP/2 session against nghttp2's own client, in memory: resting
// between requests and waking as the same connection.
#include "httpserver/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/big_endian.h"

namespace tavrel::httpserver {
namespace {

// nghttp2's client, counting what each stream got.
struct Client {
  nghttp2_session* session = nullptr;
  std::map<int32_t, size_t> data;  // body bytes of each stream
  std::optional<uint32_t> goaway;  // the server's GOAWAY code
  bool failed = false;             // the client found the server at fault

  // settings: the client's; window: the connection's it gives.
  explicit Client(std::vector<nghttp2_settings_entry> settings = {}, int32_t window = NGHTTP2_INITIAL_WINDOW_SIZE) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t len, void* user) {
          static_cast<Client*>(user)->data[id] += len;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(user)->goaway = f->goaway.error_code;
      return 0;
    });
    nghttp2_session_client_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (window > NGHTTP2_INITIAL_WINDOW_SIZE) nghttp2_session_set_local_window_size(session, 0, 0, window);
  }
  ~Client() { nghttp2_session_del(session); }

  // A GET of /N, which the test's server answers with N bytes.
  int32_t Get(size_t n) {
    const std::string path = "/" + std::to_string(n);
    auto field = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv nv[] = {field(":method", "GET"), field(":scheme", "https"), field(":authority", "hub"),
                             field(":path", path)};
    return nghttp2_submit_request(session, nullptr, nv, std::size(nv), nullptr, nullptr);
  }
  std::string Take() {
    std::string out;
    const uint8_t* p = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &p)) > 0;) out.append(reinterpret_cast<const char*>(p), n);
    return out;
  }
  void Give(const std::string& bytes) {
    const ssize_t n = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (n != ssize_t(bytes.size())) failed = true;
  }
};

// A frame as a client would send it (RFC 9113 4.1).
std::string Frame(uint8_t type, uint8_t flags, int32_t stream, std::string payload) {
  uint8_t head[9];
  base::Put24(head, uint32_t(payload.size()));
  head[3] = type;
  head[4] = flags;
  base::Put32(head + 5, uint32_t(stream));
  return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
}
std::string U32(uint32_t v) {
  uint8_t b[4];
  base::Put32(b, v);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

class H2SessionTest : public ::testing::Test {
 protected:
  H2SessionTest() {
    H2Session::Options o;
    o.prepare = [](Request&) { return 1024; };
    server_ = H2Session::New(std::move(o), 0);
  }

  // The client's bytes to the server, each whole request answered with as
  // many bytes as its path says, and the server's frames to the client.
  // False once the server ended the connection.
  bool Round(Client& c) {
    open_ = server_->Receive(c.Take(), ++now_) && open_;
    while (auto s = server_->TakeReady()) {
      const size_t n = std::stoul(s->request->path.substr(1));
      server_->Reply(*s, H2Reply{.status = 200, .headers = &headers_, .bytes = std::string(n, 'x'), .end = true},
                     now_);
    }
    std::string out;
    open_ = server_->Produce(out, SIZE_MAX, now_) && open_;
    c.Give(out);
    return !out.empty();
  }
  // Rounds until neither side has more to say.
  void Exchange(Client& c) {
    for (int i = 0; i < 1000 && (Round(c) || nghttp2_session_want_write(c.session)); ++i) {
    }
  }

  Headers headers_;
  std::unique_ptr<H2Session> server_;
  int64_t now_ = 0;
  bool open_ = true;
};

TEST_F(H2SessionTest, WakesFromARestWithThePeersSettingsAndWindow) {
  // A client that gives each stream 1 MiB and the connection 1 GiB.
  Client c({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}, 1 << 30);
  c.Get(100);
  Exchange(c);
  server_->Rest();
  ASSERT_TRUE(server_->Asleep());
  // The whole MiB in one go: no window update was needed.
  const int32_t id = c.Get(1 << 20);
  Round(c);
  EXPECT_EQ(c.data[id], size_t(1 << 20));
  Exchange(c);
  EXPECT_FALSE(c.failed);
  EXPECT_FALSE(c.goaway);
  EXPECT_TRUE(open_);
}

TEST_F(H2SessionTest, AWindowThePeerStillOwedHoldsAfterTheRest) {
  // nghttp2's client gives the connection's window back once half is used:
  // 20,000 bytes in, it owes them still.
  Client c;
  c.Get(20'000);
  Exchange(c);
  server_->Rest();
  ASSERT_TRUE(server_->Asleep());
  const int32_t id = c.Get(65'535);
  Round(c);
  EXPECT_EQ(c.data[id], size_t(65'535 - 20'000));
  // The rest once the client gives the window back; more than it allows
  // would be a flow-control error to it.
  Exchange(c);
  EXPECT_EQ(c.data[id], size_t(65'535));
  EXPECT_FALSE(c.failed);
  EXPECT_FALSE(c.goaway);
}

TEST_F(H2SessionTest, StaysAwakeUntilThePeerTookItsSettingsAndBetweenFrames) {
  Client c;
  c.Get(10);
  open_ = server_->Receive(c.Take(), ++now_);
  while (auto s = server_->TakeReady()) server_->Reply(*s, H2Reply{.status = 200, .body = false, .end = true}, now_);
  std::string out;
  server_->Produce(out, SIZE_MAX, now_);
  server_->Rest();
  EXPECT_FALSE(server_->Asleep()) << "its SETTINGS are not acknowledged";
  c.Give(out);
  const std::string ack = c.Take();
  ASSERT_GE(ack.size(), 9u);
  server_->Receive(ack.substr(0, 5), ++now_);
  server_->Rest();
  EXPECT_FALSE(server_->Asleep()) << "half a frame came";
  server_->Receive(ack.substr(5), ++now_);
  server_->Rest();
  EXPECT_TRUE(server_->Asleep());
}

// Frames on a stream closed before the rest are taken as the session that
// did not rest takes them: a window update and a reset late, as RFC 9113
// 5.1 allows, then a new request that reuses the stream's number.
TEST_F(H2SessionTest, FramesOnStreamsClosedBeforeTheRestAreTakenAsBefore) {
  std::optional<uint32_t> codes[2];
  bool opens[2];
  for (bool rest : {false, true}) {
    SCOPED_TRACE(rest ? "rested" : "awake");
    H2Session::Options o;
    o.prepare = [](Request&) { return 1024; };
    server_ = H2Session::New(std::move(o), 0);
    open_ = true;
    Client c;
    const int32_t id = c.Get(10);
    Exchange(c);
    if (rest) {
      server_->Rest();
      ASSERT_TRUE(server_->Asleep());
    }
    EXPECT_TRUE(server_->Receive(Frame(NGHTTP2_WINDOW_UPDATE, 0, id, U32(100)) +
                                     Frame(NGHTTP2_RST_STREAM, 0, id, U32(NGHTTP2_CANCEL)),
                                 ++now_));
    std::string out;
    EXPECT_TRUE(server_->Produce(out, SIZE_MAX, now_));
    c.Give(out);
    EXPECT_FALSE(c.goaway);
    // GET / again on the closed stream, its block opening with the table
    // size the server asked for (0).
    opens[rest] = server_->Receive(Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id,
                                         std::string("\x20\x82\x84\x87\x01\x01h", 7)),
                                   ++now_);
    out.clear();
    server_->Produce(out, SIZE_MAX, now_);
    c.Give(out);
    codes[rest] = c.goaway;
  }
  EXPECT_EQ(codes[1], codes[0]);
  EXPECT_EQ(opens[1], opens[0]);
}

}  // namespace
}  // namespace tavrel::httpserver
