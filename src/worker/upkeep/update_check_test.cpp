#include "worker/upkeep/update_check.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "release/manifest.h"
#include "release/test_http_server.h"
#include "release/test_release_key.h"

namespace tavrel::worker {
namespace {

using release::testing::HttpServer;
using release::testing::ReleaseKey;

std::string Plain(const std::string& version, const std::string& url = "", const std::string& notes = "") {
  return json::Json{{"version", version}, {"url", url}, {"notes", notes}}.dump();
}

std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(FetchUpdate, DocumentsAndTheirFailures) {
  HttpServer server;
  ReleaseKey key, stranger;
  release::Manifest m;
  m.version = "0.4.0";
  m.notes = "faster";
  const std::string manifest = m.ToJson();
  const std::string payload = base::Base64Encode(base::AsBytes(manifest));
  server.Set("/plain", {200, Plain("v1.4.0", "http://example.test/tavrel", "n"), ""});
  server.Set("/plain-https", {200, Plain("1.4.0", "https://example.test/tavrel"), ""});
  server.Set("/signed", {200, key.Envelope(m.ToJson()), ""});
  server.Set("/payload-and-version", {200, R"({"payload":")" + payload + R"(","version":"9.9.9"})", ""});
  server.Set("/moved", {301, "", server.Url("/plain")});
  server.Set("/bad-version", {200, Plain("1.4"), ""});
  server.Set("/not-json", {200, "<html>", ""});
  server.Set("/wrong-type", {200, R"({"version":7})", ""});
  server.Set("/bad-base64", {200, R"({"payload":"%%%"})", ""});
  std::string big = Plain("1.4.0");
  big.insert(big.size() - 1, ",\"x\":\"" + std::string(65'536 - big.size() - 7, 'a') + "\"");
  ASSERT_EQ(big.size(), 65'536u);
  server.Set("/65536", {200, big, ""});
  server.Set("/65537", {200, big + " ", ""});

  const std::string k = key.PublicText();
  auto fetch = [&](const std::string& path, std::string_view key_text, bool allow_http = true) {
    return FetchUpdate(server.Url(path), allow_http, key_text, "0.3.2");
  };
  // Without a key: plain documents keep an https url, signed ones are read
  // unverified.
  UpdateFound f = fetch("/plain", "");
  EXPECT_EQ(f.version, "v1.4.0");
  EXPECT_EQ(f.url, "");  // not https
  EXPECT_FALSE(f.verified);
  EXPECT_EQ(fetch("/plain-https", "").url, "https://example.test/tavrel");
  f = fetch("/signed", "");
  EXPECT_EQ(f.version, "0.4.0");
  EXPECT_FALSE(f.verified);
  // With a key: signed ones verify, and a plain one's url is dropped.
  f = fetch("/signed", k);
  EXPECT_EQ(f.version, "0.4.0");
  EXPECT_EQ(f.notes, "faster");
  EXPECT_TRUE(f.verified);
  EXPECT_EQ(fetch("/plain-https", k).url, "");
  EXPECT_EQ(fetch("/65536", "").version, "1.4.0");

  const struct {
    std::string path, key;
    bool allow_http;
    std::string error;
  } failures[] = {
      {"/plain", "", false, "bad_url"},
      {"/moved", "", true, "http_301"},
      {"/missing", "", true, "http_404"},
      {"/bad-version", "", true, "bad_version"},
      {"/not-json", "", true, "bad_document"},
      {"/wrong-type", "", true, "bad_document"},
      {"/bad-base64", "", true, "bad_document"},
      {"/65537", "", true, "bad_document"},
      {"/signed", stranger.PublicText(), true, "bad_signature"},
      {"/payload-and-version", k, true, "bad_envelope"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(FailureOf([&] { fetch(c.path, c.key, c.allow_http); }), c.error) << c.path;
  }
  EXPECT_EQ(FailureOf([&] { FetchUpdate("https:///x", true, "", "0.3.2"); }), "bad_url");
  std::string dead;
  {
    HttpServer gone;
    dead = gone.Url("/x");
  }
  EXPECT_EQ(FailureOf([&] { FetchUpdate(dead, true, "", "0.3.2"); }), "unreachable");
}

TEST(FetchUpdate, NotesAreCutTo2000BytesOnACharacter) {
  HttpServer server;
  std::string notes;
  for (int i = 0; i < 1000; ++i) notes += "\xc3\xa9";  // "é", 2 bytes
  notes = "a" + notes;                                 // 2001 bytes: the cut falls inside a character
  server.Set("/accents", {200, Plain("1.4.0", "", notes), ""});
  EXPECT_EQ(FetchUpdate(server.Url("/accents"), true, "", "0.3.2").notes, notes.substr(0, 1999));
}

TEST(UpdateState, AFailedCheckKeepsTheLastFinding) {
  UpdateState s;
  int probes = 0;
  auto installed = [&] {
    ++probes;
    return true;
  };
  json::Json j = s.Json("0.3.2", true, installed);
  EXPECT_EQ(j, json::Parse(R"({"current":"0.3.2","latest":null,"available":false,"url":null,"notes":null,
                              "checked_at_ms":null,"error":null,"verified":false,"applicable":false})"));
  s.Found({"0.4.0", "", "n", true}, 1000);
  j = s.Json("0.3.2", true, installed);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["applicable"], true);
  s.Failed("bad_version", 2000);
  j = s.Json("0.3.2", true, installed);
  EXPECT_EQ(j["latest"], "0.4.0");
  EXPECT_EQ(j["error"], "bad_version");
  EXPECT_EQ(j["checked_at_ms"], 2000);
  EXPECT_EQ(s.Json("0.3.2", false, installed)["applicable"], false);  // no usable key
  const int before = probes;
  s.Found({"1.4.0", "https://x.test/t", "", false}, 3000);
  j = s.Json("0.3.2", true, installed);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["applicable"], false);  // not verified
  EXPECT_EQ(probes, before);          // the file test runs only when the rest holds
  EXPECT_TRUE(s.BeginApply());
  EXPECT_FALSE(s.BeginApply());
  s.EndApply();
  EXPECT_TRUE(s.BeginApply());
}

}  // namespace
}  // namespace tavrel::worker
