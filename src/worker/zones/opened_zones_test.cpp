#include "worker/zones/opened_zones.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zones/zone_def_testing.h"
#include "zones/zone_secrets.h"
#include "zones/zone_validate.h"

namespace tavrel::worker {
namespace {

class OpenedZonesTest : public ::testing::Test {
 protected:
  store::StoredZone Row(int n, const std::string& name) {
    const std::string id = "rzn_00000000000000" + std::to_string(10 + n);
    zones::ZoneDef def = zones::ZoneDefFrom(nullptr, zones::ParseZoneInput(zones::testing::LimitBody()), lookups);
    def.name = name;
    return {id, zones::SealZone(id, def, secrets), "{}", 1000};
  }
  // What OpenZone gives for the row, opened anew.
  zones::ZoneDef Fresh(const store::StoredZone& row, const rules::Secrets* with) {
    return zones::OpenZone(row.id, row.definition, with);
  }

  rules::Secrets secrets{std::vector<uint8_t>(32, 7)};
  rules::Secrets other{std::vector<uint8_t>(32, 8)};
  zones::testing::FakeLookups lookups = zones::testing::LimitLookups();
  // Stands for the owner's reply members: the zone's name.
  OpenedZones opened{[](const zones::ZoneDef& d) { return MemberTexts{{"name", d.name}}; }};
};

// Each step's zone must equal the zone opened anew, and be opened again
// exactly when its text or its key changed.
TEST_F(OpenedZonesTest, AZoneIsOpenedAgainOnlyWhenItsTextOrKeyChanges) {
  const store::StoredZone a = Row(0, "Shed"), renamed = Row(0, "Barn"), b = Row(1, "Gate");
  struct Step {
    const store::StoredZone* row;
    const rules::Secrets* key;
    int64_t opens;
  };
  const Step steps[] = {
      {&a, &secrets, 1},       {&a, &secrets, 1},     // the same text: kept
      {&b, &secrets, 2},       {&a, &secrets, 2},     // two zones side by side
      {&renamed, &secrets, 3}, {&renamed, &secrets, 3},  // a new text
      {&renamed, &other, 4},   {&renamed, nullptr, 5},   // a new key, or none
      {&renamed, nullptr, 5},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const auto zone = opened.Open(*s.row, s.key);
    EXPECT_EQ(zone->def, Fresh(*s.row, s.key)) << "step " << i;
    EXPECT_EQ(zone->owner_members, (MemberTexts{{"name", zone->def.name}})) << "step " << i;
    EXPECT_EQ(opened.opens(), s.opens) << "step " << i;
  }
  EXPECT_EQ(opened.Open(renamed, nullptr)->def.name, "Barn");
  EXPECT_EQ(opened.Open(renamed, nullptr)->def.rules[0].actions[0].headers.at("Authorization"), std::string(rules::kMask));
}

TEST_F(OpenedZonesTest, ForgetsDeletedZonesAndKeepsNoMoreThanTheCap) {
  std::vector<store::StoredZone> rows;
  for (int n = 0; n <= zones::kMaxRestrictedZones; ++n) rows.push_back(Row(n, "Zone"));
  for (const auto& row : rows) opened.Open(row, &secrets);
  const int64_t all = zones::kMaxRestrictedZones + 1;
  ASSERT_EQ(opened.opens(), all);
  // The first 32 are kept; the one past the cap is opened each time.
  for (const auto& row : rows) opened.Open(row, &secrets);
  EXPECT_EQ(opened.opens(), all + 1);

  // Row 0 deleted, and stored again under the same id: opened anew.
  opened.KeepOnly({rows.begin() + 1, rows.end()});
  opened.Open(rows[0], &secrets);
  EXPECT_EQ(opened.opens(), all + 2);
  opened.Open(rows[1], &secrets);
  EXPECT_EQ(opened.opens(), all + 2);
}

// Opened side by side, each row still gets its own zone in its own place,
// a zone that does not open leaves its place empty, and what was kept is
// not opened again.
TEST_F(OpenedZonesTest, AllRowsOpenedTogetherAreEachRowOpenedAlone) {
  std::vector<store::StoredZone> rows;
  for (int n = 0; n < 12; ++n) rows.push_back(Row(n, "Zone " + std::to_string(n)));
  rows[3].definition = "not json";
  for (int round = 1; round <= 2; ++round) {
    const auto zones = opened.OpenAll(rows, &secrets);
    ASSERT_EQ(zones.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i == 3) {
        EXPECT_EQ(zones[i], nullptr);
        continue;
      }
      ASSERT_NE(zones[i], nullptr) << i;
      EXPECT_EQ(zones[i]->def, Fresh(rows[i], &secrets)) << i;
      EXPECT_EQ(zones[i]->owner_members, (MemberTexts{{"name", "Zone " + std::to_string(i)}})) << i;
    }
    // The broken row is tried again each round; the others only once.
    EXPECT_EQ(opened.opens(), 12 + (round - 1)) << round;
  }
}

TEST_F(OpenedZonesTest, AZoneThatDoesNotOpenThrowsEachTimeAndIsNotKept) {
  const store::StoredZone bad{"rzn_0000000000000010", "not json", "{}", 1};
  for (int64_t n = 1; n <= 2; ++n) {
    EXPECT_THROW(opened.Open(bad, &secrets), json::DecodeError);
    EXPECT_EQ(opened.opens(), n);
  }
}

}  // namespace
}  // namespace tavrel::worker
