#include <gtest/gtest.h>

#include <filesystem>

#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

class SamplesTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.extractor = &ext_;
    s_ = OpenStore(TestKey(), o);
    ann_ = s_->CreatePerson("Ann", true).id;
  }
  size_t Files() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir() / "blobs")) n += e.is_regular_file();
    return n;
  }

  FakeExtractor ext_;
  std::unique_ptr<Store> s_;
  std::string ann_;
};

// Each case breaks the checks from its row on, so the first failing check
// in order is the one reported.
TEST_F(SamplesTest, AddSampleChecksInOrder) {
  const base::Bytes one(1, 'x');
  const base::Bytes big(kMaxSampleBytes + 1, 'x');
  const base::Bytes none;
  GuidedLabel ok{"ses_1", 1, "front", "front"};
  struct Case {
    std::string type, origin, source;
    std::optional<GuidedLabel> label;
    const base::Bytes* bytes;
    std::string person;
    std::string want;
  } cases[] = {
      {"smell", "bot", "mail", std::nullopt, &big, "per_x", "gallery: invalid argument: modality"},
      {"face", "bot", "mail", std::nullopt, &big, "per_x", "gallery: invalid argument: origin"},
      {"face", "", "mail", std::nullopt, &big, "per_x", "gallery: invalid argument: source"},
      {"face", "", "guided", std::nullopt, &big, "per_x",
       "gallery: invalid argument: a guided sample needs its label, and only it"},
      {"face", "", "phone", ok, &big, "per_x",
       "gallery: invalid argument: a guided sample needs its label, and only it"},
      {"face", "", "tag", GuidedLabel{"", 1, "", ""}, &big, "per_x", "gallery: invalid argument: guided label"},
      {"face", "", "tag", GuidedLabel{std::string(65, 's'), 1, "", ""}, &big, "",
       "gallery: invalid argument: guided label"},
      {"face", "", "tag", GuidedLabel{"s", 0, "", ""}, &big, "", "gallery: invalid argument: guided label"},
      {"face", "", "tag", GuidedLabel{"s", 1, std::string(33, 'l'), ""}, &big, "",
       "gallery: invalid argument: guided label"},
      {"face", "", "tag", GuidedLabel{"s", 1, "", std::string(17, 'v')}, &big, "",
       "gallery: invalid argument: guided label"},
      {"face", "auto", "tag", ok, &big, "per_x", "gallery: sample too large"},
      {"face", "auto", "tag", ok, &none, "per_x", "gallery: invalid argument: empty sample"},
      {"face", "auto", "tag", ok, &one, "per_x", "gallery: not found"},
      {"face", "auto", "tag", GuidedLabel{std::string(64, 's'), 1, std::string(32, 'l'), std::string(16, 'v')}, &one,
       "ann", ""},
  };
  for (const Case& c : cases) {
    std::string person = c.person == "ann" ? ann_ : c.person;
    EXPECT_EQ(ErrorText([&] { s_->AddSample(person, c.type, *c.bytes, c.source, c.origin, c.label); }), c.want)
        << c.want;
  }
  EXPECT_EQ(Files(), 1u);  // the refused ones left nothing, the unknown person's file was undone
}

TEST_F(SamplesTest, TenMebibytesExactlyAreStoredAndReadBack) {
  base::Bytes bytes(kMaxSampleBytes, 'a');
  bytes.back() = 'z';
  Sample smp = s_->AddSample(ann_, "body", bytes, "phone", "");
  EXPECT_EQ(smp.status, "pending");
  EXPECT_EQ(smp.origin, "user");
  EXPECT_EQ(smp.size, int64_t(kMaxSampleBytes));
  EXPECT_TRUE(smp.has_thumb);  // a body picture is its own thumbnail
  EXPECT_FALSE(smp.guided.has_value());
  EXPECT_TRUE(smp.model.name.empty());
  EXPECT_EQ(s_->Original(smp.id), bytes);
  EXPECT_EQ(ErrorText([&] { s_->Thumb(smp.id); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->Original("smp_0000000000000000"); }), "gallery: not found");
}

TEST_F(SamplesTest, ListGetAndDelete) {
  std::string a = Enrol(*s_, ann_, {.plain = UnitVec(1)});
  Sample b = s_->AddSample(ann_, "body", base::Bytes(3, 'b'), "tag", "auto", GuidedLabel{"ses", 2, "front", "f"});
  EXPECT_EQ(b.guided->label, "front");
  EXPECT_EQ(s_->ListSamples(ann_).size(), 2u);
  EXPECT_EQ(s_->ListSamples(ann_, "face").size(), 1u);
  EXPECT_EQ(s_->ListSamples(ann_, "", "pending")[0].id, b.id);
  EXPECT_EQ(ErrorText([&] { s_->ListSamples("per_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(s_->GetSample(a).model, (ModelTag{"arcface", "1"}));
  EXPECT_EQ(Files(), 2u);
  s_->DeleteSample(a);
  EXPECT_EQ(Files(), 1u);
  EXPECT_EQ(ErrorText([&] { s_->GetSample(a); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->DeleteSample(a); }), "gallery: not found");
  Reader r = s_->Read();
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM prototypes"), 0);
  EXPECT_EQ(*r->QueryInt("SELECT COUNT(*) FROM embeddings"), 0);
}

TEST_F(SamplesTest, EmbeddingsThatDoNotOpenAreDecryptErrors) {
  std::string a = Enrol(*s_, ann_, {.plain = UnitVec(1)});
  EXPECT_EQ(s_->SampleEmbedding(a)->size(), 16u);
  s_->Update([&](Wtx& tx) { tx.Exec("UPDATE embeddings SET sample_id = sample_id || ''"); });
  // A valid seal of the wrong length cannot pass as a vector either.
  s_->Update([&](Wtx& tx) {
    tx.Exec("UPDATE embeddings SET data = ?",
            s_->keys().emb().Seal(base::Bytes(5, 1), {labels::kEmbedding, a, "plain", "arcface", "1"}));
  });
  EXPECT_EQ(ErrorText([&] { s_->SampleEmbedding(a); }), "gallery: stored data cannot be decrypted");
  EXPECT_EQ(ErrorText([&] { s_->FaceConsistency(ann_); }), "gallery: stored data cannot be decrypted");
  Sample b = s_->AddSample(ann_, "face", base::Bytes(3, 'c'), "phone", "");
  EXPECT_EQ(ErrorText([&] { s_->Update([&](Wtx& tx) { s_->Judge(tx, UnitVec(1), GetSampleRow(tx.db(), b.id)); }); }),
            "gallery: stored data cannot be decrypted");
}

}  // namespace
}  // namespace tavrel::gallery
