#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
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
  int64_t Rows() { return *s_->Read()->QueryInt("SELECT COUNT(*) FROM samples"); }
  // What became of each sample of a batch: the error's text, or "" with
  // the stored original equal to the bytes given.
  std::vector<std::string> Outcomes(const std::vector<NewSample>& batch, const std::string& person,
                                    const std::string& source = "tag") {
    std::vector<std::string> got;
    const std::vector<AddedSample> added = s_->AddSamples(person, batch, source, "");
    EXPECT_EQ(added.size(), batch.size());
    for (size_t i = 0; i < added.size(); ++i) {
      if (!added[i].sample) {
        got.push_back(added[i].error ? ErrorText([&] { std::rethrow_exception(added[i].error); }) : "no error");
        continue;
      }
      got.emplace_back();
      EXPECT_EQ(added[i].sample->type, batch[i].type);
      const base::Bytes original = s_->Original(added[i].sample->id);
      EXPECT_TRUE(std::equal(original.begin(), original.end(), batch[i].bytes.begin(), batch[i].bytes.end())) << i;
    }
    return got;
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

// Each sample of a batch gets what adding it alone gives, and the stored
// ones are listed in the batch's order.
TEST_F(SamplesTest, ABatchIsEachSampleAddedAloneInOrder) {
  const base::Bytes a(3, 'a'), b(4, 'b'), c(5, 'c'), big(kMaxSampleBytes + 1, 'x'), none;
  const GuidedLabel front{"ses_1", 1, "front", "front"}, bad{"", 1, "", ""};
  struct Case {
    NewSample sample;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"face", a}, ""},
      {{"smell", a}, "gallery: invalid argument: modality"},
      {{"body", b, front}, ""},
      {{"body", b, bad}, "gallery: invalid argument: guided label"},
      {{"face", big}, "gallery: sample too large"},
      {{"skeleton", c, front}, ""},
      {{"face", none}, "gallery: invalid argument: empty sample"},
  };
  std::vector<NewSample> batch;
  std::vector<std::string> want, alone;
  for (const Case& k : cases) {
    batch.push_back(k.sample);
    want.push_back(k.want);
    const NewSample& n = k.sample;
    alone.push_back(ErrorText([&] { s_->AddSample("per_0000000000000000", n.type, n.bytes, "tag", "", n.guided); }));
  }
  EXPECT_EQ(Outcomes(batch, ann_), want);
  EXPECT_EQ(Files(), 3u);
  std::vector<std::string> types;
  for (const Sample& smp : s_->ListSamples(ann_)) types.push_back(smp.type);
  EXPECT_EQ(types, (std::vector<std::string>{"face", "body", "skeleton"}));
  EXPECT_EQ(s_->ListSamples(ann_)[1].guided->label, "front");

  // An unknown person: what passed its checks is not found, and no file is left.
  for (std::string& w : want)
    if (w.empty()) w = "gallery: not found";
  EXPECT_EQ(Outcomes(batch, "per_0000000000000000"), want);
  EXPECT_EQ(alone, want);
  // A source that does not exist fails each sample as alone.
  EXPECT_EQ(Outcomes({{"face", a}}, ann_, "mail"), std::vector<std::string>{"gallery: invalid argument: source"});
  EXPECT_EQ(Files(), 3u);
  EXPECT_EQ(Rows(), 3);
}

// A file that cannot be written fails its own sample only, and leaves
// nothing behind; the others are stored.
TEST_F(SamplesTest, AFileThatCannotBeWrittenFailsOnlyItsSample) {
  const base::Bytes small(1000, 's'), large(6 << 20, 'l');
  std::vector<NewSample> batch = {{"face", small}, {"body", large}, {"face", small}};
  // Files of this process cannot grow past 5 MiB while the batch runs: the
  // large picture's write fails with EFBIG (the signal ignored).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit cap = old;
  cap.rlim_cur = 5 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  std::vector<AddedSample> added = s_->AddSamples(ann_, batch, "tag", "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(added.size(), 3u);
  ASSERT_TRUE(added[0].sample && added[2].sample);
  ASSERT_FALSE(added[1].sample);
  ASSERT_TRUE(added[1].error);
  EXPECT_EQ(ErrorText([&] { std::rethrow_exception(added[1].error); }), "gallery: cannot write sample storage");
  EXPECT_EQ(Files(), 2u) << "no .tmp and no file of the failed sample";
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(s_->Original(added[2].sample->id), small);
}

// A commit that fails fails every sample of the batch with its error, and
// leaves neither a row nor a file.
TEST_F(SamplesTest, ACommitThatFailsLeavesNoRowAndNoFile) {
  static bool refuse = false;
  s_->Update([](Wtx& tx) {
    ::sqlite3_commit_hook(
        tx.db().handle(), [](void*) { return refuse ? 1 : 0; }, nullptr);
  });
  const base::Bytes a(3, 'a'), b(4, 'b');
  refuse = true;
  const std::string alone = ErrorText([&] { s_->AddSample(ann_, "face", a, "tag", ""); });
  const std::vector<std::string> got = Outcomes({{"face", a}, {"smell", a}, {"body", b}}, ann_);
  refuse = false;
  EXPECT_FALSE(alone.empty());
  EXPECT_EQ(got, (std::vector<std::string>{alone, "gallery: invalid argument: modality", alone}));
  EXPECT_EQ(Files(), 0u);
  EXPECT_EQ(Rows(), 0);
  // The next batch commits.
  EXPECT_EQ(Outcomes({{"face", a}}, ann_), std::vector<std::string>{""});
  EXPECT_EQ(Files(), 1u);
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
