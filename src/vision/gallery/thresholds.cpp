// Everyone's face threshold and similar list (the profiles rows), rebuilt
// after every write that may change them. A person's level depends on their
// own face samples and on how close their prototypes come to anyone else's,
// so the work is kept between writes: each person's prototypes and own
// spread, and the closeness of every two people. A write then reads again
// only the people it changed (named by the caller, or found by the
// signature of their samples and prototypes) and compares them with the
// others, instead of opening and comparing everyone's vectors.
//
// The memo lives under the write lock. It is trusted only after the write
// that made it committed: a write that fails leaves it untrusted, and the
// next one reads everyone again, as does the first after opening.
#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "vision/gallery/candidates.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/prototypes.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

const Modality kFace = "face";

// The similar list as stored: person_id then similarity, floats in their
// shortest form.
std::string SimilarJson(const std::vector<std::pair<std::string, float>>& similar) {
  std::string out = "[";
  for (const auto& [id, sim] : similar) {
    if (out.size() > 1) out += ',';
    char num[32];
    auto end = std::to_chars(num, num + sizeof num, sim).ptr;
    out += "{\"person_id\":\"" + id + "\",\"similarity\":" + std::string(num, end) + "}";
  }
  return out + "]";
}

// What a person's level is made of, as counted in the database: their
// accepted face embeddings and their prototypes (how many, and which rows).
struct Signature {
  int64_t embeddings = 0;
  double embedding_rows = 0;
  int64_t prototypes = 0;
  double prototype_rows = 0;
  bool operator==(const Signature&) const = default;
};

std::unordered_map<std::string, Signature> Signatures(store::Db& q, const ModelTag& model) {
  return MapDb([&] {
    std::unordered_map<std::string, Signature> out;
    auto e = q.Query(
        "SELECT s.person_id, COUNT(*), TOTAL(e.rowid) FROM samples s JOIN embeddings e ON e.sample_id = s.id "
        "WHERE s.type = ? AND s.status = 'accepted' AND e.variant = 'plain' AND e.model_name = ? "
        "AND e.model_version = ? GROUP BY s.person_id",
        kFace, model.name, model.version);
    while (e.Step()) {
      Signature& s = out[e.Text(0)];
      s.embeddings = e.Int(1);
      s.embedding_rows = e.Real(2);
    }
    auto p = q.Query(
        "SELECT person_id, COUNT(*), TOTAL(rowid) FROM prototypes WHERE variant = 'plain' AND model_name = ? "
        "AND model_version = ? GROUP BY person_id",
        model.name, model.version);
    while (p.Step()) {
      Signature& s = out[p.Text(0)];
      s.prototypes = p.Int(1);
      s.prototype_rows = p.Real(2);
    }
    return out;
  });
}

VectorSet PersonPrototypes(store::Db& q, const Keyset& keys, const std::string& person_id, const ModelTag& model) {
  return MapDb([&] {
    VectorSet out;
    auto s = q.Query(
        "SELECT sample_id, data FROM prototypes WHERE person_id = ? AND variant = 'plain' AND model_name = ? AND "
        "model_version = ? ORDER BY idx",
        person_id, model.name, model.version);
    while (s.Step()) {
      out.Add(keys.OpenVec(s.Blob(1), {labels::kPrototype, person_id, "plain", model.name, model.version, s.Text(0)}));
    }
    return out;
  });
}

}  // namespace

struct Store::ThresholdMemo {
  struct Person {
    VectorSet protos;
    float spread = 0;    // the level from the person's own vectors alone
    float sibling = -2;  // the highest closeness to anyone else; -2: none
    Signature sig;
    std::optional<std::pair<float, std::string>> stored;  // the profiles row
    // This write changed the sibling (dirty), or may have changed the
    // similar list or lowered the sibling (rescan: the row is read again).
    bool dirty = false, rescan = true;
  };
  ModelTag model;
  bool trusted = false;
  const Wtx* building = nullptr;  // the write whose changes it holds
  std::unordered_map<std::string, Person> people;
  // By person, the closeness to each other person, both with prototypes.
  std::unordered_map<std::string, std::unordered_map<std::string, float>> close;
};

void Store::RebuildThresholds(Wtx& tx, const ModelTag& model, const std::vector<std::string>& changed) {
  if (!threshold_memo_) threshold_memo_ = std::make_shared<ThresholdMemo>();
  ThresholdMemo& m = *threshold_memo_;
  const bool full = !(m.trusted || m.building == &tx) || !(m.model == model);
  if (full) {
    m.people.clear();
    m.close.clear();
    m.model = model;
  }
  if (m.building != &tx) {
    m.trusted = false;
    m.building = &tx;
    tx.After([memo = threshold_memo_] {
      memo->trusted = true;
      memo->building = nullptr;
    });
    tx.Undo([memo = threshold_memo_] { memo->building = nullptr; });
  }

  const std::vector<std::string> people = QueryStrings(tx.db(), "SELECT id FROM people ORDER BY seq");
  std::unordered_map<std::string, size_t> order;
  for (size_t i = 0; i < people.size(); ++i) order.emplace(people[i], i);

  // One closeness of person id changed from old to now (none: absent).
  // Most changes leave the sibling and the similar list as they were.
  const auto changed_one = [&](const std::string& id, std::optional<float> old, std::optional<float> now) {
    ThresholdMemo::Person& p = m.people[id];
    if (p.rescan) return;
    const float before = p.sibling;
    if (old && *old >= before && !(now && *now >= *old)) p.rescan = true;  // the highest may have gone
    if ((old && *old >= thresholds_.face_reject) || (now && *now >= thresholds_.face_reject)) p.rescan = true;
    if (now && *now > before) {
      p.sibling = *now;
      p.dirty = true;
    }
  };
  // A person's closeness row is dropped: each other row loses its entry.
  const auto drop_row = [&](const std::string& id, const std::unordered_set<std::string>& skip) {
    auto row = m.close.find(id);
    if (row == m.close.end()) return;
    for (const auto& [other, c] : row->second) {
      if (skip.contains(other)) continue;
      m.close[other].erase(id);
      changed_one(other, c, std::nullopt);
    }
    m.close.erase(row);
  };

  const std::unordered_set<std::string> none;
  for (auto it = m.people.begin(); it != m.people.end();) {
    if (order.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string gone = it->first;
    it = m.people.erase(it);
    drop_row(gone, none);
  }

  // Who is read again: the people named, new ones, and anyone whose
  // samples or prototypes no longer match what was read.
  std::unordered_map<std::string, Signature> sigs = Signatures(tx.db(), model);
  const std::unordered_set<std::string> named(changed.begin(), changed.end());
  std::vector<std::string> reread;
  for (const std::string& id : people) {
    auto it = m.people.find(id);
    if (full || it == m.people.end() || named.contains(id) || !(it->second.sig == sigs[id])) reread.push_back(id);
  }
  const std::unordered_set<std::string> fresh(reread.begin(), reread.end());
  if (full) {
    MapDb([&] {
      auto s = tx.db().Query(
          "SELECT person_id, threshold, similar FROM profiles WHERE model_name = ? AND "
          "model_version = ?",
          model.name, model.version);
      while (s.Step()) m.people[s.Text(0)].stored = std::pair{float(s.Real(1)), s.Text(2)};
    });
  }
  for (const std::string& id : reread) {
    ThresholdMemo::Person& p = m.people[id];
    p.rescan = true;
    p.sig = sigs[id];
    p.protos = PersonPrototypes(tx.db(), *keys_, id, model);
    std::vector<Candidate> cands = LoadCandidates(tx.db(), *keys_, id, kFace, "plain", model);
    std::vector<std::span<const float>> vectors;
    for (const auto& c : cands) vectors.emplace_back(c.vec);
    p.spread = PersonThreshold(vectors, thresholds_, -2);
    if (!full && !p.stored) {
      MapDb([&] {
        auto s = tx.db().Query(
            "SELECT threshold, similar FROM profiles WHERE person_id = ? AND model_name = ? AND model_version = ?", id,
            model.name, model.version);
        if (s.Step()) p.stored = std::pair{float(s.Real(0)), s.Text(1)};
      });
    }
  }
  // The closeness of each person read again to everyone with prototypes;
  // two read again are compared once, by the earlier of them.
  for (const std::string& id : reread) drop_row(id, fresh);
  for (const std::string& id : reread) {
    const ThresholdMemo::Person& p = m.people[id];
    if (p.protos.empty()) continue;
    for (const std::string& other : people) {
      if (other == id || (fresh.contains(other) && order[other] < order[id])) continue;
      const ThresholdMemo::Person& o = m.people[other];
      if (o.protos.empty()) continue;
      const float c = order[id] < order[other] ? Closeness(p.protos, o.protos) : Closeness(o.protos, p.protos);
      m.close[id][other] = c;
      m.close[other][id] = c;
      if (!fresh.contains(other)) changed_one(other, std::nullopt, c);
    }
  }

  for (const std::string& id : people) {
    ThresholdMemo::Person& p = m.people[id];
    if (!p.rescan && !p.dirty) continue;
    std::string json;
    if (p.rescan || !p.stored) {
      p.sibling = -2;
      std::vector<std::pair<size_t, float>> near;  // (creation order, closeness)
      for (const auto& [other, c] : m.close[id]) {
        p.sibling = std::max(p.sibling, c);
        if (c >= thresholds_.face_reject) near.emplace_back(order[other], c);
      }
      // Most similar first; equals in creation order.
      std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      std::vector<std::pair<std::string, float>> similar;
      for (const auto& [at, c] : near) similar.emplace_back(people[at], c);
      json = SimilarJson(similar);
    } else {
      json = p.stored->second;  // only the sibling moved, below every similar one
    }
    p.rescan = p.dirty = false;
    float threshold = p.spread;
    if (p.sibling >= -1) {
      threshold = std::min(std::max(threshold, p.sibling + thresholds_.sibling_margin), thresholds_.face_match_max);
    }
    if (p.stored && p.stored->first == threshold && p.stored->second == json) continue;
    tx.Exec(
        "INSERT OR REPLACE INTO profiles (person_id, model_name, model_version, threshold, similar) "
        "VALUES (?, ?, ?, ?, ?)",
        id, model.name, model.version, double(threshold), json);
    p.stored = std::pair{threshold, std::move(json)};
    tx.MarkDirty();
  }
}

}  // namespace tavrel::gallery
