// Test helper: a pair model whose probabilities come from a table, so a
// test chooses every score the decision sees.
//
// Each track carries its key as its only gait value; Prob(a, b) is the
// table's entry for (key of a, key of b), else the fallback. Counts its
// embeddings. Thread-safe (the table is fixed after construction).
#pragma once

#include <atomic>
#include <map>
#include <utility>

#include "vision/xcam/model.h"

namespace tavrel::xcam {

class TableModel : public Model {
 public:
  using Table = std::map<std::pair<float, float>, double>;

  TableModel(std::string kind_of, Table table, double fallback = 0) : table_(std::move(table)), fallback_(fallback) {
    kind = std::move(kind_of);
  }

  Emb Embed(const Desc& d, const std::string& camera) const override {
    embeds.fetch_add(1);
    Emb e{camera, d.main, d.elev, {}, d.gait};
    auto all = d.views.find("all");
    if (all == d.views.end()) return e;
    if (!all->second.deep.empty()) with_deep.fetch_add(1);
    e.views["all"] = {all->second.deep, {}, all->second.colour, all->second.shape, all->second.n};
    return e;
  }

  double Prob(const Emb& a, const Emb& b) const override {
    auto it = table_.find({KeyOf(a), KeyOf(b)});
    return it == table_.end() ? fallback_ : it->second;
  }

  static float KeyOf(const Emb& e) { return e.gait.empty() ? -1 : e.gait[0]; }

  mutable std::atomic<int> embeds{0};
  mutable std::atomic<int> with_deep{0};

 private:
  Table table_;
  double fallback_;
};

// A ready operating point with these thresholds.
inline OperatingPoint Ready(double appearance, double app_margin, double handoff = 2, double handoff_margin = 0) {
  OperatingPoint p;
  p.ready = true;
  p.appearance = appearance;
  p.app_margin = app_margin;
  p.handoff = handoff;
  p.handoff_margin = handoff_margin;
  return p;
}

}  // namespace tavrel::xcam
