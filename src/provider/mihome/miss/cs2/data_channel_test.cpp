#include "provider/mihome/miss/cs2/data_channel.h"

#include <gtest/gtest.h>

#include "provider/mihome/miss/cs2/message.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

Bytes Record(const Bytes& body) {
  Bytes r(4 + body.size());
  Put32(r.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), r.begin() + 4);
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> Drain(DataChannel& c) {
  std::vector<Bytes> out;
  while (auto r = c.records().TryPop()) out.push_back(*r);
  return out;
}

TEST(DataChannel, CutsRecordsAcrossAndWithinPieces) {
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> records;
  };
  const Bytes a{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes b{0xAA, 0xBB};
  const Bytes ra = Record(a);
  const Case cases[] = {
      {"one record over three pieces", {Bytes(ra.begin(), ra.begin() + 2), Bytes(ra.begin() + 2, ra.begin() + 7),
                                        Bytes(ra.begin() + 7, ra.end())}, {a}},
      {"two records in one piece", {Concat({Record(a), Record(b)})}, {a, b}},
      {"a piece ends one record and begins the next", {Concat({Record(a), Bytes{0, 0}}), Bytes{0, 2, 0xAA, 0xBB}},
       {a, b}},
      // The length ends one piece and a body of 4 bytes or fewer fills the
      // next alone: the record is complete and is queued at once.
      {"short body alone in the next piece", {Bytes{0, 0, 0, 2}, b}, {b}},
      {"four-byte body alone", {Bytes{0, 0, 0, 4}, Bytes{9, 8, 7, 6}}, {Bytes{9, 8, 7, 6}}},
      {"zero-length records carry nothing", {Concat({Record({}), Record(b), Record({})})}, {b}},
      {"incomplete record waits", {Bytes{0, 0, 0, 9, 1, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataChannel ch(0, 10);
    for (const auto& p : c.pieces) ch.Push(p);
    EXPECT_EQ(Drain(ch), c.records);
  }
}

TEST(DataChannel, CapsRecordLength) {
  for (uint32_t length : {kMaxRecord + 1, 0xFFFFFFFFu}) {
    DataChannel ch(0, 10);
    Bytes head(4);
    Put32(head.data(), length);
    ch.Push(head);
    EXPECT_TRUE(ch.overflowed());
    EXPECT_EQ(ch.overflow_length(), length);
    ch.Push(Record({1}));  // takes nothing more
    EXPECT_TRUE(Drain(ch).empty());
  }
  DataChannel ch(0, 10);
  const Bytes big = Record(Bytes(kMaxRecord, 7));
  for (size_t at = 0; at < big.size(); at += 1192) {
    ch.Push(std::span(big).subspan(at, std::min<size_t>(1192, big.size() - at)));
  }
  EXPECT_FALSE(ch.overflowed());
  const auto records = Drain(ch);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), kMaxRecord);
}

TEST(DataChannel, PutsMessagesBackInOrder) {
  DataChannel ch(250, 100);
  auto piece = [](uint8_t v) { return Record({v}); };
  for (uint8_t s = 0; s < 4; ++s) EXPECT_EQ(ch.PushSeq(s, piece(s)), 1);
  EXPECT_EQ(ch.PushSeq(5, piece(5)), 0);
  EXPECT_EQ(ch.PushSeq(6, piece(6)), 0);
  EXPECT_EQ(ch.PushSeq(7, piece(7)), 0);
  EXPECT_EQ(ch.PushSeq(6, piece(6)), 0);  // already kept
  EXPECT_EQ(ch.PushSeq(4, piece(4)), 4);
  EXPECT_EQ(ch.wait_seq(), 8);
  EXPECT_EQ(ch.PushSeq(2, piece(2)), 0);  // seen: acknowledged, not delivered
  std::vector<Bytes> want;
  for (uint8_t v = 0; v < 8; ++v) want.push_back({v});
  EXPECT_EQ(Drain(ch), want);
}

TEST(DataChannel, RefusesWhatItCannotKeep) {
  DataChannel commands(0, 10);
  EXPECT_EQ(commands.PushSeq(1, Bytes{}), -1);  // ahead, and commands are never kept
  DataChannel media(3, 10);
  for (uint16_t s = 1; s <= 3; ++s) EXPECT_EQ(media.PushSeq(s, Bytes{}), 0);
  EXPECT_EQ(media.PushSeq(4, Bytes{}), -1);  // reorder buffer full
  EXPECT_EQ(media.PushSeq(0, Bytes{}), 4);
}

TEST(DataChannel, WrapsSequenceNumbers) {
  DataChannel ch(250, 1000);
  for (uint32_t s = 0; s < 65534; ++s) ASSERT_EQ(ch.PushSeq(static_cast<uint16_t>(s), Bytes{}), 1);
  EXPECT_EQ(ch.PushSeq(0, Record({0})), 0);  // ahead across the wrap: kept
  EXPECT_EQ(ch.PushSeq(65535, Record({2})), 0);
  EXPECT_EQ(ch.PushSeq(65534, Record({1})), 3);
  EXPECT_EQ(ch.wait_seq(), 1);
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{{1}, {2}, {0}}));
}

TEST(DataChannel, FullQueueLosesTheOldest) {
  DataChannel ch(0, 3);
  for (uint8_t v = 0; v < 5; ++v) ch.Push(Record({v}));
  EXPECT_EQ(ch.discarded(), 2u);
  EXPECT_EQ(Drain(ch), (std::vector<Bytes>{{2}, {3}, {4}}));
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::cs2
