#include "worker/shares/sharing.h"

#include <gtest/gtest.h>

#include "store/sharing.h"
#include "worker/admin/journal.h"
#include "worker/owner/owner_api_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;

class SharingTest : public PairedApiTest {
 protected:
  // The stored row's state and version, "none" when there is none.
  std::string Row(const std::string& id) {
    try {
      auto row = store::GetGrant(worker_->store(), id);
      return row.state + " " + std::to_string(row.version);
    } catch (const Error& e) {
      if (e.Is(store::kErrNotFound)) return "none";
      throw;
    }
  }
  size_t ActiveGrants() { return store::Grants(worker_->store(), "").size(); }
};

TEST_F(SharingTest, GrantStateTable) {
  struct Step {
    const char* what;
    bool revoke;
    const char* id;
    uint32_t version;
    std::vector<std::string> cameras;  // a grant's text: another list is another document
    int status;
    const char* code;                    // the refusal's code, "" on success
    const char* row;                     // the stored row afterwards
    std::vector<std::string> closed;     // sessions closed by this step
  };
  const std::vector<std::string> one = {"rtsp:porch"}, two = {"rtsp:garden", "rtsp:porch"};
  const Step steps[] = {
      {"new grant", false, "g1", 2, one, 201, "", "active 2", {}},
      {"the same document again", false, "g1", 2, one, 200, "", "active 2", {}},
      {"equal version, other text", false, "g1", 2, two, 409, "stale_version", "active 2", {}},
      {"older version", false, "g1", 1, one, 409, "stale_version", "active 2", {}},
      {"newer version replaces", false, "g1", 3, two, 200, "", "active 3", {"g1"}},
      {"revocation older than the grant", true, "g1", 2, {}, 409, "stale_version", "active 3", {}},
      {"revocation", true, "g1", 3, {}, 204, "", "revoked 3", {"g1"}},
      {"grant no newer than the revocation", false, "g1", 3, two, 409, "stale_version", "revoked 3", {}},
      {"older revocation again", true, "g1", 2, {}, 204, "", "revoked 3", {}},
      {"newer revocation", true, "g1", 5, {}, 204, "", "revoked 5", {"g1"}},
      {"grant after the revocation", false, "g1", 6, one, 201, "", "active 6", {}},
      {"tombstone of an unseen grant", true, "g2", 4, {}, 204, "", "revoked 4", {"g2"}},
      {"its grant at that version", false, "g2", 4, one, 409, "stale_version", "revoked 4", {}},
      {"its next version", false, "g2", 5, one, 201, "", "active 5", {}},
      {"the highest version", false, "g3", 4294967295u, one, 201, "", "active 4294967295", {}},
      {"then version 1", false, "g3", 1, one, 409, "stale_version", "active 4294967295", {}},
  };
  // Signatures are randomised: each distinct document is signed once, so a
  // repeated step sends the very same text.
  std::map<std::string, std::string> signed_once;
  for (const auto& s : steps) {
    const base::Bytes body = s.revoke ? Revocation(s.id, s.version).Body() : Grant(s.id, s.version, s.cameras).Body();
    auto [it, fresh] = signed_once.emplace(base::HexEncode(body), "");
    if (fresh) it->second = SignedDocument(body, owner_);
    ApiReply r = PostDocument(s.revoke ? "/v1/grants/revocations" : "/v1/grants", it->second);
    EXPECT_EQ(r.status, s.status) << s.what << ": " << r.text;
    if (*s.code != '\0') {
      EXPECT_EQ(r.body["error"]["code"], s.code) << s.what;
      EXPECT_EQ(r.body["error"]["message"], "the grant was not taken") << s.what;
    } else if (!s.revoke) {
      EXPECT_EQ(r.body["grant_id"], s.id) << s.what;
      EXPECT_EQ(r.body["version"], s.version) << s.what;
    }
    EXPECT_EQ(Row(s.id), s.row) << s.what;
    EXPECT_EQ(viewers_->TakeClosed(), s.closed) << s.what;
  }
}

TEST_F(SharingTest, FiftyActiveGrantsAtMostButReplacingOneIsNoNewOne) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(PostGrant(Grant("g" + std::to_string(i), 1)).status, 201) << i;
  ApiReply r = PostGrant(Grant("g50", 1));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_grants");
  EXPECT_EQ(Row("g50"), "none");
  EXPECT_EQ(PostGrant(Grant("g7", 2)).status, 200);
  // A revoked one leaves room again.
  EXPECT_EQ(PostRevocation(Revocation("g7", 2)).status, 204);
  EXPECT_EQ(PostGrant(Grant("g50", 1)).status, 201);
  EXPECT_EQ(ActiveGrants(), 50u);
}

TEST_F(SharingTest, RefusedDocumentsChangeNothing) {
  sharing::testing::TestKey stranger;
  const std::string good = SignedDocument(Grant("g1", 1).Body(), owner_);
  sharing::Grant elsewhere = Grant("g1", 1);
  elsewhere.worker_id = "ffffffffffffffffffffffffffffffff";
  // Padded up to one past the limit with characters of the alphabet.
  std::string long_doc = good + std::string(kMaxGrantDocument + 1 - good.size(), 'A');
  struct Case {
    const char* what;
    std::string path, document;
    int status;
    const char* code;
  } cases[] = {
      {"not base64url", "/v1/grants", "not*base64", 422, "bad_grant"},
      {"truncated", "/v1/grants", good.substr(0, good.size() / 2), 422, "bad_grant"},
      {"32769 characters", "/v1/grants", long_doc, 422, "bad_grant"},
      {"a stranger's key", "/v1/grants", SignedDocument(Grant("g1", 1).Body(), stranger), 403, "bad_signature"},
      {"another hub", "/v1/grants", SignedDocument(elsewhere.Body(), owner_), 422, "wrong_worker"},
      {"a revocation as a grant", "/v1/grants", SignedDocument(Revocation("g1", 1).Body(), owner_), 422, "bad_grant"},
      {"revocation by a stranger", "/v1/grants/revocations", SignedDocument(Revocation("g1", 1).Body(), stranger),
       403, "bad_signature"},
      {"truncated revocation", "/v1/grants/revocations", "AAAA", 422, "bad_grant"},
  };
  for (const auto& c : cases) {
    ApiReply r = PostDocument(c.path, c.document);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
    EXPECT_EQ(r.body["error"]["message"], "the grant was not taken") << c.what;
    EXPECT_EQ(Row("g1"), "none") << c.what;
  }
  EXPECT_EQ(PostDocument("/v1/grants", R"(x)").status, 422);
  EXPECT_EQ(Call("POST", "/v1/grants", R"({"blob":"x","more":1})").status, 422);
  EXPECT_TRUE(viewers_->TakeClosed().empty());
}

TEST_F(SharingTest, KeysAreTriedInTurnUntilOneVerifies) {
  sharing::testing::TestKey account, device;
  // The owner account key and a listed device both sign for the owner.
  worker_->store().SetMetas({{"owner_account_key", base::Base64Encode(account.Public())}, {"owner_account_id", "a"}});
  Restart();  // reads the account again
  ASSERT_EQ(Call("POST", "/v1/owner/devices",
                 json::Dump(Json{{"name", "Tablet"}, {"public_key", base::Base64Encode(device.Public())}}))
                .status,
            200);
  EXPECT_EQ(PostDocument("/v1/grants", SignedDocument(Grant("g1", 1).Body(), account)).status, 201);
  EXPECT_EQ(PostDocument("/v1/grants", SignedDocument(Grant("g2", 1).Body(), device)).status, 201);
  sharing::testing::OpensslKey by_openssl;
  ASSERT_EQ(Call("POST", "/v1/owner/devices",
                 json::Dump(Json{{"name", "Laptop"}, {"public_key", base::Base64Encode(by_openssl.Public())}}))
                .status,
            200);
  EXPECT_EQ(PostDocument("/v1/grants", SignedDocument(Grant("g3", 1).Body(), by_openssl)).status, 201);
  EXPECT_EQ(PostDocument("/v1/grants/revocations", SignedDocument(Revocation("g3", 1).Body(), by_openssl)).status,
            204);
}

TEST_F(SharingTest, AJournalThatCannotBeWrittenUndoesNoGrant) {
  // A directory where the journal file goes: every append fails.
  std::filesystem::create_directories(dir_ / "data" / std::string(kJournalFile));
  EXPECT_EQ(PostGrant(Grant("g1", 1)).status, 201);
  EXPECT_EQ(Row("g1"), "active 1");
  EXPECT_EQ(PostRevocation(Revocation("g1", 1)).status, 204);
  EXPECT_EQ(Row("g1"), "revoked 1");
}

TEST_F(SharingTest, AnUnpairedHubTakesNoDocumentAtAll) {
  Unpair();
  for (const std::string& doc : {SignedDocument(Grant("g1", 1).Body(), owner_), std::string("garbage")}) {
    ApiReply r = PostDocument("/v1/grants", doc);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"]["code"], "not_paired");
    EXPECT_EQ(PostDocument("/v1/grants/revocations", doc).body["error"]["code"], "not_paired");
  }
}

TEST_F(SharingTest, GrantObjects) {
  PutCamera("rtsp:porch");
  PutCamera("rtsp:hall");
  auto group = Call("POST", "/v1/camera-groups", R"({"name":"Inside","cameras":["rtsp:hall"]})");
  ASSERT_EQ(group.status, 201) << group.text;
  sharing::Grant g = Grant("g1", 1, {"rtsp:gone", "rtsp:porch"});
  g.groups = {group.body["id"]};
  g.perms = {"live", "playback"};
  g.not_after = clock_.NowMs() / 1000 + 3600;
  g.schedule = "";
  viewers_->SetOnline("g1", 2);
  ApiReply r = PostGrant(g);
  ASSERT_EQ(r.status, 201) << r.text;
  const int64_t now_s = clock_.NowMs() / 1000;
  Json want = {{"grant_id", "g1"},
               {"version", 1},
               {"account_id", "viewer-1"},
               {"issued_at", 1'700'000'100},
               {"received_at", now_s},
               {"viewer_account_key", base::Base64UrlEncode(viewer_.Public())},
               {"cameras", {"rtsp:gone", "rtsp:porch"}},
               {"groups", g.groups},
               {"perms", {"live", "playback"}},
               {"not_after", g.not_after},
               {"schedule", nullptr},
               {"state", "active"},
               {"effective_cameras", {"rtsp:hall", "rtsp:porch"}},
               {"viewers_online", 2}};
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(Call("GET", "/v1/grants").body, (Json{{"items", {want}}, {"next", nullptr}}));

  // Past its end it reads as expired; without an owner it is only its row.
  clock_.Advance(std::chrono::hours(2));
  want["state"] = "expired";
  EXPECT_EQ(Call("GET", "/v1/grants").body["items"][0], want);
  Unpair();
  for (const char* key : {"cameras", "groups", "perms", "not_after", "schedule", "state", "effective_cameras",
                          "viewers_online"}) {
    want.erase(key);
  }
  EXPECT_EQ(Call("GET", "/v1/grants").body["items"][0], want);
}

}  // namespace
}  // namespace tavrel::worker
