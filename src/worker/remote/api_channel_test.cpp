#include "worker/remote/api_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "httpserver/reply.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/routes.h"
#include "worker/remote/api_channel_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using testing::ChannelReply;
using testing::FakeLink;

const std::vector<std::string> kAllWords = {"alerts", "live",     "names", "notify",
                                            "people", "playback", "rules", "settings"};

class ApiChannelTest : public ::testing::Test, public testing::GrantFixture {
 protected:
  ApiChannelTest() {
    AddCamera("rtsp:mine");
    AddCamera("rtsp:other");
    Share(viewer_.Public(), {"rtsp:mine"}, kAllWords, "g-all");
    owner.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account_.Public(), "acct"}));
    // Every route's handler: counts, echoes the headers it got and answers
    // with the body it was sent.
    auto handler = [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      ++reached_;
      json::Json headers = json::Json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      w.Header().Set("X-Headers", json::Dump(headers));
      w.Header().Set("Content-Type", r.headers.Value("Content-Type").empty() ? "application/octet-stream"
                                                                              : std::string(r.headers.Value("Content-Type")));
      w.Write(r.Body());
    };
    channel_mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api-channel", .clock = &clock}, ApiRoutes({}, handler));
    listener_mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                     return ClassifyLocal(w, r, ctx, owner, testing::kWorkerId);
                                   },
                               .clock = &clock},
        ApiRoutes({}, handler));
    deps_.mux = channel_mux_.get();
    deps_.owner = &owner;
    deps_.worker_id = std::string(testing::kWorkerId);
    deps_.clock = &clock;
    deps_.hub_budget = &hub_;
    // Inline: a request is answered before OnMessage returns.
    deps_.start = [](std::function<void(std::stop_token)> fn) { fn(std::stop_token{}); };
  }

  struct Open {
    std::shared_ptr<ApiChannel> channel;
    FakeLink* link;
  };
  Open OpenChannel(ApiPrincipal principal) {
    auto link = std::make_unique<FakeLink>();
    FakeLink* raw = link.get();
    auto channel = ApiChannel::New(deps_, std::move(link), std::move(principal), nullptr);
    channel->OnOpen();
    return {channel, raw};
  }
  ApiPrincipal Shared(const sharing::testing::TestKey& key) {
    auto view = GrantForKey(ctx, owner, testing::kWorkerId, key.Public());
    EXPECT_NE(view, nullptr);
    return ApiPrincipal{view, false, {}};
  }

  static void SendText(ApiChannel& c, const std::string& text) { c.OnMessage(base::AsBytes(text), false); }
  static void SendJson(ApiChannel& c, const json::Json& j) { SendText(c, json::Dump(j)); }

  // Sends one request and reads its reply.
  ChannelReply Request(const Open& o, json::Json m) {
    const std::string id = m.value("id", "");
    o.link->Take();
    SendJson(*o.channel, m);
    return testing::ReplyOf(o.link->Take(), id);
  }
  json::Json SignedGet(const std::string& path, const sharing::testing::TestKey& key, const std::string& method = "GET") {
    const std::string id = "r" + std::to_string(++ids_);
    return {{"id", id},
            {"method", method},
            {"path", path},
            {"viewer_sig", testing::ViewerSig(key, "local", testing::kWorkerId, clock.NowMs() / 1000, id, method, path)}};
  }
  json::Json Plain(const std::string& method, const std::string& path) {
    return {{"id", "r" + std::to_string(++ids_)}, {"method", method}, {"path", path}};
  }
  json::Json AuthMessage(const sharing::testing::TestKey& key, const ApiChannel& c) {
    return {{"type", "auth"}, {"id", "a" + std::to_string(++ids_)}, {"signature", testing::AuthSignature(key, testing::kWorkerId, c.nonce())}};
  }
  // The auth reply to a signature by key.
  json::Json Auth(const Open& o, const sharing::testing::TestKey& key) {
    o.link->Take();
    SendJson(*o.channel, AuthMessage(key, *o.channel));
    auto sent = o.link->Take();
    return sent.size() == 1 ? json::Parse(sent[0].data) : json::Json();
  }

  sharing::testing::TestKey viewer_, account_, stranger_;
  BodyBudget hub_{32 << 20};
  ApiChannelDeps deps_;
  std::unique_ptr<httpserver::Mux> channel_mux_, listener_mux_;
  int reached_ = 0;
  int ids_ = 0;
};

// Sends a body of n bytes as a binary upload; the last reply of the id.
// The route takes a face sample's 10 MiB.
ChannelReply Upload(ApiChannel& c, FakeLink& link, const std::string& id, size_t n, bool finish = true) {
  link.Take();
  c.OnMessage(base::AsBytes(json::Dump(json::Json{{"id", id}, {"method", "POST"}, {"path", "/v1/people/p1/samples"},
                                                  {"headers", {{"content-type", "application/octet-stream"}}},
                                                  {"binary", true}, {"seq", 0}, {"last", false}})),
              false);
  const std::string chunk(kApiFrameChunk, 'b');
  uint32_t seq = 1;
  for (size_t sent = 0; sent < n || (sent == 0 && n == 0);) {
    const size_t part = std::min(chunk.size(), n - sent);
    sent += part;
    const bool last = finish && sent >= n;
    std::vector<uint8_t> frame;
    AppendAPIBinary(frame, id, seq++, last, base::AsBytes(std::string_view(chunk).substr(0, part)));
    c.OnMessage(frame, true);
    if (n == 0) break;
  }
  return testing::ReplyOf(link.Take(), id);
}

TEST_F(ApiChannelTest, TheChallengeNamesTheRoleAndCarriesAFreshNonce) {
  struct Case {
    ApiPrincipal principal;
    std::string role;
  } cases[] = {
      {ApiPrincipal{nullptr, true, {}}, "owner"},
      {ApiPrincipal{nullptr, false, {}}, "viewer"},
      {Shared(viewer_), "shared"},
  };
  std::set<std::string> nonces;
  for (auto& c : cases) {
    Open o = OpenChannel(c.principal);
    auto sent = o.link->Take();
    ASSERT_EQ(sent.size(), 1u);
    json::Json j = json::Parse(sent[0].data);
    EXPECT_EQ(j["type"], "challenge");
    EXPECT_EQ(j["role"], c.role);
    EXPECT_EQ(j["worker_id"], testing::kWorkerId);
    EXPECT_EQ(j["features"], json::Json::array({"binary"}));
    EXPECT_EQ(j["nonce"].get<std::string>().size(), 43u);
    nonces.insert(j["nonce"]);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

// The owner-access matrix over the channel: every route for each caller,
// against what the API listener answers the same caller.
TEST_F(ApiChannelTest, EveryRouteForEveryCallerMatchesTheListener) {
  enum class Who { kViewer, kOwnerAfterAuth, kShared, kSharedOtherCamera };
  // A cloud-relayed owner session before and after auth.
  Open viewer = OpenChannel({nullptr, false, account_.Public()});
  Open owner_channel = OpenChannel({nullptr, false, account_.Public()});
  ASSERT_EQ(Auth(owner_channel, owner_key)["ok"], true);
  Open shared = OpenChannel(Shared(viewer_));

  // The common routes differ by design: the listener's local viewer login
  // opens the live-session routes, the channel its own viewer set.
  std::set<std::string> channel_only, listener_only;
  for (const auto& k : ViewerRoutes()) {
    if (!ViewerLiveRoutes().contains(k)) channel_only.insert(k);
  }
  for (const auto& k : ViewerLiveRoutes()) {
    if (!ViewerRoutes().contains(k)) listener_only.insert(k);
  }
  ASSERT_EQ(channel_only, (std::set<std::string>{"GET /v1/layouts"}));
  ASSERT_EQ(listener_only.size(), 4u);

  int cells = 0, leaks = 0;
  for (const auto& row : ApiRows()) {
    const std::string key = std::string(row.method) + " " + std::string(row.path);
    for (Who who : {Who::kViewer, Who::kOwnerAfterAuth, Who::kShared, Who::kSharedOtherCamera}) {
      const std::string did = who == Who::kSharedOtherCamera ? "rtsp:other" : "rtsp:mine";
      const std::string path = testing::FilledPath(row.path, did);

      // The listener's answer to the same caller's certificate.
      base::Bytes cert_key = who == Who::kOwnerAfterAuth ? owner_key.Public()
                             : who == Who::kViewer       ? stranger_.Public()
                                                         : viewer_.Public();
      int before = reached_;
      httpserver::ResponseRecorder lw = testing::ServeKeyed(*listener_mux_, row.method, path, cert_key);
      const bool listener_reached = reached_ > before;

      before = reached_;
      ChannelReply reply;
      if (who == Who::kViewer) reply = Request(viewer, Plain(std::string(row.method), path));
      if (who == Who::kOwnerAfterAuth) reply = Request(owner_channel, Plain(std::string(row.method), path));
      if (who == Who::kShared || who == Who::kSharedOtherCamera) {
        reply = Request(shared, SignedGet(path, viewer_, std::string(row.method)));
      }
      const bool reached = reached_ > before;
      ++cells;

      bool allowed = false;
      switch (who) {
        case Who::kViewer:
          allowed = ViewerRoutes().contains(key) || CheckinReadRoutes().contains(key);
          break;
        case Who::kOwnerAfterAuth:
          allowed = true;
          EXPECT_TRUE(listener_reached) << key;
          break;
        case Who::kShared:
        case Who::kSharedOtherCamera: {
          const bool names_other = who == Who::kSharedOtherCamera && key.find("{did}") != std::string::npos;
          allowed = listener_reached;
          if (channel_only.contains(key)) allowed = !names_other;
          if (listener_only.contains(key)) allowed = false;
          if (!channel_only.contains(key) && !listener_only.contains(key)) {
            EXPECT_EQ(reply.status, lw.status()) << key;
          }
          break;
        }
      }
      if (reached && !allowed) ++leaks;
      EXPECT_EQ(reached, allowed) << key << " caller " << static_cast<int>(who);
      EXPECT_TRUE(reply.last) << key;
      if (!reached) {
        EXPECT_TRUE(reply.status == 403 || reply.status == 404) << key << " " << reply.status;
      }
    }
  }
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(cells, static_cast<int>(ApiRows().size()) * 4);
}

TEST_F(ApiChannelTest, AViewerChannelBecomesTheOwnersByAuthAndLosesItWithTheAccountKey) {
  Open o = OpenChannel({nullptr, false, account_.Public()});
  EXPECT_EQ(Request(o, Plain("GET", "/v1/metrics")).status, 403);
  EXPECT_EQ(Request(o, Plain("GET", "/v1/checkins/status")).status, 200);

  json::Json bad = Auth(o, stranger_);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["role"], "viewer");
  json::Json good = Auth(o, account_);
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["role"], "owner");
  EXPECT_EQ(Request(o, Plain("GET", "/v1/metrics")).status, 200);

  // A new account key: the old one proves nothing, and the session it
  // admitted stands no more.
  sharing::testing::TestKey replacement;
  owner.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{replacement.Public(), "acct"}));
  ChannelReply after = Request(o, Plain("GET", "/v1/metrics"));
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(after.json["error"]["code"], "account_key_required");
  EXPECT_EQ(o.channel->Role(), "viewer");
}

TEST_F(ApiChannelTest, AViewerChannelWithoutAnAdmittingKeyStandsOnlyWhileNoAccountKeyIsSet) {
  Open o = OpenChannel({nullptr, false, {}});
  ChannelReply r = Request(o, Plain("GET", "/v1/cameras"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json["error"]["code"], "account_key_required");
  owner.PublishAccount(nullptr);
  EXPECT_EQ(Request(o, Plain("GET", "/v1/cameras")).status, 200);
}

TEST_F(ApiChannelTest, AuthTriesAreCappedPerChannel) {
  struct Case {
    int bad_tries;
    bool last_ok;
  } cases[] = {{0, true}, {4, true}, {5, false}, {9, false}};
  for (const auto& c : cases) {
    Open o = OpenChannel({nullptr, false, {}});
    for (int i = 0; i < c.bad_tries; ++i) EXPECT_EQ(Auth(o, stranger_)["ok"], false);
    json::Json last = Auth(o, owner_key);
    EXPECT_EQ(last["ok"], c.last_ok) << c.bad_tries;
    EXPECT_EQ(last["role"], c.last_ok ? "owner" : "viewer") << c.bad_tries;
  }
}

TEST_F(ApiChannelTest, ASharedChannelRefusesAuthAndChangesNothing) {
  Open o = OpenChannel(Shared(viewer_));
  json::Json r = Auth(o, owner_key);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["role"], "shared");
  EXPECT_EQ(Request(o, SignedGet("/v1/metrics", viewer_)).status, 403);
}

TEST_F(ApiChannelTest, ASharedViewerSignsEveryRequestAndSpendsItsIds) {
  Open o = OpenChannel(Shared(viewer_));
  json::Json good = SignedGet("/v1/cameras", viewer_);
  json::Json unsigned_req = Plain("GET", "/v1/cameras");
  json::Json forged = SignedGet("/v1/cameras", stranger_);
  json::Json old = SignedGet("/v1/cameras", viewer_);
  old["viewer_sig"] = testing::ViewerSig(viewer_, "local", testing::kWorkerId, clock.NowMs() / 1000 - 121,
                                         old["id"].get<std::string>(), "GET", "/v1/cameras");
  json::Json other_path = SignedGet("/v1/cameras", viewer_);
  other_path["path"] = "/v1/events";
  EXPECT_EQ(Request(o, unsigned_req).status, 403);
  EXPECT_EQ(Request(o, forged).status, 403);
  EXPECT_EQ(Request(o, old).status, 403);
  EXPECT_EQ(Request(o, other_path).status, 403);
  EXPECT_EQ(Request(o, good).status, 200);
  // Used ids stay spent, the failed one's too.
  EXPECT_EQ(Request(o, good).status, 403);
  forged["viewer_sig"] = SignedGet("/v1/cameras", viewer_)["viewer_sig"];
  EXPECT_EQ(Request(o, forged).status, 403);
  // A JSON body is refused: the signature covers base64 bytes only.
  json::Json with_json = SignedGet("/v1/cameras", viewer_);
  with_json["body"] = json::Json{{"a", 1}};
  ChannelReply r = Request(o, with_json);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"]["message"], "a shared viewer sends the body as base64url");
}

TEST_F(ApiChannelTest, ASharedViewersFirstPartNeedsAWellFormedSignatureAtOnce) {
  Open o = OpenChannel(Shared(viewer_));
  struct Case {
    std::string sig;
    int status;  // of part 0; 0 when it is taken in silently
  } cases[] = {{"", 403}, {"v1.x.y", 403}, {"v2.1.AAAA", 403}, {"v1.1700000000.AAAA", 0}};
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++ids_);
    o.link->Take();
    SendJson(*o.channel, {{"id", id}, {"method", "POST"}, {"path", "/v1/cameras"}, {"seq", 0}, {"last", false},
                          {"body", base::Base64Encode(base::AsBytes("abc"))}, {"viewer_sig", c.sig}});
    ChannelReply r = testing::ReplyOf(o.link->Take(), id);
    EXPECT_EQ(r.status, c.status) << c.sig;
    // Refused parts start no assembly: the next part finds none.
    SendJson(*o.channel, {{"id", id}, {"method", "POST"}, {"path", "/v1/cameras"}, {"seq", 1}, {"last", true}});
    ChannelReply next = testing::ReplyOf(o.link->Take(), id);
    if (c.status != 0) {
      EXPECT_EQ(next.json["error"]["message"], "chunks out of order") << c.sig;
    } else {
      // Assembled, then refused for the (made-up) signature.
      EXPECT_EQ(next.status, 403) << c.sig;
    }
  }
}

TEST_F(ApiChannelTest, BodiesUpToTenMebibytesAreServedAndOneByteMoreIsRefused) {
  Open o = OpenChannel({nullptr, true, {}});
  ChannelReply whole = Upload(*o.channel, *o.link, "u1", 10 << 20);
  EXPECT_EQ(whole.status, 200);
  // Echoed back in binary frames, as the upload asked.
  EXPECT_EQ(whole.body, std::string(10 << 20, 'b'));
  EXPECT_EQ(whole.frames, ((10u << 20) + kApiFrameChunk - 1) / kApiFrameChunk);
  EXPECT_TRUE(whole.last);
  EXPECT_EQ(hub_.used(), 0u);

  ChannelReply over = Upload(*o.channel, *o.link, "u2", (10 << 20) + 1, false);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json["error"]["message"], "request body too large");
  std::vector<uint8_t> frame;
  AppendAPIBinary(frame, "u2", 9999, true, base::AsBytes("x"));
  o.channel->OnMessage(frame, true);
  EXPECT_EQ(testing::ReplyOf(o.link->Take(), "u2").json["error"]["message"], "binary body without its request");
  EXPECT_EQ(hub_.used(), 0u);
}

TEST_F(ApiChannelTest, BodiesHeldAtOnceStayWithinTheChannelAndHubBudgets) {
  deps_.limits.channel_budget = 100'000;
  BodyBudget small_hub(150'000);
  deps_.hub_budget = &small_hub;
  Open a = OpenChannel({nullptr, true, {}});
  Open b = OpenChannel({nullptr, true, {}});
  // One channel: a second unfinished body past its budget is refused.
  EXPECT_EQ(Upload(*a.channel, *a.link, "a1", 60'000, false).status, 0);
  ChannelReply a2 = Upload(*a.channel, *a.link, "a2", 60'000, false);
  EXPECT_EQ(a2.status, 429);
  // Another channel: within its own budget, past the hub's.
  EXPECT_EQ(Upload(*b.channel, *b.link, "b1", 60'000, false).status, 0);
  EXPECT_EQ(Upload(*b.channel, *b.link, "b2", 60'000, false).status, 429);
  EXPECT_EQ(small_hub.used(), 120'000u);
  // Finished bodies give their bytes back.
  std::vector<uint8_t> frame;
  AppendAPIBinary(frame, "a1", 99, true, {});
  a.channel->OnMessage(frame, true);
  EXPECT_EQ(small_hub.used(), 60'000u);
  EXPECT_EQ(Upload(*a.channel, *a.link, "a3", 60'000).status, 200);
}

TEST_F(ApiChannelTest, AtMostEightRequestsAndEightUploadsWaitAtOnce) {
  // Requests that are started but not yet served.
  std::vector<std::function<void(std::stop_token)>> held;
  deps_.start = [&](std::function<void(std::stop_token)> fn) { held.push_back(std::move(fn)); };
  Open o = OpenChannel({nullptr, true, {}});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(o, Plain("GET", "/v1/status")).messages, 0u) << i;
  ChannelReply ninth = Request(o, Plain("GET", "/v1/status"));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.json["error"]["message"], "too many requests at once on this channel");
  // One served: room for one more.
  held.front()(std::stop_token{});
  EXPECT_EQ(Request(o, Plain("GET", "/v1/status")).messages, 0u);
  EXPECT_EQ(held.size(), 9u);

  for (int i = 0; i < 8; ++i) EXPECT_EQ(Upload(*o.channel, *o.link, "h" + std::to_string(i), 0, false).status, 0);
  ChannelReply head = Upload(*o.channel, *o.link, "h8", 0, false);
  EXPECT_EQ(head.status, 429);
}

TEST_F(ApiChannelTest, RefusesBadRequestsWithTheirErrors) {
  Open o = OpenChannel({nullptr, true, {}});
  struct Case {
    json::Json message;
    int status;
    std::string message_text;
  } cases[] = {
      {{{"id", "1"}, {"method", "GET"}, {"path", "/v1/../v1/status"}}, 404, "no such endpoint"},
      {{{"id", "2"}, {"method", "GET"}, {"path", "https://hub/v1/status"}}, 404, "no such endpoint"},
      {{{"id", "3"}, {"method", "GET"}, {"path", "/v2/status"}}, 404, "no such endpoint"},
      {{{"id", "4"}, {"method", "GET"}, {"path", "/v1/nothing-here"}}, 404, "no such endpoint"},
      {{{"id", "5"}, {"method", "GE T"}, {"path", "/v1/status"}}, 400, "bad request"},
      {{{"id", "6"}, {"method", "POST"}, {"path", "/v1/cameras"}, {"body", "***"}}, 400,
       "body must be JSON or a base64 string"},
      {{{"id", "7"}, {"method", "POST"}, {"path", "/v1/cameras"}, {"seq", 3}, {"last", true}}, 400,
       "chunks out of order"},
  };
  for (const auto& c : cases) {
    ChannelReply r = Request(o, c.message);
    EXPECT_EQ(r.status, c.status) << c.message.dump();
    EXPECT_EQ(r.json["error"]["message"], c.message_text) << c.message.dump();
  }
}

TEST_F(ApiChannelTest, DropsUnreadableMessagesUnanswered) {
  Open o = OpenChannel({nullptr, true, {}});
  o.link->Take();
  const std::string cases[] = {
      "not json",
      "[1]",
      R"({"id":")" + std::string(65, 'i') + R"(","method":"GET","path":"/v1/status"})",
      R"({"id":"","method":"GET","path":"/v1/status"})",
      R"({"id":7,"method":"GET","path":"/v1/status"})",
      R"({"id":"x","method":"GET","path":"/v1/status","pad":")" + std::string(65'537, 'p') + "\"}",
  };
  for (const auto& text : cases) SendText(*o.channel, text);
  std::vector<uint8_t> bad_frame = {1, 2, 1, 'x', 0, 0, 0, 1};
  o.channel->OnMessage(bad_frame, true);
  EXPECT_TRUE(o.link->Take().empty());
  EXPECT_EQ(reached_, 0);
}

TEST_F(ApiChannelTest, PassesOnlyFourHeadersAndJsonBodiesByteForByte) {
  Open o = OpenChannel({nullptr, true, {}});
  const std::string text =
      R"({"id":"h","method":"POST","path":"/v1/cameras","body": {"b" : [1, 2.50]} ,"headers":{"content-TYPE":"application/json","Authorization":"x","X-Forwarded-For":"y","accept":"*/*","range":"bytes=0-1","If-range":"z"}})";
  SendText(*o.channel, text);
  ChannelReply r = testing::ReplyOf(o.link->Take(), "h");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, json::Parse(R"({"b":[1,2.50]})"));
  json::Json seen = json::Parse(r.headers["X-Headers"].get<std::string>());
  EXPECT_EQ(seen, json::Parse(R"({"Content-Type":"application/json","Accept":"*/*","Range":"bytes=0-1","If-Range":"z"})"));
}

TEST_F(ApiChannelTest, AReplyHeldThirtySecondsByAFullQueueClosesTheChannel) {
  Open o = OpenChannel({nullptr, true, {}});
  o.link->Take();
  o.link->queued = 262'145;
  std::jthread request([&] { SendJson(*o.channel, Plain("GET", "/v1/status")); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(29'990));
  clock.WaitForSleepCall(2);
  clock.WaitForSleepers(1);
  EXPECT_FALSE(o.link->closed());
  clock.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(o.link->WaitClosed());
  request.join();
  EXPECT_TRUE(o.link->Take().empty());
  // Nothing goes on a closed channel, even once its queue drains.
  o.link->queued = 0;
  EXPECT_FALSE(o.channel->SendJson("{}"));
}

TEST_F(ApiChannelTest, AReplyWaitsWhileTheQueueIsFullAndGoesOnceItDrains) {
  Open o = OpenChannel({nullptr, true, {}});
  o.link->Take();
  o.link->queued = 262'145;
  std::jthread request([&] { SendJson(*o.channel, Plain("GET", "/v1/status")); });
  clock.WaitForSleepers(1);
  EXPECT_TRUE(o.link->Take().empty());
  o.link->queued = 262'144;
  clock.Advance(std::chrono::milliseconds(10));
  auto sent = o.link->WaitFor(1);
  request.join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(o.link->closed());
}

}  // namespace
}  // namespace tavrel::worker
