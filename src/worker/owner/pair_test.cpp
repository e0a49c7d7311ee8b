#include "worker/owner/pair.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/ids.h"
#include "base/json.h"
#include "httpserver/recorder.h"
#include "httpserver/tls.h"
#include "pairing/labels.h"
#include "pairing/messages.h"
#include "pairing/seal.h"
#include "srp/srp.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/owner/ownerkey.h"

namespace tavrel::worker {
namespace {

using base::Bytes;
using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'000'000;

class FakeHost : public PairHost {
 public:
  std::string Name() override { return "Hall PC"; }
  bool Paired() override { return adopted != nullptr; }
  std::string CurrentAccount() override { return previous; }
  bool AdoptOwner(const NewOwner& owner, const std::string&) override {
    transfers += owner.transfer;
    adopted = std::make_unique<NewOwner>(owner);
    return false;
  }
  void SystemEvent(std::string_view kind, std::string_view) override { events.emplace_back(kind); }
  void JournalEntry(std::string_view action, std::string_view, std::vector<std::string>) override {
    journal.emplace_back(action);
  }

  std::string previous;
  std::unique_ptr<NewOwner> adopted;
  int transfers = 0;
  std::vector<std::string> events, journal;
};

struct Reply {
  int status = 0;
  json::Json body;
  std::string text;
};

// The independent SRP client's values for one run.
struct Client {
  Bytes a, m1, k, m2;
};

Bytes Der(const testkit::Cert& cert) {
  auto r = testkit::Run({"openssl", "x509", "-in", cert.cert_path, "-outform", "DER"});
  if (r.exit_code != 0) throw std::runtime_error(r.err);
  return Bytes(r.out.begin(), r.out.end());
}

class PairTest : public ::testing::Test {
 protected:
  PairTest() : clock_(kStart) {
    store_ = store::Store::Open(dir_ / "data");
    Config config;
    config.data_dir = dir_ / "data";
    limits_ = ApplyDefaults(config).pair_limits;
    identity_ = PairIdentity{"0123456789abcdef0123456789abcdef", Bytes(32, 7), Bytes{1, 2, 3}, Bytes(32, 9),
                             Bytes(64, 5), 8444, "192.168.1.2:8443"};
    pairer_ = std::make_unique<Pairer>(*store_, clock_, limits_, identity_, host_, PairConsole{&console_, false});
  }

  Reply Post(void (Pairer::*handler)(httpserver::ResponseWriter&, httpserver::Request&), const std::string& body,
             bool too_large = false) {
    httpserver::Request r;
    r.method = "POST";
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.SetBody(body, too_large);
    httpserver::ResponseRecorder w;
    ((*pairer_).*handler)(w, r);
    Reply reply{w.status(), nullptr, w.body()};
    if (!w.body().empty()) reply.body = json::Parse(w.body());
    return reply;
  }

  // Starts a session; the current code is read off the console.
  pairing::StartResponse Start() {
    Reply r = Post(&Pairer::HandleStart, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return pairing::StartResponse::Parse(r.text);
  }
  std::string ShownCode() const {
    static const std::regex re("Setup code:  ([0-9]{4})-([0-9]{4})");
    std::string text = console_.str();
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      last = (*it)[1].str() + (*it)[2].str();
    }
    return last;
  }
  Client RunClient(const std::string& code, const pairing::StartResponse& s) {
    auto r = testkit::Run({"/usr/bin/python3", TAVREL_SRP_CLIENT, "ok", "tavrel", code, base::HexEncode(s.salt),
                           base::HexEncode(s.b)});
    if (r.exit_code != 0) throw std::runtime_error(r.err);
    auto j = json::Parse(r.out);
    auto hex = [&](const char* k) { return *base::HexDecode(j.at(k).get<std::string>()); };
    return {hex("A"), hex("M1"), hex("K"), hex("M2")};
  }
  Reply Verify(const Bytes& session, const Bytes& a, const Bytes& m1) {
    return Post(&Pairer::HandleVerify, pairing::VerifyRequest{session, a, m1}.ToJson());
  }
  // A well-formed attempt with a wrong proof.
  Reply WrongVerify(const Bytes& session) {
    return Verify(session, srp::Group::Default().Pad(Bytes{2}), Bytes(32, 0));
  }
  // A verified session and its client values.
  std::pair<pairing::StartResponse, Client> Verified() {
    auto s = Start();
    Client c = RunClient(ShownCode(), s);
    Reply r = Verify(s.session, c.a, c.m1);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(pairing::VerifyResponse::Parse(r.text).m2, c.m2);
    return {s, c};
  }
  pairing::AppHello Hello() {
    if (owner_der_.empty()) {
      owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
      owner_der_ = Der(owner_);
    }
    pairing::AppHello h;
    h.owner_cert = owner_der_;
    h.owner_public_key = httpserver::CertEcPoint(owner_der_);
    h.device_name = "Anna's phone";
    h.tls_seen = identity_.tls_cert_hash;
    return h;
  }
  Reply Exchange(const Bytes& session, const Client& c, const pairing::AppHello& hello,
                 std::optional<pairing::PairingKeys>* keys_out = nullptr) {
    auto keys = pairing::DeriveKeys(c.k, session);
    std::string text = hello.ToJson();
    Bytes box = keys.app.Seal(session, base::AsBytes(text));
    Reply r = Post(&Pairer::HandleExchange, pairing::Box{session, box}.ToJson());
    if (keys_out != nullptr) keys_out->emplace(std::move(keys));
    return r;
  }
  store::Pairing Row() { return store::GetPairing(*store_); }
  // Makes the code's transfer pending, as the transfer route does.
  void Transfer(const std::string& code, std::chrono::milliseconds ttl = std::chrono::minutes(10)) {
    OwnerTransfer t;
    t.salt = base::RandomBytes(32);
    t.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, t.salt);
    t.expires_ms = clock_.NowMs() + ttl.count();
    pairer_->SetTransfer(std::move(t));
  }
  // Pairs the first owner.
  void PairFirst() {
    auto [s, c] = Verified();
    ASSERT_EQ(Exchange(s.session, c, Hello()).status, 200);
  }
  // A verified session of the pending transfer's code.
  std::pair<pairing::StartResponse, Client> VerifiedTransfer(const std::string& code) {
    auto s = Start();
    Client c = RunClient(code, s);
    Reply r = Verify(s.session, c.a, c.m1);
    EXPECT_EQ(r.status, 200) << r.text;
    return {s, c};
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  PairLimits limits_;
  PairIdentity identity_;
  FakeHost host_;
  std::ostringstream console_;
  std::unique_ptr<Pairer> pairer_;
  testkit::Cert owner_;
  Bytes owner_der_;
};

TEST_F(PairTest, PairsAndSealsOneWorkerHello) {
  auto [s, c] = Verified();
  std::optional<pairing::PairingKeys> keys;
  Reply r = Exchange(s.session, c, Hello(), &keys);
  ASSERT_EQ(r.status, 200) << r.text;
  auto box = pairing::Box::Parse(r.text);
  EXPECT_TRUE(box.session.empty());
  auto hello = pairing::WorkerHello::Parse(base::AsText(keys->worker.Open(s.session, box.box)));
  EXPECT_EQ(hello.worker_id, identity_.worker_id);
  EXPECT_EQ(hello.worker_public_key, identity_.public_key);
  EXPECT_EQ(hello.worker_tls_cert, identity_.tls_cert_der);
  EXPECT_EQ(hello.name, "Hall PC");
  EXPECT_EQ(hello.api_port, 8444);

  store::Pairing row = Row();
  EXPECT_TRUE(row.paired);
  EXPECT_EQ(row.owner_public_key, Hello().owner_public_key);
  EXPECT_EQ(row.owner_cert, owner_der_);
  EXPECT_EQ(row.owner_name, "Anna's phone");
  EXPECT_EQ(row.paired_at, kStart / 1000);
  ASSERT_NE(host_.adopted, nullptr);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"pairing.done"}));

  // One exchange per session, and the hub now has an owner.
  EXPECT_EQ(Exchange(s.session, c, Hello()).status, 410);
  EXPECT_EQ(Verify(s.session, c.a, c.m1).status, 410);
  EXPECT_EQ(Post(&Pairer::HandleStart, "{}").body["error"]["code"], "already_paired");
}

TEST_F(PairTest, InfoNamesTheHubBeforeAndAfterPairing) {
  for (bool paired : {false, true}) {
    if (paired) PairFirst();
    httpserver::Request req;
    req.method = "GET";
    httpserver::ResponseRecorder w;
    pairer_->HandleInfo(w, req);
    ASSERT_EQ(w.status(), 200);
    auto info = json::Parse(w.body());
    EXPECT_EQ(info["worker_id"], identity_.worker_id);
    EXPECT_EQ(info["paired"], paired);
    EXPECT_EQ(info["name"], "Hall PC");
    EXPECT_EQ(info["api_port"], 8444);
  }
}

TEST_F(PairTest, FailureRowsOnTheClock) {
  auto s = Start();
  const std::string first_code = ShownCode();
  ASSERT_EQ(first_code.size(), 8u);

  // A second phone's start replaces the first phone's session.
  auto other = Start();
  EXPECT_EQ(WrongVerify(s.session).status, 410);
  s = other;

  Reply r = WrongVerify(s.session);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["error"]["code"], "wrong_code");
  EXPECT_EQ(r.body["error"]["attempts_left"], 4);
  EXPECT_FALSE(r.body["error"].contains("code_reset"));
  // One verify per session.
  EXPECT_EQ(WrongVerify(s.session).status, 410);

  // Too soon: the rest of the 3 s, rounded up; the session stays untried.
  clock_.Advance(std::chrono::milliseconds(800));
  s = Start();
  r = WrongVerify(s.session);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["error"]["code"], "too_soon");
  EXPECT_EQ(r.body["error"]["retry_after"], 3);
  clock_.Advance(std::chrono::milliseconds(2'200));
  r = WrongVerify(s.session);
  EXPECT_EQ(r.status, 401) << r.text;
  EXPECT_EQ(r.body["error"]["attempts_left"], 3);

  // The fifth wrong code in a row locks for ten minutes.
  for (int i = 3; i <= 5; ++i) {
    clock_.Advance(seconds(3));
    s = Start();
    r = WrongVerify(s.session);
    ASSERT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(r.body["error"]["attempts_left"], 0);
  int64_t retry = r.body["error"]["retry_after"];
  EXPECT_GE(retry, 599);
  EXPECT_LE(retry, 600);
  r = Post(&Pairer::HandleStart, "");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["error"]["code"], "locked");
  EXPECT_EQ(Row().locked_until, (kStart + 12'000) / 1000 + 600);

  // The lock is kept in the row: a new pairer (a restart) still refuses.
  pairer_ = std::make_unique<Pairer>(*store_, clock_, limits_, identity_, host_, PairConsole{&console_, false});
  EXPECT_EQ(Post(&Pairer::HandleStart, "").status, 429);

  // After the lock, the tenth counted attempt replaces the code.
  clock_.Advance(seconds(600));
  for (int i = 6; i <= 10; ++i) {
    s = Start();
    r = WrongVerify(s.session);
    ASSERT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body["error"].contains("code_reset"), i == 10) << i;
    clock_.Advance(seconds(3));
  }
  EXPECT_EQ(r.body["error"]["code_reset"], true);
  EXPECT_NE(ShownCode(), first_code);
  EXPECT_EQ(Row().failed_total, 0);
}

TEST_F(PairTest, CorrectCodeAndInvalidValuesDoNotCount) {
  auto s = Start();
  clock_.Advance(seconds(3));
  EXPECT_EQ(WrongVerify(s.session).status, 401);
  EXPECT_EQ(Row().failed_streak, 1);
  EXPECT_EQ(Row().failed_total, 1);

  clock_.Advance(seconds(3));
  s = Start();
  Reply r = Verify(s.session, Bytes(384, 0), Bytes(32, 0));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["code"], "invalid_key");
  EXPECT_EQ(Row().failed_streak, 1);
  EXPECT_EQ(Row().failed_total, 1);

  clock_.Advance(seconds(3));
  Verified();
  // The streak starts over; the earlier wrong code still counts in total.
  EXPECT_EQ(Row().failed_streak, 0);
  EXPECT_EQ(Row().failed_total, 1);
}

TEST_F(PairTest, SessionsExpireAndNeedAVerifyBeforeTheExchange) {
  auto s = Start();
  Client c = RunClient(ShownCode(), s);
  // Exchange before verify: 409, and the session is gone.
  EXPECT_EQ(Exchange(s.session, c, Hello()).body["error"]["code"], "not_verified");
  EXPECT_EQ(Verify(s.session, c.a, c.m1).status, 410);

  auto [v, vc] = Verified();
  clock_.Advance(seconds(61));
  EXPECT_EQ(Exchange(v.session, vc, Hello()).status, 410);
  EXPECT_FALSE(Row().paired);
}

TEST_F(PairTest, ANewCodeEndsTheSessionOfTheOldOne) {
  auto s = Start();
  NewSetupCode(*store_);
  EXPECT_EQ(WrongVerify(s.session).status, 410);
  // Not counted: the phone never tried the new code.
  EXPECT_EQ(Row().failed_streak, 0);
  EXPECT_EQ(Row().failed_total, 0);
}

TEST_F(PairTest, ExchangeRefusals) {
  auto other = testkit::MakeCert(dir_.path(), "other", "ec");
  auto rsa = testkit::MakeCert(dir_.path(), "rsa", "rsa");
  const Bytes other_point = httpserver::CertEcPoint(Der(other));
  struct Case {
    const char* name;
    std::function<void(pairing::AppHello&)> edit;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"tls_seen", [](auto& h) { h.tls_seen[0] ^= 1; }, 409, "tls_mismatch",
       "the TLS certificate seen by the app is not this worker's"},
      {"short key", [](auto& h) { h.owner_public_key.pop_back(); }, 422, "invalid_owner_key",
       "owner_public_key is not an uncompressed P-256 point"},
      {"cert of another key", [&](auto& h) { h.owner_cert = Der(other); }, 422, "invalid_owner_key",
       "owner_cert does not hold owner_public_key"},
      {"rsa cert", [&](auto& h) { h.owner_cert = Der(rsa); }, 422, "invalid_owner_key",
       "owner_cert does not hold a P-256 key"},
      {"not a cert", [](auto& h) { h.owner_cert = {0x30, 0x03, 1, 2, 3}; }, 422, "invalid_owner_key",
       "owner_cert is not a certificate"},
      {"account id without key", [](auto& h) { h.account_id = "acct"; }, 422, "invalid_account_key",
       "owner_account_key must be an uncompressed P-256 point other than owner_public_key"},
      {"account key = owner key",
       [](auto& h) {
         h.owner_account_key = h.owner_public_key;
         h.account_id = "acct";
       },
       422, "invalid_account_key", "owner_account_key must be an uncompressed P-256 point other than owner_public_key"},
      {"account key without id", [&](auto& h) { h.owner_account_key = other_point; }, 400, "invalid_box",
       "account_id is required with owner_account_key"},
      {"empty name", [](auto& h) { h.device_name = ""; }, 400, "invalid_box",
       "device_name must be 1 to 64 characters"},
      {"65 characters",
       [](auto& h) {
         h.device_name.clear();
         for (int i = 0; i < 65; ++i) h.device_name += "é";
       },
       400, "invalid_box", "device_name must be 1 to 64 characters"},
  };
  for (const auto& tc : cases) {
    clock_.Advance(seconds(3));
    auto [s, c] = Verified();
    auto hello = Hello();
    tc.edit(hello);
    Reply r = Exchange(s.session, c, hello);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], tc.code) << tc.name;
    EXPECT_EQ(r.body["error"]["message"], tc.message) << tc.name;
    // The session is gone whatever failed.
    EXPECT_EQ(Exchange(s.session, c, Hello()).status, 410) << tc.name;
    EXPECT_FALSE(Row().paired) << tc.name;
  }

  // A box under another key opens to nothing.
  clock_.Advance(seconds(3));
  auto [s, c] = Verified();
  Client wrong = c;
  wrong.k[0] ^= 1;
  Reply r = Exchange(s.session, wrong, Hello());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"]["message"], "box does not decrypt to a valid message");

  // 64 multi-byte characters are a valid name; the account commits with it.
  clock_.Advance(seconds(3));
  auto [s2, c2] = Verified();
  auto hello = Hello();
  hello.device_name.clear();
  for (int i = 0; i < 64; ++i) hello.device_name += "é";
  hello.owner_account_key = other_point;
  hello.account_id = "acct_1";
  r = Exchange(s2.session, c2, hello);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(store_->Meta("owner_account_id"), "acct_1");
  EXPECT_EQ(base::Base64Decode(store_->Meta("owner_account_key")), other_point);
}

TEST_F(PairTest, ExchangeWithoutAccountClearsAStoredOne) {
  store_->SetMetas({{"owner_account_key", "old"}, {"owner_account_id", "old"}});
  host_.previous = "old";
  auto [s, c] = Verified();
  ASSERT_EQ(Exchange(s.session, c, Hello()).status, 200);
  EXPECT_EQ(store_->Meta("owner_account_key"), "");
  EXPECT_EQ(store_->Meta("owner_account_id"), "");
  EXPECT_EQ(host_.journal, (std::vector<std::string>{"owner.changed"}));
  EXPECT_EQ(host_.events, (std::vector<std::string>{"owner.changed", "pairing.done"}));
}

TEST_F(PairTest, BadBodies) {
  auto s = Start();
  struct Case {
    const char* name;
    void (Pairer::*handler)(httpserver::ResponseWriter&, httpserver::Request&);
    std::string body;
    bool too_large;
    int status;
  } cases[] = {
      {"start with members", &Pairer::HandleStart, R"({"x":1})", false, 422},
      {"start too large", &Pairer::HandleStart, "{}", true, 413},
      {"short session", &Pairer::HandleVerify,
       pairing::VerifyRequest{Bytes(15, 1), Bytes(384, 1), Bytes(32, 1)}.ToJson(), false, 422},
      {"short M1", &Pairer::HandleVerify, pairing::VerifyRequest{s.session, Bytes(384, 1), Bytes(31, 1)}.ToJson(),
       false, 422},
      {"no A", &Pairer::HandleVerify, pairing::VerifyRequest{s.session, {}, Bytes(32, 1)}.ToJson(), false, 422},
      {"padded base64", &Pairer::HandleVerify, R"({"session":"AA==","A":"AA","M1":"AA"})", false, 422},
      {"unknown member", &Pairer::HandleExchange, R"({"session":"AA","box":"AA","x":1})", false, 422},
      {"empty box", &Pairer::HandleExchange, pairing::Box{s.session, {}}.ToJson(), false, 422},
      {"not json", &Pairer::HandleExchange, "{", false, 400},
  };
  for (const auto& tc : cases) {
    Reply r = Post(tc.handler, tc.body, tc.too_large);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.text;
  }
  // None of them counted or touched the session.
  EXPECT_EQ(Row().failed_total, 0);
  clock_.Advance(seconds(3));
  EXPECT_EQ(WrongVerify(s.session).status, 401);
}

TEST_F(PairTest, CodesReachTheConsoleOnly) {
  // A service (no console) makes a code only when none is stored.
  Pairer service(*store_, clock_, limits_, identity_, host_, PairConsole{});
  service.AnnounceSetupCode();
  const Bytes verifier = Row().verifier;
  ASSERT_EQ(verifier.size(), 384u);
  service.AnnounceSetupCode();
  EXPECT_EQ(Row().verifier, verifier);
  EXPECT_TRUE(console_.str().empty());

  // A console hub shows a fresh one at each start.
  pairer_->AnnounceSetupCode();
  EXPECT_NE(Row().verifier, verifier);
  std::string code = ShownCode();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_NE(console_.str().find("    Address:     192.168.1.2:8443\n"), std::string::npos);
  EXPECT_EQ(Row().verifier, srp::Group::Default().Verifier("tavrel", code, Row().salt));
}

TEST(RetryAfter, RoundsToTheNearestSecondAtLeastOne) {
  EXPECT_EQ(RetryAfter(1000, 400'000), 600);
  EXPECT_EQ(RetryAfter(1000, 400'499), 600);
  EXPECT_EQ(RetryAfter(1000, 400'501), 599);
  EXPECT_EQ(RetryAfter(1000, 999'900), 1);
  EXPECT_EQ(RetryAfter(1000, 2'000'000), 1);
}

TEST_F(PairTest, ATransferCodePairsANewPhoneWhilePaired) {
  PairFirst();
  EXPECT_EQ(Post(&Pairer::HandleStart, "").body["error"]["code"], "already_paired");
  Transfer("31415926");
  auto [s, c] = VerifiedTransfer("31415926");
  host_.journal.clear();
  ASSERT_EQ(Exchange(s.session, c, Hello()).status, 200);
  EXPECT_EQ(host_.transfers, 1);
  EXPECT_EQ(host_.journal, (std::vector<std::string>{"owner.changed"}));
  EXPECT_TRUE(Row().paired);
  // Used once: the hub has no target again.
  EXPECT_EQ(Post(&Pairer::HandleStart, "").body["error"]["code"], "already_paired");
}

TEST_F(PairTest, ANewOrCancelledTransferEndsTheSessionOfTheOldOne) {
  PairFirst();
  Transfer("11111111");
  auto s = Start();
  Client old_code = RunClient("11111111", s);
  Transfer("22222222");
  EXPECT_EQ(Verify(s.session, old_code.a, old_code.m1).status, 410);
  // The old code does not prove the new transfer.
  s = Start();
  Client c = RunClient("11111111", s);
  EXPECT_EQ(Verify(s.session, c.a, c.m1).status, 401);

  clock_.Advance(seconds(3));
  auto [verified, client] = VerifiedTransfer("22222222");
  EXPECT_TRUE(pairer_->CancelTransfer());
  EXPECT_EQ(Exchange(verified.session, client, Hello()).status, 410);
  EXPECT_FALSE(pairer_->CancelTransfer());
  EXPECT_EQ(host_.transfers, 0);
}

TEST_F(PairTest, AnExpiredTransferPairsNobody) {
  PairFirst();
  Transfer("33333333", seconds(30));
  auto [s, c] = VerifiedTransfer("33333333");
  clock_.Advance(seconds(31));
  EXPECT_EQ(Exchange(s.session, c, Hello()).body["error"]["code"], "already_paired");
  EXPECT_EQ(host_.transfers, 0);
}

TEST_F(PairTest, WrongTransferCodesCountAsSetupCodesDo) {
  PairFirst();
  Transfer("44444444", std::chrono::hours(1));
  Reply r;
  for (int i = 1; i <= 10; ++i) {
    clock_.Advance(seconds(3));
    if (i == 6) clock_.Advance(seconds(600));  // past the lock of the fifth
    auto s = Start();
    r = WrongVerify(s.session);
    ASSERT_EQ(r.status, 401) << i << r.text;
    EXPECT_EQ(r.body["error"].contains("retry_after"), i == 5 || i == 10) << i;
    EXPECT_EQ(r.body["error"].contains("code_reset"), i == 10) << i;
  }
  // The tenth used the transfer up; no new code was shown for it.
  EXPECT_EQ(Post(&Pairer::HandleStart, "").body["error"]["code"], "already_paired");
  EXPECT_EQ(Row().failed_total, 0);
}

}  // namespace
}  // namespace tavrel::worker
