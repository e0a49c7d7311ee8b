#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {
namespace {

class GroupsTest : public ::testing::Test, public GalleryTest {
 protected:
  GroupsTest() : s_(OpenStore()) {}
  std::unique_ptr<Store> s_;
};

TEST_F(GroupsTest, NamesAreUniqueRegardlessOfCase) {
  Group a = s_->CreateGroupOf("Nachbarn Ärzte", "custom", true);
  EXPECT_TRUE(base::IsId(a.id, "grp_"));
  Group b = s_->CreateGroupOf("Staff", "staff", false);
  EXPECT_EQ(ErrorText([&] { s_->CreateGroupOf("nachbarn ärzte", "custom", true); }), "gallery: already exists");
  EXPECT_EQ(ErrorText([&] { s_->CreateGroupOf(" NACHBARN ÄRZTE ", "staff", true); }), "gallery: already exists");
  EXPECT_EQ(s_->RenameGroup(a.id, "NACHBARN ÄRZTE").name, "NACHBARN ÄRZTE");
  EXPECT_EQ(ErrorText([&] { s_->RenameGroup(b.id, "nachbarn ärzte"); }), "gallery: already exists");
  EXPECT_EQ(ErrorText([&] { s_->RenameGroup("grp_0000000000000000", "staff"); }), "gallery: already exists");
  EXPECT_EQ(ErrorText([&] { s_->RenameGroup("grp_0000000000000000", "Other"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->CreateGroupOf("X", "family", true); }), "gallery: invalid argument: kind");
  EXPECT_EQ(ErrorText([&] { s_->CreateGroupOf("", "custom", true); }), "gallery: invalid argument: name");
  auto groups = s_->ListGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, a.id);
  EXPECT_FALSE(groups[1].alerts_as_known);
  nlohmann::json j = groups[1];
  EXPECT_EQ(j.dump(), R"({"alerts_as_known":false,"created_at":)" + std::to_string(groups[1].created_at) +
                          R"(,"id":")" + b.id + R"(","kind":"staff","name":"Staff"})");
}

TEST_F(GroupsTest, FamilyIsCreatedOnceAndProtected) {
  Group f = s_->EnsureFamily("Family");
  EXPECT_EQ(f.id, "grp_family");
  EXPECT_EQ(f.kind, "family");
  EXPECT_EQ(s_->EnsureFamily("Other").id, "grp_family");
  EXPECT_EQ(ErrorText([&] { s_->DeleteGroup("grp_family"); }), "gallery: the family group cannot be deleted");
  EXPECT_EQ(ErrorText([&] { s_->SetGroupAlertsAsKnown("grp_family", false); }),
            "gallery: invalid argument: the family group always counts as known");
  EXPECT_TRUE(s_->SetGroupAlertsAsKnown("grp_family", true).alerts_as_known);
  EXPECT_EQ(ErrorText([&] { s_->DeleteGroup("grp_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->SetGroupAlertsAsKnown("grp_0000000000000000", true); }), "gallery: not found");
}

TEST_F(GroupsTest, FamilyAdoptsAGroupOfThatNameByCaseFolding) {
  s_->CreateGroupOf("Friends", "custom", true);
  Group g = s_->CreateGroupOf("FAMILY", "custom", false);
  Group f = s_->EnsureFamily(" family ");
  EXPECT_EQ(f.id, g.id);
  EXPECT_EQ(f.kind, "family");
  EXPECT_TRUE(f.alerts_as_known);
  EXPECT_EQ(s_->GetGroup(g.id).kind, "family");
  EXPECT_EQ(s_->EnsureFamily("Family").id, g.id);
  EXPECT_EQ(s_->ListGroups().size(), 2u);
}

TEST_F(GroupsTest, AlertsAsKnownAndMembership) {
  Group g = s_->CreateGroupOf("Staff", "staff", true);
  EXPECT_FALSE(s_->SetGroupAlertsAsKnown(g.id, false).alerts_as_known);
  Person a = s_->CreatePerson("A", true);
  Person b = s_->CreatePerson("B", true);
  s_->AddToGroup(g.id, b.id);
  s_->AddToGroup(g.id, a.id);
  s_->AddToGroup(g.id, a.id);  // idempotent
  auto members = s_->Members(g.id);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, a.id) << "people's creation order";
  EXPECT_EQ(s_->GroupsOf(a.id).size(), 1u);
  EXPECT_EQ(ErrorText([&] { s_->AddToGroup(g.id, "per_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->AddToGroup("grp_0000000000000000", a.id); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->GroupsOf("per_0000000000000000"); }), "gallery: not found");
  EXPECT_EQ(ErrorText([&] { s_->Members("grp_0000000000000000"); }), "gallery: not found");
  s_->RemoveFromGroup(g.id, a.id);
  EXPECT_EQ(ErrorText([&] { s_->RemoveFromGroup(g.id, a.id); }), "gallery: not found");
  s_->DeleteGroup(g.id);
  EXPECT_TRUE(s_->GroupsOf(b.id).empty());
  EXPECT_EQ(ErrorText([&] { s_->GetGroup(g.id); }), "gallery: not found");
}

TEST_F(GroupsTest, OnlyMatchingChangesRunTheCallbacks) {
  int changes = 0;
  s_->AddChangeCallback([&] { ++changes; });
  Group g = s_->CreateGroupOf("G", "custom", true);
  s_->RenameGroup(g.id, "H");
  Person a = s_->CreatePerson("A", true);
  EXPECT_EQ(changes, 1);
  s_->RenamePerson(a.id, "B");
  s_->AddToGroup(g.id, a.id);
  EXPECT_EQ(changes, 2);
  s_->RemoveFromGroup(g.id, a.id);
  s_->DeleteGroup(g.id);
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace tavrel::gallery
