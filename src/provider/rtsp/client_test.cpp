// The RTSP client against a scripted server on loopback: what it sends, and
// that broken or hostile replies end in a clear error, never a hang.
#include "provider/rtsp/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>

#include "base/encoding.h"
#include "provider/rtsp/probe.h"
#include "provider/rtsp/producer.h"
#include "testkit/error_text.h"

namespace tavrel::provider::rtsp {
namespace {

// Accepts one connection and answers each request (read up to its empty
// line) with the next scripted reply; "" closes the connection, "-" stays
// silent, and a reply after "~" is sent one byte every 200 ms (a camera that
// trickles). Records the requests.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    if (conn_ >= 0) close(conn_);
  }
  std::string Url(const std::string& userinfo = "") const {
    return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/cam";
  }
  std::vector<std::string> requests;  // read after the call that made them returned
  std::atomic<int> received{0};

 private:
  void Serve() {
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    std::string buf;
    for (const std::string& reply : replies_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        const ssize_t n = read(conn_, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      requests.push_back(buf.substr(0, end + 4));
      ++received;
      buf.erase(0, end + 4);
      if (reply.empty()) return;
      if (reply == "-") continue;
      if (reply.front() == '~') {
        for (size_t i = 1; i < reply.size(); ++i) {
          if (send(conn_, reply.data() + i, 1, MSG_NOSIGNAL) != 1) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        continue;
      }
      if (write(conn_, reply.data(), reply.size()) < 0) return;
    }
    char tmp[256];
    while (read(conn_, tmp, sizeof tmp) > 0) {
    }
  }

  std::vector<std::string> replies_;
  int listen_ = -1;
  std::atomic<int> conn_{-1};  // set by the serving thread, read by the destructor
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string Md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return base::HexEncode({out, len});
}

const std::string kSdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

std::string Reply(int cseq, const std::string& status, const std::string& headers = "", const std::string& body = "") {
  return "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

TEST(Client, AnswersDigestOnlyAfterTheChallenge) {
  ScriptedServer server({Reply(1, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                                      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\"\r\n"),
                         Reply(2, "200 OK", "Content-Base: rtsp://127.0.0.1/cam/\r\n", kSdp)});
  Client c(server.Url("user:p%40ss@"));
  c.Connect();
  const auto& medias = c.Describe();
  ASSERT_EQ(medias.size(), 1u);
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0].find("Authorization"), std::string::npos);
  EXPECT_NE(server.requests[0].find("User-Agent: Tavrelon\r\n"), std::string::npos);
  EXPECT_EQ(server.requests[0].find("p@ss"), std::string::npos);
  EXPECT_TRUE(server.requests[0].starts_with("DESCRIBE " + server.Url() + " RTSP/1.0\r\n")) << server.requests[0];
  const std::string want = Md5(Md5("user:cam:p@ss") + ":n0:" + Md5("DESCRIBE:" + server.Url()));
  EXPECT_NE(server.requests[1].find("Authorization: Digest username=\"user\""), std::string::npos);
  EXPECT_NE(server.requests[1].find("response=\"" + want + "\""), std::string::npos) << server.requests[1];
}

TEST(Client, BrokenRepliesEndInErrors) {
  struct Case {
    std::vector<std::string> replies;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n\r\n"}, "rtsp: bad reply"},
      {{"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n"}, "body too large"},
      {{"RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: " + std::string(20000, 'a')}, "header too large"},
      {{Reply(1, "200 OK", "", "garbage")}, "rtsp: bad SDP"},
      {{Reply(1, "401 Unauthorized")}, "401"},
      {{Reply(1, "404 Not \x01" "Found")}, "rtsp: DESCRIBE: 404 Not Found"},
      {{""}, "rtsp: DESCRIBE"},  // connection closed
      {{"-"}, "timeout"},        // silent server
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.replies);
    ClientOptions o;
    o.timeout = std::chrono::milliseconds(500);  // only the silent server waits for it
    Client client(server.Url(), o);
    client.Connect();
    const std::string err = testkit::ErrorText([&] { client.Describe(); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
}

TEST(Client, RefusesBadUrlsAndHostileControls) {
  for (const char* bad : {"http://h/x", "rtsp://", "rtsp:///x", "rtsp://h:99999999/x", "rtsp://h/a b"})
    EXPECT_THROW(Client(bad, {}), Error) << bad;
  // A control URL that would add a header line to our requests.
  ScriptedServer server({Reply(1, "200 OK", "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:x\rInjected: 1\r\n"), ""});
  Client c(server.Url());
  c.Connect();
  ASSERT_EQ(c.Describe().size(), 1u);
  EXPECT_NE(testkit::ErrorText([&] { c.Play({0}, nullptr); }).find("bad control URL"), std::string::npos);
}

size_t Threads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A camera at an address is dialled without a look-up, so its client holds
// no resolver thread (a hub would hold one per camera stream); a name is
// looked up, on such a thread.
TEST(Client, AnAddressIsDialledWithoutAResolverThread) {
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "localhost" : "127.0.0.1");
    ScriptedServer server({Reply(1, "200 OK", "Public: DESCRIBE\r\n")});
    std::string url = server.Url();
    if (by_name) url.replace(url.find("127.0.0.1"), 9, "localhost");
    const size_t before = Threads();
    Client c(url);
    c.Connect();
    EXPECT_EQ(Threads(), before + (by_name ? 1 : 0));
    c.Stop();
  }
}

TEST(Client, StopEndsAWaitingCall) {
  ScriptedServer server({"-"});
  Client c(server.Url());
  c.Connect();
  std::thread stopper([&] {
    while (server.received == 0) std::this_thread::yield();
    c.Stop();
  });
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { c.Describe(); }, &s);
  stopper.join();
  EXPECT_EQ(s, &kErrStopped);
  EXPECT_NO_THROW(c.Run());  // a stopped client's Run returns at once
}

// A camera that sends its DESCRIBE reply a byte at a time never lets a
// per-read time-out fire: the total bounds end the wait, with the probe's
// deadline, its stop, the DESCRIBE wait and a dial's limit each.
TEST(Client, TricklingRepliesEndAtTheTotalBound) {
  using std::chrono::steady_clock;
  const std::string trickle = "~" + Reply(1, "200 OK", "Content-Type: application/sdp\r\n", kSdp);
  {
    ScriptedServer server({trickle});
    const auto start = steady_clock::now();
    const std::string err = testkit::ErrorText([&] { DescribeStream(Deadline::In(std::chrono::seconds(1)), server.Url()); });
    EXPECT_EQ(err, "rtsp: describe " + server.Url().substr(7, server.Url().size() - 11) + ": timeout");
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  }
  {
    ScriptedServer server({trickle});
    const auto start = steady_clock::now();
    const std::string err = testkit::ErrorText([&] { DescribeStream(Deadline::In(std::chrono::seconds(30)), server.Url()); });
    EXPECT_EQ(err, "rtsp: describe " + server.Url().substr(7, server.Url().size() - 11) + ": timeout");
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, kDescribeWait);
    EXPECT_LT(took, kDescribeWait + std::chrono::seconds(2));
  }
  {
    ScriptedServer server({trickle});
    std::stop_source stop;
    std::thread stopper([&] {
      while (server.received == 0) std::this_thread::yield();
      stop.request_stop();
    });
    const Sentinel* s = nullptr;
    testkit::ErrorText([&] { DescribeStream(Deadline::In(std::chrono::seconds(30), stop.get_token()), server.Url()); }, &s);
    stopper.join();
    EXPECT_EQ(s, &kErrStopped);
  }
  {
    ScriptedServer server({trickle});
    const auto start = steady_clock::now();
    const std::string err =
        testkit::ErrorText([&] { RtspProducer::Open(server.Url(), {}, {}, std::chrono::seconds(1)); });
    EXPECT_NE(err.find("rtsp: DESCRIBE 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(": timeout"), std::string::npos) << err;
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace tavrel::provider::rtsp
