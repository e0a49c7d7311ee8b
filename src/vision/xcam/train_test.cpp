#include "vision/xcam/train.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vision/gallery/cosine/numpy_testing.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/numpy_logistic_testing.h"
#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
const int64_t kNoon = *ParseTime("2026-01-05T12:00:00Z");

// A track with one look: a shape vector that tells people apart a little.
Track Named(const std::string& id, const std::string& person, const std::string& camera, int64_t start_ns,
            float shape = 1) {
  Track t;
  t.id = id;
  t.person = person;
  t.camera = camera;
  t.start_ns = start_ns;
  t.end_ns = start_ns + 5 * kSecond;
  Sample s;
  s.at_ns = start_ns;
  s.shape = {shape, shape, shape, shape, shape, -1};
  t.samples = {s};
  return t;
}

TrainOptions Utc(const std::string& kind = "day") {
  TrainOptions o;
  o.kind = kind;
  o.loc = base::Zone();
  o.now_ns = kNoon;
  return o;
}

TEST(TrainTest, RefusesTooFewNamedTracksOrPeople) {
  std::vector<Track> five;
  for (int i = 0; i < 5; ++i) five.push_back(Named("t" + std::to_string(i), i % 2 ? "a" : "b", "c", kNoon + i));
  // Named tracks without any appearance data do not count.
  Track empty = Named("x", "a", "c", kNoon);
  empty.samples.clear();
  five.push_back(empty);
  try {
    Train(five, Utc());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNotEnoughLabelled));
  }
  std::vector<Track> one_person;
  for (int i = 0; i < 20; ++i) one_person.push_back(Named("t" + std::to_string(i), "a", "c", kNoon + i));
  EXPECT_THROW(Train(one_person, Utc()), Error);
}

// Pairs admitted among: three named tracks of a and three of b on one day,
// and the extra tracks of the case.
struct PairCase {
  const char* name;
  std::vector<Track> extra;
  const char* kind;
  int64_t pairs;
};

TEST(TrainTest, AdmitsPairsAsAllowed) {
  std::vector<Track> base;
  for (int i = 0; i < 3; ++i) {
    base.push_back(Named("a" + std::to_string(i), "a", "c1", kNoon + i * kSecond, 1));
    base.push_back(Named("b" + std::to_string(i), "b", "c2", kNoon + i * kSecond, 2));
  }
  Track stranger = Named("s", "", "c1", kNoon, 3);
  stranger.stranger = true;
  Track unnamed = Named("u", "", "c1", kNoon, 3);
  Track enrolled = Named("e", "a", "enrolled", kNoon, 1);
  enrolled.enrolled = true;
  Track enrolled2 = enrolled;
  enrolled2.id = "e2";
  Track other_day = Named("d", "a", "c1", kNoon + 86400 * kSecond, 1);
  PairCase cases[] = {
      // 6 x 5 ordered pairs.
      {"six named", {}, "day", 30},
      // A stranger pairs only as the first track: with the 6 named ones.
      {"stranger", {stranger}, "day", 36},
      {"unnamed tracks take no part", {unnamed}, "day", 30},
      // An enrolled track only as the second: 6 more.
      {"enrolled", {enrolled}, "day", 36},
      {"two enrolled never pair", {enrolled, enrolled2}, "day", 42},
      // The other day's track pairs both ways with all six in a body model,
      // not at all in a day model.
      {"other day, day model", {other_day}, "day", 30},
      {"other day, body model", {other_day}, "body", 12},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Track> tracks = base;
    tracks.insert(tracks.end(), c.extra.begin(), c.extra.end());
    if (std::string(c.kind) == "body") {
      // Body pairs need tracks of other days on both sides.
      for (int i = 0; i < 3; ++i) tracks.push_back(Named("n" + std::to_string(i), "b", "c2", kNoon + 86400 * kSecond));
      Model m = Train(tracks, Utc("body"));
      // 6 day-one tracks x 4 day-two named tracks, both ways.
      EXPECT_EQ(m.pairs, 6 * 4 * 2);
      continue;
    }
    Model m = Train(tracks, Utc(c.kind));
    EXPECT_EQ(m.pairs, c.pairs);
  }
}

TEST(TrainTest, TakesTheLocalDayInTheGivenZone) {
  base::Zone berlin = base::Zone::Named("Europe/Berlin");
  std::vector<Track> tracks;
  // 22:59:59 UTC is 23:59:59 in Berlin; 23:00:01 UTC is the next day there.
  int64_t late = *ParseTime("2026-01-05T22:59:59Z"), early = *ParseTime("2026-01-05T23:00:01Z");
  for (int i = 0; i < 3; ++i) {
    tracks.push_back(Named("a" + std::to_string(i), "a", "c1", late - i * kSecond, 1));
    tracks.push_back(Named("b" + std::to_string(i), "b", "c2", early + i * kSecond, 2));
  }
  tracks.push_back(Named("a3", "a", "c1", early + 10 * kSecond, 1));
  tracks.push_back(Named("b3", "b", "c2", late - 10 * kSecond, 2));
  TrainOptions o = Utc();
  EXPECT_EQ(Train(tracks, o).pairs, 8 * 7);  // one UTC day
  o.loc = berlin;
  EXPECT_EQ(Train(tracks, o).pairs, 2 * 4 * 3);  // two Berlin days of four tracks
  o.kind = "body";
  EXPECT_EQ(Train(tracks, o).pairs, 4 * 4 * 2);
  o.loc = base::Zone();
  EXPECT_THROW(Train(tracks, o), Error);  // no pair spans two UTC days
}

TEST(TrainTest, SelectsEvenlyWhenOverTheLimit) {
  EXPECT_EQ(SelectPairs(4, 4), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(SelectPairs(8, 4), (std::vector<int64_t>{0, 2, 4, 6}));
  EXPECT_EQ(SelectPairs(3, 4), (std::vector<int64_t>{0, 1, 2}));
  std::vector<int64_t> odd = SelectPairs(10, 3);
  EXPECT_EQ(odd.front(), 0);
  EXPECT_GE(odd.size(), 3u);
  EXPECT_LE(odd.size(), 4u);

  std::vector<Track> tracks;
  for (int i = 0; i < 4; ++i) {
    tracks.push_back(Named("a" + std::to_string(i), "a", "c1", kNoon + i * kSecond, 1));
    tracks.push_back(Named("b" + std::to_string(i), "b", "c2", kNoon + i * kSecond, 2));
  }
  TrainOptions o = Utc();
  o.max_pairs = 56;  // exactly the 8 x 7 admitted
  Model all = Train(tracks, o);
  EXPECT_EQ(all.pairs, 56);
  o.max_pairs = 28;  // every second one
  Model half = Train(tracks, o);
  EXPECT_EQ(half.pairs, 28);
  // The kept pairs are the even ones of the enumeration order: their
  // same-person count, counted here directly.
  int64_t same = 0, index = 0;
  for (size_t x = 0; x < tracks.size(); ++x)
    for (size_t y = 0; y < tracks.size(); ++y) {
      if (x == y) continue;
      if (index++ % 2 == 0) same += tracks[x].person == tracks[y].person;
    }
  EXPECT_EQ(half.positive, same);
}

TEST(TrainTest, BadTrackValuesNeverReachTheModel) {
  HouseholdOptions ho;
  ho.days = 2;
  ho.cameras = 3;
  ho.visits = 4;
  Household h = SimulateHousehold(ho);
  h.tracks[20].samples[0].deep.Edit()[7] = std::nanf("");
  h.tracks[21].samples[1].colour.Edit()[0] = INFINITY;
  h.tracks[22].samples[0].deep.resize(100);  // another length: left out
  h.tracks[23].gait[2] = std::nanf("");
  h.tracks[24].samples[0].shape[0] = std::nanf("");
  h.tracks[25].id = h.tracks[26].id;  // ids play no part
  h.tracks[27].end_ns = h.tracks[27].start_ns - kSecond;
  TrainOptions o = Utc();
  o.deep_dims = 4;
  Model m = Train(h.tracks, o);
  EXPECT_EQ(m.deep_dim, 768);
  EXPECT_NO_THROW(ReadModel(WriteModel(m)));  // the writer refuses any NaN
  o.kind = "body";
  EXPECT_NO_THROW(ReadModel(WriteModel(Train(h.tracks, o))));
}

TEST(TrainTest, BodyModelLearnsNoProjections) {
  HouseholdOptions ho;
  ho.days = 4;
  ho.cameras = 3;
  ho.visits = 3;
  Household h = SimulateHousehold(ho);
  Model m = Train(h.tracks, Utc("body"));
  EXPECT_EQ((*m.weights)[1], 0);
  EXPECT_EQ((*m.weights)[2], 0);
  EXPECT_EQ((*m.weights)[3], 0);
  EXPECT_NE((*m.weights)[4], 0);
  EXPECT_TRUE(m.deep_proj.empty());
  EXPECT_TRUE(m.col_proj.empty());
  EXPECT_TRUE(m.cam_deep.empty());
  EXPECT_EQ(m.deep_dim, 768);
  EXPECT_EQ(m.col_dim, 144);
  EXPECT_EQ(m.use, (std::array<bool, 8>{false, false, false, true, true, true, true, true}));
  EXPECT_NO_THROW(ReadModel(WriteModel(m)));
}

TEST(TrainTest, FewDeepTracksLeaveTheDeepProjectionOut) {
  std::vector<Track> tracks;
  for (int i = 0; i < 12; ++i) {
    Track t = Named("t" + std::to_string(i), i % 2 ? "a" : "b", "c" + std::to_string(i % 3), kNoon + i * kSecond,
                    float(1 + i % 2));
    Random rng(i);
    if (i < 7) t.samples[0].deep = household_detail::Gaussian(rng, 768, 1);
    tracks.push_back(t);
  }
  Model m = Train(tracks, Utc());
  EXPECT_EQ(m.deep_dim, 0);
  EXPECT_TRUE(m.deep_proj.empty());
  EXPECT_EQ(m.cam_deep.size(), 3u);  // the means are still learned
  EXPECT_EQ(m.feat_mean->at(0), 0);  // feature 0 never present
  EXPECT_NO_THROW(ReadModel(WriteModel(m)));
}

double Auc(const Scorer& s, const std::vector<Track>& tracks, base::Zone utc) {
  std::vector<Emb> embs;
  std::vector<const Track*> named;
  for (const Track& t : tracks) {
    if (t.person.empty() || t.enrolled) continue;
    embs.push_back(s.Embed(Describe(t.samples, t.gait), t.camera));
    named.push_back(&t);
  }
  std::vector<double> same, other;
  for (size_t a = 0; a < named.size(); ++a)
    for (size_t b = 0; b < named.size(); ++b) {
      if (a == b || named[a]->Day(utc) != named[b]->Day(utc)) continue;
      (named[a]->person == named[b]->person ? same : other).push_back(s.Prob(embs[a], embs[b]));
    }
  std::sort(other.begin(), other.end());
  double wins = 0;
  for (double x : same) wins += double(std::lower_bound(other.begin(), other.end(), x) - other.begin());
  return wins / (double(same.size()) * double(other.size()));
}

TEST(TrainTest, LearnedDayModelBeatsTheRawOneOnHeldOutDays) {
  // Strong camera biases and alike clothes: plain cosines confuse people
  // seen on one camera.
  HouseholdOptions ho;
  ho.days = 8;
  ho.camera_bias = 2.5;
  ho.deep_noise = 1.5;
  ho.palette = 3;
  Household h = SimulateHousehold(ho);
  std::vector<Track> train, held;
  const std::string last = FormatTime(ho.start_ns + 6 * 86400 * kSecond).substr(0, 10);
  for (const Track& t : h.tracks) (t.Day(base::Zone()) >= last ? held : train).push_back(t);
  Model m = Train(train, Utc());
  EXPECT_EQ(m.deep_dim, 768);
  EXPECT_EQ(m.deep_proj.size(), 64u);
  EXPECT_EQ(m.col_proj.size(), 32u);
  double learned = Auc(m, held, base::Zone()), raw = Auc(RawModel(), held, base::Zone());
  EXPECT_GT(learned, raw + 0.02) << learned << " vs " << raw;
  EXPECT_GT(learned, 0.95);

  // The same tracks give the same bytes.
  EXPECT_EQ(WriteModel(Train(train, Utc())), WriteModel(m));
}

// numpy's Newton iteration on the same design: the same coefficients.
TEST(TrainTest, LogisticRegressionMatchesNumpy) {
  Random rng(4);
  const size_t n = 3000, p = 6;
  gallery::Matrix design(n, std::vector<float>(p)), y(n, std::vector<float>(1)), w(n, std::vector<float>(1));
  Matrix x = Matrix::New(n, p);
  Vector labels(n), weights(n), ridge = {0, 0.001, 0.001, 0.001, 0.02, 0.02};
  for (size_t r = 0; r < n; ++r) {
    design[r][0] = 1;
    for (size_t j = 1; j < 4; ++j) design[r][j] = float(rng.Normal());
    design[r][4 + rng.Next() % 2] = 1;  // one of two bias columns
    double z = 0.5 + design[r][1] - 2 * design[r][2] + 0.7 * design[r][4];
    y[r][0] = rng.Uniform() < 1 / (1 + std::exp(-z)) ? 1 : 0;
    w[r][0] = float(0.5 + rng.Uniform());
    for (size_t j = 0; j < p; ++j) x.set(r, j, design[r][j]);
    labels[r] = y[r][0];
    weights[r] = w[r][0];
  }
  Vector ours = FitLogistic(x, labels, weights, ridge);
  std::vector<double> theirs = NumpyLogistic(design, y, w, ridge).coefficients;
  ASSERT_EQ(theirs.size(), p);
  for (size_t j = 0; j < p; ++j) EXPECT_NEAR(ours[j], theirs[j], 1e-6) << j;
}

// numpy computes the camera-centred, whitened projection from the raw
// vectors on its own: the same rows up to each row's sign.
TEST(TrainTest, ProjectionMatchesNumpy) {
  Random rng(6);
  const size_t n = 120, d = 24;
  const int64_t k = 6;
  gallery::Matrix vs(n, std::vector<float>(d)), cams(n, std::vector<float>(1)), groups(n, std::vector<float>(1));
  std::vector<Block> blocks(n);
  std::vector<ProjRow> rows;
  std::map<std::string, std::vector<double>> sums;
  std::map<std::string, int> counts;
  std::vector<double> total(d);
  for (size_t r = 0; r < n; ++r) {
    int cam = int(rng.Next() % 3), group = int(r % 15) - 3;  // groups -3..-1: unnamed
    for (size_t j = 0; j < d; ++j) vs[r][j] = float(rng.Normal() + (j < 3 ? group : 0) * 0.5 + cam);
    cams[r][0] = float(cam);
    groups[r][0] = float(group);
    blocks[r].deep = vs[r];
    std::string c = "c" + std::to_string(cam);
    rows.push_back({&blocks[r], c, group < 0 ? "" : "g" + std::to_string(group)});
    sums[c].resize(d);
    for (size_t j = 0; j < d; ++j) {
      sums[c][j] += vs[r][j];
      total[j] += vs[r][j];
    }
    ++counts[c];
  }
  std::map<std::string, std::vector<float>> cam_means;
  for (auto& [c, s] : sums)
    for (double x : s) cam_means[c].push_back(float(x / counts[c]));
  std::vector<float> all_mean;
  for (double x : total) all_mean.push_back(float(x / n));
  auto ours = LearnProj(rows, &Block::deep, int64_t(d), cam_means, all_mean, k);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->size(), size_t(k));
  std::vector<double> theirs = gallery::Numpy(R"(
V = m[0]; cam = m[1][:, 0].astype(int); grp = m[2][:, 0].astype(int); k = 6
C = np.zeros_like(V)
for c in np.unique(cam):
    mean = V[cam == c].astype(np.float64).mean(axis=0).astype(np.float32)
    C[cam == c] = V[cam == c] - mean
C = C.astype(np.float64)
C /= np.linalg.norm(C, axis=1)[:, None]
mu = C.mean(axis=0)
S = (C - mu).T @ (C - mu)
lam, vec = np.linalg.eigh(S)
P = vec[:, ::-1][:, :k].T
Z = C @ P.T
dev = []
for g in np.unique(grp[grp >= 0]):
    sel = grp == g
    if sel.sum() >= 2: dev.append(Z[sel] - Z[sel].mean(axis=0))
D = np.concatenate(dev)
Sw = D.T @ D / len(D)
eps = 0.1 * np.trace(Sw) / k + 1e-9
l, E = np.linalg.eigh(Sw)
W = E @ np.diag(1 / np.sqrt(np.maximum(l, 0) + eps)) @ E.T
out = W @ P)",
                                              {vs, cams, groups});
  ASSERT_EQ(theirs.size(), size_t(k) * d);
  for (int64_t m = 0; m < k; ++m) {
    double dot = 0;
    for (size_t i = 0; i < d; ++i) dot += (*ours)[m][i] * theirs[m * d + i];
    double sign = dot < 0 ? -1 : 1;
    for (size_t i = 0; i < d; ++i) EXPECT_NEAR((*ours)[m][i], sign * theirs[m * d + i], 2e-4) << m << "," << i;
  }
}

}  // namespace
}  // namespace tavrel::xcam
