#include "vision/xcam/train.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "vision/xcam/errors.h"
#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

// A qualifying track: described, with its local day.
struct Row {
  const Track* t;
  Desc d;
  std::string day;
};

struct Pair {
  Features f;
  std::string key;
  std::string view;
  bool same;
};

// Sample standard deviation of each of n values over the named rows whose
// vector has exactly n values, leaving out negative and NaN values; 1 where
// fewer than 3 values are known.
std::vector<float> Spread(const std::vector<Row>& rows, size_t n, const std::vector<float>& (*pick)(const Row&)) {
  std::vector<float> out(n, 1.0f);
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> vs;
    for (const Row& r : rows) {
      const std::vector<float>& v = pick(r);
      if (r.t->person.empty() || v.size() != n || !(v[i] >= 0)) continue;
      vs.push_back(v[i]);
    }
    if (vs.size() < 3) continue;
    double mean = 0;
    for (double x : vs) mean += x;
    mean /= double(vs.size());
    double ss = 0;
    for (double x : vs) ss += (x - mean) * (x - mean);
    out[i] = float(std::max(std::sqrt(ss / double(vs.size() - 1)), 0.001));
  }
  return out;
}

const Block& AllOf(const Desc& d) { return d.views.at("all"); }

// Per-camera and overall means of the rows' vectors of exactly d values.
void MeansOf(std::span<const ProjRow> rows, std::vector<float> Block::*vector, int64_t d,
             std::map<std::string, std::vector<float>>& cams, std::vector<float>& all) {
  if (d == 0) return;
  std::map<std::string, std::pair<std::vector<double>, int64_t>> sums;
  std::vector<double> total(d);
  int64_t count = 0;
  for (const ProjRow& r : rows) {
    const std::vector<float>& v = r.b->*vector;
    if (int64_t(v.size()) != d) continue;
    auto& [sum, n] = sums[r.cam];
    sum.resize(d);
    for (int64_t i = 0; i < d; ++i) {
      sum[i] += v[i];
      total[i] += v[i];
    }
    ++n;
    ++count;
  }
  for (const auto& [cam, s] : sums) {
    std::vector<float>& mean = cams[cam];
    for (double x : s.first) mean.push_back(float(x / double(s.second)));
  }
  if (count > 0)
    for (double x : total) all.push_back(float(x / double(count)));
}

void LearnProjections(Model& m, std::span<const ProjRow> rows, const TrainOptions& o) {
  MeansOf(rows, &Block::deep, m.deep_dim, m.cam_deep, m.all_deep);
  MeansOf(rows, &Block::colour, m.col_dim, m.cam_col, m.all_col);
  auto deep = LearnProj(rows, &Block::deep, m.deep_dim, m.cam_deep, m.all_deep, o.deep_dims);
  auto col = LearnProj(rows, &Block::colour, m.col_dim, m.cam_col, m.all_col, o.col_dims);
  if (deep) {
    m.deep_proj = std::move(*deep);
  } else {
    m.deep_dim = 0;
  }
  if (col) {
    m.col_proj = std::move(*col);
  } else {
    m.col_dim = 0;
  }
}

}  // namespace

std::vector<int64_t> SelectPairs(int64_t m, int64_t max) {
  std::vector<int64_t> keep;
  if (m <= max) {
    for (int64_t i = 0; i < m; ++i) keep.push_back(i);
    return keep;
  }
  double step = double(m) / double(max);
  for (double p = 0; int64_t(std::floor(p)) < m; p += step) keep.push_back(int64_t(std::floor(p)));
  return keep;
}

std::optional<std::vector<std::vector<float>>> LearnProj(std::span<const ProjRow> rows,
                                                         std::vector<float> Block::*vector, int64_t d,
                                                         const std::map<std::string, std::vector<float>>& cam_means,
                                                         const std::vector<float>& all_mean, int64_t k_wanted) {
  if (d == 0) return std::nullopt;
  static const std::vector<float> kNone;
  std::vector<Vector> cs;
  std::vector<const std::string*> groups;
  for (const ProjRow& r : rows) {
    const std::vector<float>& v = r.b->*vector;
    if (int64_t(v.size()) != d) continue;
    auto cam = cam_means.find(r.cam);
    std::vector<float> c = Centre(v, cam == cam_means.end() ? kNone : cam->second, all_mean);
    cs.emplace_back(c.begin(), c.end());
    groups.push_back(&r.group);
  }
  int64_t n = int64_t(cs.size());
  if (n < 8) return std::nullopt;
  int64_t k = std::min({d, k_wanted, n / 3});
  if (k < 2) return std::nullopt;

  Vector mu(d);
  for (const Vector& c : cs)
    for (int64_t i = 0; i < d; ++i) mu[i] += c[i];
  for (double& x : mu) x /= double(n);
  EigenPairs top = TopEigen(Scatter(cs, mu), size_t(k), 1);
  const std::vector<Vector>& p = top.vectors;

  std::vector<Vector> z(n, Vector(k));
  for (int64_t r = 0; r < n; ++r)
    for (int64_t j = 0; j < k; ++j) z[r][j] = Dot(p[j], cs[r]);
  std::map<std::string, std::pair<Vector, int64_t>> sums;
  for (int64_t r = 0; r < n; ++r) {
    if (groups[r]->empty()) continue;
    auto& [sum, count] = sums[*groups[r]];
    sum.resize(k);
    for (int64_t j = 0; j < k; ++j) sum[j] += z[r][j];
    ++count;
  }
  std::vector<Vector> devs;
  for (int64_t r = 0; r < n; ++r) {
    if (groups[r]->empty()) continue;
    const auto& [sum, count] = sums[*groups[r]];
    if (count < 2) continue;
    Vector dev(k);
    for (int64_t j = 0; j < k; ++j) dev[j] = z[r][j] - sum[j] / double(count);
    devs.push_back(std::move(dev));
  }
  Matrix w = Matrix::New(k, k);
  if (int64_t(devs.size()) < k) {
    for (int64_t i = 0; i < k; ++i) w.set(i, i, 1);
  } else {
    Matrix sw = Scatter(devs, Vector(k));
    for (double& x : sw.a) x /= double(devs.size());
    double trace = 0;
    for (int64_t i = 0; i < k; ++i) trace += sw.at(i, i);
    w = InvSqrt(sw, 0.1 * trace / double(k) + 1e-9);
  }
  std::vector<std::vector<float>> out(k, std::vector<float>(d));
  for (int64_t m = 0; m < k; ++m)
    for (int64_t j = 0; j < k; ++j) {
      double wmj = w.at(m, j);
      if (wmj == 0) continue;
      for (int64_t i = 0; i < d; ++i) out[m][i] += float(wmj * p[j][i]);
    }
  return out;
}

Vector FitLogistic(const Matrix& x, std::span<const double> labels, std::span<const double> weights,
                   std::span<const double> ridge) {
  size_t n = x.r, p = x.c;
  Vector beta(p);
  std::vector<size_t> nonzero;
  for (int step = 0; step < 50; ++step) {
    Vector g(p);
    Matrix h = Matrix::New(p, p);
    for (size_t r = 0; r < n; ++r) {
      std::span<const double> row = x.row(r);
      double q = 1 / (1 + Exp(-Dot(row, beta)));
      double gw = (q - labels[r]) * weights[r];
      double hw = (1 - q) * q * weights[r];
      nonzero.clear();
      for (size_t l = 0; l < p; ++l)
        if (row[l] != 0) nonzero.push_back(l);
      // Columns that are 0 in this row add exactly 0 to the Hessian: walking
      // only the non-zero ones gives the same sums.
      for (size_t l : nonzero) {
        g[l] += gw * row[l];
        double hl = hw * row[l];
        double* hrow = h.a.data() + l * p;
        for (size_t m : nonzero) hrow[m] += hl * row[m];
      }
    }
    for (size_t j = 0; j < p; ++j) {
      g[j] += ridge[j] * beta[j];
      h.a[j * p + j] += ridge[j] + 1e-9;
    }
    Vector delta = Solve(h, g);
    double largest = 0;
    for (size_t j = 0; j < p; ++j) {
      beta[j] -= delta[j];
      largest = std::max(largest, std::fabs(delta[j]));
    }
    if (largest < 1e-7) break;
  }
  return beta;
}

Model Train(std::span<const Track> tracks, const TrainOptions& options) { return Train(PointersTo(tracks), options); }

Model Train(std::span<const Track* const> tracks, const TrainOptions& options) {
  TrainOptions o = options;  // zero settings take their defaults
  if (o.kind.empty()) o.kind = "day";
  if (o.deep_dims <= 0) o.deep_dims = 64;
  if (o.col_dims <= 0) o.col_dims = 32;
  if (o.max_pairs <= 0) o.max_pairs = 60000;
  if (o.kind != "day" && o.kind != "body") throw Error("xcam: unknown model kind \"" + o.kind + "\"");
  base::Zone loc = o.loc.value_or(base::Zone::Local());
  int64_t now_ns = o.now_ns.value_or(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  bool body = o.kind == "body";

  Model m;
  m.kind = o.kind;
  m.trained_ns = now_ns;
  for (size_t i = body ? 3 : 0; i < kFeatures; ++i) m.use[i] = true;

  std::vector<Row> rows;
  std::set<std::string> people;
  for (const Track* track : tracks) {
    const Track& t = *track;
    Desc d = Describe(t.samples, t.gait);
    if (!Has(d)) continue;
    const Block& all = AllOf(d);
    if (m.deep_dim == 0 && !all.deep.empty()) m.deep_dim = int64_t(all.deep.size());
    if (m.col_dim == 0 && !all.colour.empty()) m.col_dim = int64_t(all.colour.size());
    if (!t.person.empty()) {
      people.insert(t.person);
      ++m.labelled;
      if (t.enrolled) ++m.enrolled;
    }
    rows.push_back({&t, std::move(d), t.Day(loc)});
  }
  m.tracks = int64_t(rows.size());
  m.people = int64_t(people.size());
  if (m.labelled < 6 || m.people < 2) throw Error(kErrNotEnoughLabelled);

  m.shape_std = Spread(rows, 6, [](const Row& r) -> const std::vector<float>& { return AllOf(r.d).shape; });
  m.gait_std = Spread(rows, 4, [](const Row& r) -> const std::vector<float>& { return r.d.gait; });

  if (!body) {
    std::vector<ProjRow> proj;
    for (const Row& r : rows)
      proj.push_back({&AllOf(r.d), r.t->camera, r.t->person.empty() ? "" : r.t->person + "@" + r.day});
    LearnProjections(m, proj, o);
  }

  std::vector<Emb> embs;
  std::vector<const Row*> labelled;
  for (const Row& r : rows) {
    if (!r.t->Labelled()) continue;
    labelled.push_back(&r);
    embs.push_back(m.Embed(r.d, r.t->camera));
  }
  auto allowed = [&](size_t a, size_t b) {
    const Row& ra = *labelled[a];
    const Row& rb = *labelled[b];
    return a != b && !rb.t->person.empty() && !ra.t->enrolled && (body ? ra.day != rb.day : ra.day == rb.day);
  };
  // Counted first and featured only when selected: a month of a household
  // admits millions of pairs, and the selection depends only on the count.
  int64_t admitted = 0;
  for (size_t a = 0; a < labelled.size(); ++a)
    for (size_t b = 0; b < labelled.size(); ++b) admitted += allowed(a, b) ? 1 : 0;
  std::vector<int64_t> keep = SelectPairs(admitted, o.max_pairs);
  std::vector<Pair> pairs;
  pairs.reserve(keep.size());
  int64_t index = 0;
  size_t next = 0;
  for (size_t a = 0; a < labelled.size() && next < keep.size(); ++a)
    for (size_t b = 0; b < labelled.size() && next < keep.size(); ++b) {
      if (!allowed(a, b)) continue;
      if (index++ != keep[next]) continue;
      ++next;
      PairFeatureSet p = PairFeaturesOf(&m, embs[a], embs[b]);
      const Track& ta = *labelled[a]->t;
      const Track& tb = *labelled[b]->t;
      pairs.push_back({p.f, PairKey(ta.camera, tb.camera), p.label, !ta.person.empty() && ta.person == tb.person});
    }

  m.pairs = int64_t(pairs.size());
  int64_t same = 0;
  for (const Pair& p : pairs) same += p.same ? 1 : 0;
  m.positive = same;
  int64_t other = m.pairs - same;
  if (same < 3 || other < 3) throw Error(kErrNotEnoughLabelled);

  Features mean{};
  for (size_t i = 0; i < kFeatures; ++i) {
    double sum = 0;
    int64_t n = 0;
    for (const Pair& p : pairs)
      if (!std::isnan(p.f[i])) {
        sum += p.f[i];
        ++n;
      }
    mean[i] = n > 0 ? sum / double(n) : 0;
  }
  m.feat_mean = mean;

  std::vector<size_t> used;
  for (size_t i = 0; i < kFeatures; ++i)
    if (m.use[i]) used.push_back(i);
  std::set<std::string> names;
  for (const Pair& p : pairs) {
    names.insert("p:" + p.key);
    names.insert("v:" + p.view);
  }
  std::map<std::string, size_t> column;
  size_t cols = 1 + used.size();
  for (const std::string& name : names) column[name] = cols++;

  Matrix x = Matrix::New(pairs.size(), cols);
  Vector labels(pairs.size()), weights(pairs.size()), ridge(cols, 0.02);
  ridge[0] = 0;
  for (size_t u = 0; u < used.size(); ++u) ridge[1 + u] = 0.001;
  for (size_t r = 0; r < pairs.size(); ++r) {
    const Pair& p = pairs[r];
    std::span<double> row = x.row(r);
    row[0] = 1;
    for (size_t u = 0; u < used.size(); ++u) row[1 + u] = std::isnan(p.f[used[u]]) ? mean[used[u]] : p.f[used[u]];
    row[column["p:" + p.key]] = 1;
    row[column["v:" + p.view]] = 1;
    labels[r] = p.same ? 1 : 0;
    weights[r] = p.same ? 0.5 / double(same) : 0.5 / double(other);
  }
  Vector beta = FitLogistic(x, labels, weights, ridge);

  std::array<double, kFeatures + 1> w{};
  w[0] = beta[0];
  for (size_t u = 0; u < used.size(); ++u) w[used[u] + 1] = beta[1 + u];
  m.weights = w;
  for (const auto& [name, col] : column) {
    (name[0] == 'p' ? m.pair_bias : m.view_bias)[name.substr(2)] = beta[col];
  }
  return m;
}

}  // namespace tavrel::xcam
