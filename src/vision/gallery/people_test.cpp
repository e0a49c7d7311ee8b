#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

class PeopleTest : public ::testing::Test, public GalleryTest {
 protected:
  PeopleTest() : s_(OpenStore()) {}

  // A sample row with a real sealed original (and thumbnail) file.
  std::string AddSample(const std::string& person, const std::string& type, const std::string& origin,
                        const std::string& status, const std::string& pose = "") {
    std::string id = base::NewId("smp_");
    s_->Update([&](Wtx& tx) {
      std::string blob =
          s_->blobs().Write(s_->keys().blob(), base::Bytes{1, 2}, {labels::kSampleFile, id, labels::kOriginal});
      std::string thumb =
          s_->blobs().Write(s_->keys().blob(), base::Bytes{3}, {labels::kSampleFile, id, labels::kThumbnail});
      tx.Exec(
          "INSERT INTO samples (id, person_id, type, source, origin, status, pose, content_mac, blob, thumb, size, "
          "created_at) VALUES (?, ?, ?, 'upload', ?, ?, ?, x'00', ?, ?, 2, 1)",
          id, person, type, origin, status, pose, blob, thumb);
    });
    return id;
  }
  size_t BlobFiles() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir() / "blobs")) ++n;
    return n;
  }

  std::unique_ptr<Store> s_;
};

TEST_F(PeopleTest, CreateNeedsConsentFirstAndACleanName) {
  EXPECT_EQ(ErrorText([&] { s_->CreatePerson("", false); }), "gallery: consent required");
  EXPECT_EQ(ErrorText([&] { s_->CreatePerson("   ", true); }), "gallery: invalid argument: name");
  Person p = s_->CreatePerson("  Zoë Ann ", true);
  EXPECT_TRUE(base::IsId(p.id, "per_"));
  EXPECT_EQ(p.name, "Zoë Ann");
  EXPECT_EQ(p.consent_at, p.created_at);
  EXPECT_FALSE(p.ready);
  Person read = s_->GetPerson(p.id);
  EXPECT_EQ(read.name, "Zoë Ann");
  nlohmann::json j = read;
  EXPECT_EQ(j["counts"].dump(), R"({"auto":0,"body":0,"conflict":0,"face":0,"gait":0,"pending":0,"skeleton":0})");
  EXPECT_EQ(j["name"], "Zoë Ann");
}

TEST_F(PeopleTest, RenameAndMissingPeople) {
  Person p = s_->CreatePerson("Ann", true);
  EXPECT_EQ(s_->RenamePerson(p.id, " Anna ").name, "Anna");
  EXPECT_EQ(ErrorText([&] { s_->RenamePerson("per_0000000000000000", "B"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->GetPerson("per_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->DeletePerson("per_0000000000000000"); }), "gallery: not found");
}

TEST_F(PeopleTest, ListsInCreationOrderWithCounts) {
  Person a = s_->CreatePerson("A", true);
  Person b = s_->CreatePerson("B", true);
  for (const char* pose : {"front", "left", "right", "front", "front", "left", "front", "front"}) {
    AddSample(a.id, "face", "user", "accepted", pose);
  }
  AddSample(a.id, "face", "auto", "accepted", "up");
  AddSample(a.id, "body", "auto", "accepted");
  AddSample(a.id, "gait", "user", "rejected");
  AddSample(a.id, "face", "user", "pending");
  AddSample(a.id, "skeleton", "user", "conflict");
  for (int i = 0; i < 8; ++i) AddSample(b.id, "face", "user", "accepted", "front");
  auto people = s_->ListPeople();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].id, a.id);
  EXPECT_EQ(people[0].counts, (Counts{.face = 9, .body = 1, .auto_ = 2, .pending = 1, .conflict = 1}));
  EXPECT_TRUE(people[0].ready);
  EXPECT_EQ(people[1].counts.face, 8);
  EXPECT_FALSE(people[1].ready) << "one pose only";
  EXPECT_EQ(s_->GetPerson(a.id).counts, people[0].counts);
}

TEST_F(PeopleTest, SevenFacesOverFivePosesAreNotReady) {
  Person a = s_->CreatePerson("A", true);
  for (const char* pose : {"a", "b", "c", "d", "e", "a", "b"}) AddSample(a.id, "face", "user", "accepted", pose);
  EXPECT_FALSE(s_->GetPerson(a.id).ready);
}

TEST_F(PeopleTest, DeleteRemovesFilesAfterCommitAndCancelsJobs) {
  Person a = s_->CreatePerson("A", true);
  Person keep = s_->CreatePerson("B", true);
  std::string smp = AddSample(a.id, "face", "user", "pending");
  AddSample(keep.id, "face", "user", "pending");
  s_->Update([&](Wtx& tx) {
    tx.Exec(
        "INSERT INTO jobs (id, kind, person_id, state, created_at) VALUES ('job_0000000000000001', 'enroll', ?, "
        "'running', 1)",
        a.id);
    tx.Exec("INSERT INTO job_items (job_id, idx, sample_id) VALUES ('job_0000000000000001', 0, ?)", smp);
  });
  s_->hub().Open("job_0000000000000001");
  Subscription sub = s_->Subscribe("job_0000000000000001");
  ASSERT_EQ(BlobFiles(), 4u);

  // A failing transaction around the same deletion removes nothing.
  EXPECT_EQ(ErrorText([&] { s_->Update([&](Wtx&) { throw Error(kErrNotFound); }); }), "gallery: not found");
  s_->DeletePerson(a.id);
  EXPECT_EQ(BlobFiles(), 2u);
  EXPECT_EQ(ErrorText([&] { s_->GetJob("job_0000000000000001"); }), "gallery: not found");
  EXPECT_TRUE(s_->cancels().Requested("job_0000000000000001"));
  Event e;
  ASSERT_EQ(sub.Next(e, std::chrono::seconds(5)), Subscription::Recv::kEvent);
  EXPECT_EQ(e.type, "done");
  ASSERT_TRUE(e.job);
  EXPECT_EQ(e.job->state, "canceled");
  EXPECT_EQ(e.job->kind, "enroll");
  EXPECT_TRUE(e.job->finished_at.has_value());
  EXPECT_EQ(sub.Next(e, std::chrono::seconds(5)), Subscription::Recv::kEnd);
  auto left = s_->ListPeople();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].counts.pending, 1);
}

TEST_F(PeopleTest, TamperedOrMovedNamesFailToOpen) {
  Person a = s_->CreatePerson("A", true);
  Person b = s_->CreatePerson("B", true);
  auto db = store::Db::Open(dir() / "gallery.db");
  // B's sealed name copied into A's row.
  db->Run("UPDATE people SET name = (SELECT name FROM people WHERE id = ?) WHERE id = ?", b.id, a.id);
  EXPECT_EQ(ErrorText([&] { s_->GetPerson(a.id); }), "gallery: stored data cannot be decrypted");
  EXPECT_EQ(ErrorText([&] { s_->ListPeople(); }), "gallery: stored data cannot be decrypted");
  db->Run("UPDATE people SET name = substr(name, 1, 20) WHERE id = ?", b.id);
  EXPECT_EQ(ErrorText([&] { s_->GetPerson(b.id); }), "gallery: stored data cannot be decrypted");
}

// Names listed once are kept opened: what changes a row's sealed bytes
// must still show, or refuse, on the next list.
TEST_F(PeopleTest, AListAfterAChangeShowsTheChange) {
  Person a = s_->CreatePerson("A", true);
  Person b = s_->CreatePerson("B", true);
  auto names = [&] {
    std::vector<std::string> out;
    for (const Person& p : s_->ListPeople()) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  s_->RenamePerson(a.id, "Anna");
  EXPECT_EQ(names(), (std::vector<std::string>{"Anna", "B"}));
  EXPECT_EQ(s_->GetPerson(a.id).name, "Anna");
  auto db = store::Db::Open(dir() / "gallery.db");
  db->Run("UPDATE people SET name = (SELECT name FROM people WHERE id = ?) WHERE id = ?", b.id, a.id);
  EXPECT_EQ(ErrorText([&] { s_->ListPeople(); }), "gallery: stored data cannot be decrypted");
  s_->RenamePerson(a.id, "Ann");
  s_->DeletePerson(b.id);
  EXPECT_EQ(names(), (std::vector<std::string>{"Ann"}));
}

TEST_F(PeopleTest, RecognitionResetLeavesOnlyTheFamilyGroup) {
  Group family = s_->EnsureFamily("Family");
  s_->CreateGroupOf("Staff", "staff", false);
  Person a = s_->CreatePerson("A", true);
  Person b = s_->CreatePerson("B", true);
  s_->AddToGroup(family.id, a.id);
  AddSample(b.id, "face", "user", "accepted");
  auto ids = s_->ResetRecognition();
  EXPECT_EQ(ids, (std::vector<std::string>{a.id, b.id}));
  EXPECT_TRUE(s_->ListPeople().empty());
  auto groups = s_->ListGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "grp_family");
  EXPECT_TRUE(s_->Members("grp_family").empty());
  EXPECT_EQ(BlobFiles(), 0u);
  EXPECT_TRUE(s_->ResetRecognition().empty());
}

// Names and vectors never reach a log line or an error text.
TEST_F(PeopleTest, NoNameReachesLogsOrErrors) {
  const std::string secret_name = "Geheimname Zyx";
  Person a = s_->CreatePerson(secret_name, true);
  s_->CreateGroupOf(secret_name + " group", "custom", true);
  std::vector<std::string> texts;
  auto keep = [&](const std::function<void()>& f) { texts.push_back(ErrorText(f)); };
  keep([&] { s_->CreateGroupOf(secret_name + " GROUP", "custom", true); });
  keep([&] {
    s_->Update([&](Wtx& tx) {
      tx.Exec("INSERT INTO people (id, name, consent_at, created_at) VALUES (?, ?, 1, 1)", a.id, secret_name);
    });
  });
  auto db = store::Db::Open(dir() / "gallery.db");
  db->Run("UPDATE people SET name = substr(name, 1, 30)");
  keep([&] { s_->ListPeople(); });
  std::string smp = AddSample(a.id, "face", "user", "accepted");
  const std::vector<float> vec{0.25f, -8.5f, 3.125f};
  s_->Update([&](Wtx& tx) {
    tx.Exec(
        "INSERT INTO embeddings (sample_id, variant, model_name, model_version, data) VALUES (?, 'plain', 'm', '1', ?)",
        smp, s_->keys().SealVec(vec, {labels::kEmbedding, smp, "plain", "m", "1"}));
  });
  keep([&] {
    s_->Update([&](Wtx& tx) {
      tx.Exec(
          "INSERT INTO embeddings (sample_id, variant, model_name, model_version, data) VALUES (?, 'plain', 'm', '1', "
          "x'00')",
          smp);
    });
  });
  // A folder in place of the sample's file: its removal fails and is logged.
  std::string blob = *store::Db::Open(dir() / "gallery.db")->QueryText("SELECT blob FROM samples WHERE id = ?", smp);
  std::filesystem::remove(dir() / "blobs" / blob);
  std::filesystem::create_directory(dir() / "blobs" / blob);
  s_->DeletePerson(a.id);
  s_->Close();
  for (const auto& t : lines()) texts.push_back(t);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "gallery: a sample file could not be removed"), texts.end());
  const std::string vec_bytes(reinterpret_cast<const char*>(vec.data()), vec.size() * sizeof(float));
  EXPECT_GE(texts.size(), 3u);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("Geheimname"), std::string::npos) << t;
    EXPECT_EQ(t.find("Zyx"), std::string::npos) << t;
    EXPECT_EQ(t.find(vec_bytes), std::string::npos) << t;
    EXPECT_EQ(t.find(base::HexEncode({reinterpret_cast<const uint8_t*>(vec_bytes.data()), vec_bytes.size()})),
              std::string::npos)
        << t;
  }
}

}  // namespace
}  // namespace tavrel::gallery
