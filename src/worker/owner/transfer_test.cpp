#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "pairing/labels.h"
#include "srp/srp.h"
#include "worker/admin/journal.h"
#include "worker/hub/identity.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/owner/owner_devices.h"

namespace tavrel::worker {
namespace {

using json::Json;

class OwnerDevicesTest : public PairedApiTest {
 protected:
  ApiReply Add(const std::string& name, const std::string& key, const std::string& email = "") {
    Json body = {{"name", name}, {"public_key", key}};
    if (!email.empty()) body["account_email"] = email;
    return Call("POST", "/v1/owner/devices", json::Dump(body));
  }
  ApiReply Add(const std::string& name, const base::Bytes& key) { return Add(name, base::Base64Encode(key)); }
  std::string Stored() { return worker_->store().Meta(kOwnerDevicesMeta); }
  Json List() { return Call("GET", "/v1/owner/devices").body; }
};

TEST_F(OwnerDevicesTest, BodiesAreCheckedInTheirOrder) {
  sharing::testing::TestKey tablet, account;
  worker_->store().SetMetas({{"owner_account_key", base::Base64Encode(account.Public())}, {"owner_account_id", "a"}});
  Restart();
  const std::string key = base::Base64Encode(tablet.Public());
  struct Case {
    const char* what;
    std::string name, key;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"a name of spaces", "   ", key, 422, "invalid_request", "name must be 1 to 64 characters"},
      {"65 characters", std::string(65, 'n'), key, 422, "invalid_request", "name must be 1 to 64 characters"},
      {"a line feed inside", "Tab\nlet", key, 422, "invalid_request", "name must be 1 to 64 characters"},
      {"name checked before the key", "", base::Base64Encode(base::Bytes{4, 1, 2}), 422, "invalid_request", "name must be 1 to 64 characters"},
      {"a short point", "Tablet", base::Base64Encode(base::Bytes{4, 1, 2}), 422, "invalid_key",
       "public_key must be an uncompressed P-256 point (65 bytes)"},
      {"a compressed point", "Tablet", base::Base64Encode(base::Bytes(33, 2)), 422, "invalid_key",
       "public_key must be an uncompressed P-256 point (65 bytes)"},
      {"no key", "Tablet", "", 422, "invalid_key", "public_key must be an uncompressed P-256 point (65 bytes)"},
      {"not base64", "Tablet", "***", 422, "invalid_request", nullptr},
      {"too long", "Tablet", std::string(4097, 'A'), 422, "invalid_request", nullptr},
      {"the account key", "Tablet", base::Base64Encode(account.Public()), 422, "invalid_key",
       "the device key cannot be the account key"},
  };
  for (const auto& c : cases) {
    ApiReply r = Add(c.name, c.key);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.what;
    }
  }
  EXPECT_EQ(Stored(), "");

  // URL-safe without padding reads as standard base64 does; the name is
  // stored trimmed.
  ApiReply r = Add("  Tablet  ", base::Base64UrlEncode(tablet.Public()));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, (Json{{"id", DeviceId(tablet.Public())}, {"paired", false}}));
  EXPECT_EQ(DecodeOwnerDevices(Stored()).at(0).name, "Tablet");
}

TEST_F(OwnerDevicesTest, EmailsThatAreNoAddressesAreIgnored) {
  sharing::testing::TestKey tablet;
  const std::string key = base::Base64Encode(tablet.Public());
  for (const std::string& email : std::vector<std::string>{"anna.example.org", "anna @example.org", "anna@exa\tmple.org",
                                   std::string(250, 'a') + "@b.org"}) {
    EXPECT_EQ(Add("Tablet", key, email).status, 200) << email;
    EXPECT_EQ(worker_->store().Meta(kOwnerEmailMeta), "") << email;
  }
  EXPECT_EQ(Add("Tablet", key, "  anna@example.org ").status, 200);
  EXPECT_EQ(List()["account_email"], "anna@example.org");
}

TEST_F(OwnerDevicesTest, ListsThePairedPhoneFirstAndRenamesInPlace) {
  sharing::testing::TestKey tablet, laptop;
  // The paired phone's own key lists nothing new.
  ApiReply r = Add("Phone", owner_.Public());
  EXPECT_EQ(r.body, (Json{{"id", DeviceId(owner_.Public())}, {"paired", true}}));
  EXPECT_EQ(Stored(), "");
  ASSERT_EQ(Add("Tablet", tablet.Public()).status, 200);
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_EQ(Add("Laptop", laptop.Public()).status, 200);
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_EQ(Add("Kitchen tablet", tablet.Public()).status, 200);
  const int64_t t0 = clock_.NowMs() - 10'000;
  EXPECT_EQ(List(), (Json{{"account_id", nullptr},
                          {"account_email", nullptr},
                          {"items",
                           {{{"id", DeviceId(owner_.Public())},
                             {"name", "Anna's phone"},
                             {"paired", true},
                             {"added_ms", 1'700'000'000'000}},
                            {{"id", DeviceId(tablet.Public())},
                             {"name", "Kitchen tablet"},
                             {"paired", false},
                             {"added_ms", t0}},
                            {{"id", DeviceId(laptop.Public())},
                             {"name", "Laptop"},
                             {"paired", false},
                             {"added_ms", t0 + 5'000}}}}}));
  // One journal entry per device added, none for the rename.
  int added = 0;
  for (const auto& line : ReadJournal(dir_ / "data")) added += line.find("owner.device_added") != std::string::npos;
  EXPECT_EQ(added, 2);
}

TEST_F(OwnerDevicesTest, TwentyDevicesAtMost) {
  std::vector<std::unique_ptr<sharing::testing::TestKey>> keys(21);
  for (int i = 0; i < 20; ++i) {
    keys[i] = std::make_unique<sharing::testing::TestKey>();
    ASSERT_EQ(Add("Device " + std::to_string(i), keys[i]->Public()).status, 200) << i;
  }
  keys[20] = std::make_unique<sharing::testing::TestKey>();
  ApiReply r = Add("One more", keys[20]->Public());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_devices");
  EXPECT_EQ(r.body["error"]["message"], "remove a device of the owner first");
  // A listed one may still be renamed.
  EXPECT_EQ(Add("Renamed", keys[3]->Public()).status, 200);
  EXPECT_EQ(DecodeOwnerDevices(Stored()).size(), 20u);
}

TEST_F(OwnerDevicesTest, ListedKeysAreRegisteredOwnersWhilePaired) {
  sharing::testing::TestKey tablet, stranger;
  ASSERT_EQ(Add("Tablet", tablet.Public()).status, 200);
  EXPECT_EQ(worker_->identity().owner_keys().Of(tablet.Public()), Credential::kRegistered);
  EXPECT_EQ(worker_->identity().owner_keys().Of(stranger.Public()), Credential::kNone);
  // The cache is dropped with every change.
  ApiReply r = Call("DELETE", "/v1/owner/devices/" + DeviceId(tablet.Public()));
  EXPECT_EQ(r.status, 204) << r.text;
  EXPECT_EQ(worker_->identity().owner_keys().Of(tablet.Public()), Credential::kNone);
  EXPECT_EQ(Call("DELETE", "/v1/owner/devices/" + DeviceId(tablet.Public())).body["error"]["message"],
            "no such device");
  // A hub without an owner has no registered devices either.
  ASSERT_EQ(Add("Tablet", tablet.Public()).status, 200);
  Unpair();
  EXPECT_EQ(worker_->identity().owner_keys().Of(tablet.Public()), Credential::kNone);
  EXPECT_EQ(List(), (Json{{"account_id", nullptr}, {"account_email", nullptr},
                          {"items", {{{"id", DeviceId(tablet.Public())}, {"name", "Tablet"}, {"paired", false},
                                      {"added_ms", clock_.NowMs()}}}}}));
}

TEST_F(OwnerDevicesTest, TheOwnerResetClearsTheListAndThePendingTransfer) {
  sharing::testing::TestKey tablet;
  ASSERT_EQ(Add("Tablet", base::Base64Encode(tablet.Public()), "anna@example.org").status, 200);
  ASSERT_EQ(Call("POST", "/v1/owner/transfer").status, 200);
  worker_->Reset({"owner", worker_->WorkerId()}, "cli");
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(worker_->store().Meta(kOwnerEmailMeta), "");
  EXPECT_EQ(worker_->identity().owner_keys().Of(tablet.Public()), Credential::kNone);
  // Nothing was pending any more: a cancel journals nothing.
  EXPECT_EQ(Call("DELETE", "/v1/owner/transfer").status, 204);
  for (const auto& line : ReadJournal(dir_ / "data")) {
    EXPECT_EQ(line.find("owner.transfer_cancelled"), std::string::npos) << line;
  }
}

TEST_F(OwnerDevicesTest, AnUnreadableListIsNeverWrittenOver) {
  sharing::testing::TestKey tablet;
  const std::string broken = R"([{"id":"x","name":"Tablet","key":"not a key","added_ms":1}])";
  worker_->store().SetMeta(kOwnerDevicesMeta, broken);
  for (const auto& r : {Add("Laptop", tablet.Public()), Call("DELETE", "/v1/owner/devices/x"),
                        Call("GET", "/v1/owner/devices")}) {
    EXPECT_EQ(r.status, 500) << r.text;
  }
  EXPECT_EQ(Stored(), broken);
  EXPECT_EQ(worker_->identity().owner_keys().Of(tablet.Public()), Credential::kNone);
}

TEST_F(OwnerDevicesTest, TransferCodesGoIntoTheReplyOnly) {
  std::mutex log_mu;
  std::string log;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log += line;
  });
  ApiReply r = Call("POST", "/v1/owner/transfer", "{}");
  log::SetSink(nullptr);
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string code = r.body["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{8}"))) << code;
  const std::string host_port = r.body["host_port"];
  EXPECT_EQ(r.body["qr"], "tavrel://pair?v=1&id=" + worker_->WorkerId() + "&h=" + host_port + "&c=" + code + "&t=1");
  EXPECT_EQ(r.body["expires_at"], clock_.NowMs() / 1000 + 600);
  EXPECT_EQ(r.body["worker_id"], worker_->WorkerId());
  EXPECT_TRUE(r.body["lan"].is_boolean());
  EXPECT_NE(log.find("owner transfer: a one-time code was issued"), std::string::npos) << log;
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  EXPECT_EQ(Call("POST", "/v1/owner/transfer", R"({"a":1})").status, 422);
  EXPECT_EQ(Call("DELETE", "/v1/owner/transfer").status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/owner/transfer").status, 204);
  std::vector<std::string> actions;
  for (const auto& line : ReadJournal(dir_ / "data")) {
    actions.push_back(json::Parse(line)["action"]);
    EXPECT_EQ(line.find(code), std::string::npos);
  }
  // A cancel with nothing pending leaves no entry.
  EXPECT_EQ(actions, (std::vector<std::string>{"owner.transfer_code", "owner.transfer_cancelled"}));
}

}  // namespace
}  // namespace tavrel::worker
