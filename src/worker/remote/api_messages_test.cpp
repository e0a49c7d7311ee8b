// The "api" channel's message formats: binary frames, request messages and
// the reply messages a ChannelWriter makes.
#include <gtest/gtest.h>

#include "base/json.h"
#include "worker/remote/api_channel_testing.h"
#include "worker/remote/api_frame.h"
#include "worker/remote/api_request.h"
#include "worker/remote/channel_writer.h"

namespace tavrel::worker {
namespace {

std::vector<uint8_t> Frame(uint8_t version, uint8_t flags, const std::string& id, uint32_t seq, size_t body) {
  std::vector<uint8_t> f = {version, flags, static_cast<uint8_t>(id.size())};
  f.insert(f.end(), id.begin(), id.end());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(seq >> shift));
  f.insert(f.end(), body, 'z');
  return f;
}

TEST(ApiFrame, ReadsValidFramesAndRefusesTheRest) {
  const std::string id64(64, 'i');
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"smallest", Frame(1, 0, "a", 1, 0), true},
      {"final", Frame(1, 1, "a", 7, 3), true},
      {"16384 bytes with a 64-byte id", Frame(1, 1, id64, 1, kApiFrameChunk), true},
      {"16385 bytes", Frame(1, 1, id64, 1, kApiFrameChunk + 1), false},
      {"flags 2", Frame(1, 2, "a", 1, 1), false},
      {"version 2", Frame(2, 0, "a", 1, 1), false},
      {"id of 65 bytes", Frame(1, 0, std::string(65, 'i'), 1, 1), false},
      {"empty id", std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 1, 9}, false},
      {"7 bytes", std::vector<uint8_t>{1, 0, 1, 'a', 0, 0, 1}, false},
      {"shorter than its id", std::vector<uint8_t>{1, 0, 9, 'a', 'b', 'c', 'd', 'e'}, false},
  };
  for (const auto& c : cases) {
    auto f = ParseAPIBinary(c.bytes);
    EXPECT_EQ(f.has_value(), c.valid) << c.name;
  }
  auto f = ParseAPIBinary(cases[1].bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, "a");
  EXPECT_EQ(f->seq, 7u);
  EXPECT_TRUE(f->last);
  EXPECT_EQ(base::AsText(f->body), "zzz");
}

TEST(ApiFrame, WritesWhatItReads) {
  std::vector<uint8_t> out;
  AppendAPIBinary(out, "req-1", 0x01020304, true, base::AsBytes("body"));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 5, 'r', 'e', 'q', '-', '1', 1, 2, 3, 4, 'b', 'o', 'd', 'y'}));
  auto f = ParseAPIBinary(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 0x01020304u);
}

TEST(ApiRequestMessage, ReadsMembersAndRefusesWrongTypes) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"id":"1","method":"GET","path":"/v1/status","unknown":[1,{"x":2}]})", true},
      {R"({"type":"auth","id":"a","signature":"AAAA"})", true},
      {R"({"id":"1","seq":0,"last":false,"binary":true})", true},
      {R"({"id":"1","body":null,"headers":null})", true},
      {R"({"id":1})", false},
      {R"({"id":"1","seq":-1})", false},
      {R"({"id":"1","seq":4294967296})", false},
      {R"({"id":"1","seq":1.5})", false},
      {R"({"id":"1","last":"yes"})", false},
      {R"({"id":"1","headers":{"a":1}})", false},
      {R"({"id":"1","headers":[]})", false},
      {R"(["id"])", false},
      {R"({"id":"1"} x)", false},
      {"{\"id\":\"" + std::string(65, 'i') + "\"}", false},
      {"{\"id\":\"" + std::string(64, 'i') + "\"}", true},
      {"{\"id\":\"1\",\"p\":\"" + std::string(kApiTextMax - 17, 'p') + "\"}", true},
      {"{\"id\":\"1\",\"p\":\"" + std::string(kApiTextMax - 16, 'p') + "\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadApiRequest(c.text).has_value(), c.valid) << c.text.substr(0, 80);
}

TEST(ApiRequestMessage, BodiesAreBase64OrTheJsonValueAsWritten) {
  struct Case {
    std::string body_member;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"("aGVsbG8=")", "hello"},
      {R"("aGVsbG8")", "hello"},
      {R"("_-8")", "\xff\xef"},
      {R"("+/8=")", "\xfb\xff"},
      {R"("not base64!")", std::nullopt},
      {R"( {"b" : [1, 2.50, "x\"}"]} )", R"({"b" : [1, 2.50, "x\"}"]})"},
      {"12", "12"},
      {"true", "true"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = ReadApiRequest(R"({"id":"1","body":)" + c.body_member + R"(,"path":"/v1/x"})");
    ASSERT_TRUE(r) << c.body_member;
    auto bytes = ApiRequestBody(*r);
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << c.body_member;
    if (bytes) {
      EXPECT_EQ(base::AsText(*bytes), *c.bytes) << c.body_member;
    }
  }
}

// Records what a writer sends.
class Sink final : public ReplySink {
 public:
  bool SendJson(std::string message) override {
    sent.push_back({false, std::move(message)});
    return true;
  }
  bool SendFrame(std::vector<uint8_t> frame) override {
    sent.push_back({true, std::string(base::AsText(frame))});
    return true;
  }
  std::vector<testing::FakeLink::Sent> sent;
};

TEST(ChannelWriter, ShapesRepliesByTypeSizeAndMode) {
  // {"a":"jj…"}: 8 bytes around the letters.
  const std::string json12288 = "{\"a\":\"" + std::string(12280, 'j') + "\"}";
  const std::string json12289 = "{\"a\":\"" + std::string(12281, 'j') + "\"}";
  struct Case {
    std::string name;
    bool binary;
    std::string content_type;
    std::string body;
    size_t messages, frames;
    bool as_json;
  } cases[] = {
      {"12288 bytes of JSON in one message", false, "application/json", json12288, 1, 0, true},
      {"12289 bytes of JSON in base64 parts", false, "application/json", json12289, 2, 0, false},
      {"small JSON when binary was asked", true, "application/json; charset=utf-8", " {\"a\":1} ", 1, 0, true},
      {"text not JSON", false, "application/json", "{oops", 1, 0, false},
      {"three binary chunks", true, "application/octet-stream", std::string(3 * kApiFrameChunk, 'b'), 1, 3, false},
      {"empty", false, "", "", 1, 0, false},
      {"empty binary", true, "", "", 1, 0, false},
  };
  for (const auto& c : cases) {
    Sink sink;
    ChannelWriter w(sink, "r1", c.binary);
    if (!c.content_type.empty()) w.Header().Set("Content-Type", c.content_type);
    w.Header().Add("Content-Type", "text/other");
    w.WriteHeader(201);
    w.WriteHeader(500);
    w.Write(c.body);
    w.Finish();
    testing::ChannelReply r = testing::ReplyOf(sink.sent, "r1");
    EXPECT_EQ(r.messages, c.messages) << c.name;
    EXPECT_EQ(r.frames, c.frames) << c.name;
    EXPECT_EQ(r.status, 201) << c.name;
    EXPECT_TRUE(r.last) << c.name;
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.headers["Content-Type"], c.content_type) << c.name;
    }
    if (c.as_json) {
      EXPECT_EQ(r.json, json::Parse(c.body)) << c.name;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // Every message keeps within what one channel message may carry.
    for (const auto& m : sink.sent) EXPECT_LE(m.data.size(), m.binary ? kApiFrameMax : 16'384u + 200) << c.name;
  }
}

TEST(ChannelWriter, BinaryRepliesCountFramesFromOneAndMarkOnlyTheLast) {
  Sink sink;
  ChannelWriter w(sink, "r1", true);
  w.Write(std::string(3 * kApiFrameChunk, 'b'));
  w.Finish();
  ASSERT_EQ(sink.sent.size(), 4u);
  json::Json head = json::Parse(sink.sent[0].data);
  EXPECT_EQ(head["binary"], true);
  EXPECT_EQ(head["seq"], 0);
  EXPECT_EQ(head["last"], false);
  for (uint32_t i = 1; i <= 3; ++i) {
    auto f = ParseAPIBinary(base::AsBytes(sink.sent[i].data));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, i);
    EXPECT_EQ(f->last, i == 3);
  }
}

TEST(ChannelWriter, HoldsAtMostFourChunksAndFlushesAStreamAtOnce) {
  Sink sink;
  ChannelWriter w(sink, "r1", false);
  w.Write(std::string(4 * kApiTextChunk - 1, 'x'));
  EXPECT_TRUE(sink.sent.empty());
  w.Write("x");
  EXPECT_EQ(sink.sent.size(), 1u);
  w.Write("event: 1\n\n");
  EXPECT_TRUE(w.Flush());
  // What was held goes in chunk-sized parts, none final.
  testing::ChannelReply r = testing::ReplyOf(sink.sent, "r1");
  EXPECT_EQ(r.messages, 5u);
  EXPECT_FALSE(r.last);
  w.Finish();
  r = testing::ReplyOf(sink.sent, "r1");
  EXPECT_TRUE(r.last);
  EXPECT_EQ(r.body, std::string(4 * kApiTextChunk, 'x') + "event: 1\n\n");
}

}  // namespace
}  // namespace tavrel::worker
