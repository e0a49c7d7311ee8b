#include "worker/people/family.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/test_fixture.h"
#include "testkit/log_capture.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

class FamilyTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    gallery_ = galleries_.OpenStore();
  }
  void TearDown() override {
    gallery_.reset();
    StoreTest::TearDown();
  }
  std::string Person(const std::string& name) { return gallery_->CreatePerson(name, true).id; }
  Strings GroupsOf(const std::string& person_id) { return GroupIDsOf(gallery_.get(), person_id); }

  gallery::GalleryTest galleries_;
  std::unique_ptr<gallery::Store> gallery_;
};

TEST_F(FamilyTest, TheFamilyGroupIsFoundByItsKind) {
  EXPECT_EQ(FamilyGroupID(nullptr), "");
  EXPECT_EQ(FamilyGroupID(gallery_.get()), "");
  gallery_->CreateGroupOf("Staff", "staff", true);
  // An older group of the family's name becomes the family, keeping its id.
  const std::string older = gallery_->CreateGroupOf("family", "custom", true).id;
  ASSERT_NE(older, gallery::kFamilyGroupId);
  gallery_->EnsureFamily("Family");
  EXPECT_EQ(FamilyGroupID(gallery_.get()), older);
  gallery_->Close();
  EXPECT_EQ(FamilyGroupID(gallery_.get()), "");  // groups unreadable
}

TEST_F(FamilyTest, BackfillMovesPeopleWithoutAGroupOnce) {
  const std::string family = gallery_->EnsureFamily("Family").id;
  const std::string staff = gallery_->CreateGroupOf("Staff", "staff", true).id;
  const std::string ann = Person("Ann"), bob = Person("Bob"), cy = Person("Cy");
  gallery_->AddToGroup(staff, bob);
  testkit::LogCapture log;
  BackfillFamily(*store_, *gallery_);
  EXPECT_EQ(GroupsOf(ann), Strings{family});
  EXPECT_EQ(GroupsOf(bob), Strings{staff});
  EXPECT_EQ(GroupsOf(cy), Strings{family});
  EXPECT_EQ(log.With({"INFO", "people without a group moved to the family group", "count=2"}).size(), 1u);
  EXPECT_EQ(store_->Meta(kFamilyBackfillKey), "done");

  const std::string dee = Person("Dee");  // after the backfill: left as she is
  BackfillFamily(*store_, *gallery_);
  EXPECT_TRUE(GroupsOf(dee).empty());
  EXPECT_EQ(log.With({"moved to the family group"}).size(), 1u);
}

TEST_F(FamilyTest, BackfillWithoutAFamilyGroupIsDoneWithNothingMoved) {
  const std::string ann = Person("Ann");
  testkit::LogCapture log;
  BackfillFamily(*store_, *gallery_);
  EXPECT_TRUE(GroupsOf(ann).empty());
  EXPECT_EQ(store_->Meta(kFamilyBackfillKey), "done");
  EXPECT_TRUE(log.With({"family group"}).empty());
}

TEST_F(FamilyTest, AFailedBackfillIsLoggedAndTriedAgain) {
  const std::string family = gallery_->EnsureFamily("Family").id;
  const std::string ann = Person("Ann");
  gallery_->Close();
  testkit::LogCapture log;
  BackfillFamily(*store_, *gallery_);
  EXPECT_EQ(log.With({"WARN", "people without a group not moved to the family group", "kind="}).size(), 1u);
  EXPECT_EQ(store_->Meta(kFamilyBackfillKey), "");

  gallery_.reset();
  gallery_ = galleries_.OpenStore();
  BackfillFamily(*store_, *gallery_);
  EXPECT_EQ(GroupsOf(ann), Strings{family});
  EXPECT_EQ(store_->Meta(kFamilyBackfillKey), "done");
}

TEST_F(FamilyTest, GroupIDsInTheGallerysOrder) {
  const std::string a = gallery_->CreateGroupOf("A", "custom", true).id;
  const std::string b = gallery_->CreateGroupOf("B", "staff", false).id;
  const std::string ann = Person("Ann");
  gallery_->AddToGroup(b, ann);
  gallery_->AddToGroup(a, ann);
  EXPECT_EQ(GroupsOf(ann), (Strings{a, b}));
  EXPECT_TRUE(GroupsOf(Person("Bob")).empty());
  EXPECT_TRUE(GroupsOf("per_0000000000000000").empty());  // unknown person
  EXPECT_TRUE(GroupIDsOf(nullptr, ann).empty());
  gallery_->Close();
  EXPECT_TRUE(GroupsOf(ann).empty());
}

}  // namespace
}  // namespace tavrel::worker
