#include "zones/incident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tavrel::zones {
namespace {

using json::Json;

Incident Intrusion() {
  Incident i;
  i.id = "inc_00000000000000aa";
  i.zone_id = "rzn_00000000000000aa";
  i.zone = "Pool";
  i.kind = "intrusion";
  i.state = "acknowledged";
  i.start_ms = 1000;
  i.people = 2;
  i.cameras = {"cam1", "cam2"};
  i.tracks = {IncTrack{"row1", "evt_1", "cam1", "per_2", "", 1000, 4000, true},
              IncTrack{"row2", "", "cam1", "", "", 1500, 3000, false},
              IncTrack{"row3", "evt_3", "cam2", "", "dog", 2000, 5000, false}};
  i.alerts = {Alert{1200, 0, std::nullopt, {"acc_1"}, {AlertResult{"notify", "", true, 0, "", 15}}},
              Alert{60000, 1, 1, {}, {AlertResult{"http_post", "hook", false, 500, "status", 80}}}};
  i.ack = Ack{70000, {{"role", "owner"}, {"name", "Ann"}}, "seen", 69000};
  i.next_alert_ms = 0;
  i.rule_id = "wr_00000000000000aa";
  i.rule = "Night";
  i.condition = "present";
  i.object = "person";
  i.escalated = 1;
  i.first_alert_ms = 1200;
  i.last_alert_ms = 60000;
  i.RebuildIndex();
  return i;
}

TEST(IncidentRecordTest, EncodesInOrderAndReadsBackEqual) {
  const Incident i = Intrusion();
  const std::string text = IncidentText(i);
  EXPECT_TRUE(text.starts_with(R"({"id":"inc_00000000000000aa","zone_id":"rzn_00000000000000aa","zone":"Pool",)"
                               R"("kind":"intrusion","state":"acknowledged","start_ms":1000,"end_ms":0,"people":2,)"))
      << text;
  EXPECT_NE(text.find(R"({"at_ms":60000,"repeat":1,"escalation":1,"accounts":null,"results":)"), std::string::npos);
  EXPECT_NE(text.find(R"("ack":{"at_ms":70000,"by":{"name":"Ann","role":"owner"},"note":"seen","after_ms":69000})"),
            std::string::npos);
  EXPECT_EQ(text.find("next_alert_ms"), std::string::npos);
  EXPECT_EQ(text.find("interrupted"), std::string::npos);
  const Incident back = DecodeIncident(text);
  EXPECT_EQ(back, i);
  EXPECT_EQ(back.by_row.at("row3"), 2u);
  EXPECT_EQ(IncidentText(back), text);

  const store::StoredIncident row = IncidentRow(i);
  EXPECT_EQ(row.id, i.id);
  EXPECT_EQ(row.state, "acknowledged");
  EXPECT_EQ(row.data, text);
  // The row's columns are not consulted: the record is the truth.
  store::StoredIncident other = row;
  other.state = "ended";
  EXPECT_EQ(DecodeIncident(other).state, "acknowledged");
}

TEST(IncidentRecordTest, ListsNeverFilledAreNull) {
  Incident i;
  i.id = "inc_00000000000000bb";
  i.kind = "unwatched";
  i.did = "cam1";
  i.reason = "offline";
  i.interrupted = true;
  EXPECT_EQ(IncidentText(i),
            R"({"id":"inc_00000000000000bb","zone_id":"","zone":"","kind":"unwatched","state":"","start_ms":0,)"
            R"("end_ms":0,"people":0,"cameras":null,"tracks":null,"alerts":null,"did":"cam1","reason":"offline",)"
            R"("interrupted":true})");
  EXPECT_EQ(DecodeIncident(IncidentText(i)), i);
}

TEST(IncidentRecordTest, BadDataIsADecodingError) {
  for (const char* data :
       {"", "not json", "[]", "null", "5", R"({"start_ms":"x"})", R"({"start_ms":1.5})", R"({"tracks":5})",
        R"({"tracks":[5]})", R"({"tracks":[{"exempt":"no"}]})", R"({"cameras":[1]})",
        R"({"alerts":[{"results":[{"ok":"yes"}]}]})", R"({"alerts":[{"accounts":"acc_1"}]})",
        R"({"ack":{"by":{"role":1}}})", R"({"ack":[]})", R"({"id":"inc_1")"}) {
    EXPECT_THROW(DecodeIncident(std::string_view(data)), json::DecodeError) << data;
  }
  // Unknown keys and nulls are left to the reader's leniency.
  const Incident i = DecodeIncident(std::string_view(R"({"id":"inc_1","Colour":3,"ack":null,"tracks":null})"));
  EXPECT_EQ(i.id, "inc_1");
  EXPECT_FALSE(i.ack);
}

TEST(IncidentRecordTest, CloneSharesNothingAndKeepsItsIndex) {
  Incident i = Intrusion();
  Incident copy = i.Clone();
  EXPECT_EQ(copy, i);
  i.tracks.push_back(IncTrack{.row_id = "row4"});
  i.alerts[0].results.clear();
  i.ack->note = "changed";
  i.RebuildIndex();
  EXPECT_EQ(copy.tracks.size(), 3u);
  EXPECT_EQ(copy.alerts[0].results.size(), 1u);
  EXPECT_EQ(copy.ack->note, "seen");
  EXPECT_EQ(copy.by_row.count("row4"), 0u);
  EXPECT_EQ(i.by_row.at("row4"), 3u);
}

TEST(IncidentJSONTest, OwnerForm) {
  const Json j = IncidentJSON(Intrusion(), std::nullopt);
  EXPECT_EQ(j["type"], "incident");
  EXPECT_TRUE(j["end_ms"].is_null());
  EXPECT_EQ(j["cameras"], Json({"cam1", "cam2"}));
  // The first track that is not exempt and has an event.
  EXPECT_EQ(j["event_id"], "evt_3");
  EXPECT_EQ(j["thumb"], "/v1/events/evt_3/thumb?size=m");
  ASSERT_EQ(j["tracks"].size(), 3u);
  EXPECT_EQ(j["tracks"][0], Json::parse(R"({"event_id":"evt_1","track_event_id":"row1","did":"cam1","entered_ms":1000,)"
                                        R"("last_in_ms":4000,"exempt":true,"label":"person","person_id":"per_2"})"));
  EXPECT_EQ(j["tracks"][1]["person_id"], nullptr);
  EXPECT_EQ(j["tracks"][2]["label"], "dog");
  EXPECT_EQ(j["alerts"][0], Json::parse(R"({"at_ms":1200,"repeat":0,"recipients":1,"accounts":["acc_1"],)"
                                        R"("results":[{"kind":"notify","ok":true,"duration_ms":15}]})"));
  EXPECT_EQ(j["alerts"][1]["escalation"], 1);
  EXPECT_FALSE(j["alerts"][0].contains("escalation"));
  EXPECT_EQ(j["alerts"][1]["accounts"], Json::array());
  EXPECT_EQ(j["ack"],
            Json::parse(R"({"at_ms":70000,"by":{"role":"owner","name":"Ann"},"note":"seen","after_ms":69000})"));
  EXPECT_EQ(j["rule_id"], "wr_00000000000000aa");
  EXPECT_EQ(j["rule"], "Night");
  EXPECT_EQ(j["condition"], "present");
  EXPECT_FALSE(j.contains("did"));
  EXPECT_FALSE(j.contains("interrupted"));
}

TEST(IncidentJSONTest, SharedViewersSeeLess) {
  const Json without = IncidentJSON(Intrusion(), IncidentViewer{.names = false});
  EXPECT_EQ(without["tracks"][0]["person_id"], nullptr);
  EXPECT_FALSE(without["alerts"][0].contains("accounts"));
  EXPECT_EQ(without["alerts"][0]["recipients"], 1);
  EXPECT_EQ(without["ack"]["by"], Json({{"role", "owner"}}));
  const Json with = IncidentJSON(Intrusion(), IncidentViewer{.names = true});
  EXPECT_EQ(with["tracks"][0]["person_id"], "per_2");
  EXPECT_FALSE(with["alerts"][0].contains("accounts"));
  // Another viewer's acknowledgement is shown as recorded.
  Incident i = Intrusion();
  i.ack->by = {{"role", "shared"}, {"account_id", "acc_9"}};
  EXPECT_EQ(IncidentJSON(i, IncidentViewer{})["ack"]["by"], Json({{"role", "shared"}, {"account_id", "acc_9"}}));
}

TEST(IncidentJSONTest, TheStateChannelsFormKeepsTheNewestAndTheHeadline) {
  const Incident i = Intrusion();
  const Json cut = IncidentJSON(i, std::nullopt, 1, 2);
  ASSERT_EQ(cut["alerts"].size(), 1u);
  EXPECT_EQ(cut["alerts"][0]["at_ms"], 60000);
  ASSERT_EQ(cut["tracks"].size(), 2u);
  EXPECT_EQ(cut["tracks"][0]["track_event_id"], "row2");
  EXPECT_EQ(cut["tracks"][1]["track_event_id"], "row3");
  // The headline is still the first shown-worthy track's, cut or not.
  EXPECT_EQ(cut["event_id"], IncidentJSON(i, std::nullopt)["event_id"]);
  EXPECT_EQ(cut["event_id"], "evt_3");
  // Limits at or above the lists keep them whole.
  EXPECT_EQ(IncidentJSON(i, std::nullopt, 3, 3), IncidentJSON(i, std::nullopt));
}

TEST(IncidentJSONTest, UnwatchedAndBareForms) {
  Incident u;
  u.kind = "unwatched";
  u.did = "cam1";
  u.reason = "offline";
  u.end_ms = 9000;
  u.interrupted = true;
  Json j = IncidentJSON(u, std::nullopt);
  EXPECT_EQ(j["did"], "cam1");
  EXPECT_EQ(j["reason"], "offline");
  EXPECT_EQ(j["offline_event_id"], nullptr);
  EXPECT_EQ(j["end_ms"], 9000);
  EXPECT_EQ(j["interrupted"], true);
  EXPECT_FALSE(j.contains("rule_id"));
  EXPECT_EQ(j["event_id"], nullptr);
  EXPECT_EQ(j["thumb"], nullptr);
  EXPECT_EQ(j["ack"], nullptr);
  EXPECT_EQ(j["tracks"], Json::array());

  Incident bare;
  bare.kind = "intrusion";
  j = IncidentJSON(bare, std::nullopt);
  EXPECT_EQ(j["rule_id"], nullptr);
  EXPECT_EQ(j["rule"], nullptr);
  EXPECT_EQ(j["condition"], "enter");
  EXPECT_EQ(j["object"], "person");
  EXPECT_FALSE(j.contains("reason"));
}

}  // namespace
}  // namespace tavrel::zones
