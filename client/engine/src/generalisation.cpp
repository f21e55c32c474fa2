// Merge of three captures: every capture aligned onto every other, the
// capture that agrees best as reference, and the minutiae that the captures
// confirm, in the reference's frame.
#include "generalisation.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "clientengine/engine.h"
#include "matcher.h"

namespace clientengine {
namespace {

using Match = std::pair<int, int>;  // minutia index in the first, in the second template

// oneToOne holds entries whose minutiae appear in no other entry of the couple, and conflicting
// holds entries that share a minutia with another entry on either side.
struct Couple {
  std::vector<Match> oneToOne, conflicting;  // first template = the lower capture index
};

// Joins the two directions of a couple and splits one-to-one from conflicting entries.
Couple SplitCouple(const std::vector<Match>& forward, const std::vector<Match>& backward) {
  // Backward entries are swapped into forward orientation and added only when absent, so a pair
  // found in both directions counts once.
  std::vector<Match> joined = forward;
  for (const Match& m : backward) {
    const Match turned{m.second, m.first};
    if (std::find(joined.begin(), joined.end(), turned) == joined.end()) joined.push_back(turned);
  }
  Couple couple;
  for (const Match& m : joined) {
    int sharing = 0;
    // The count includes m itself, so more than 1 means another entry shares a minutia. For joined
    // {(1,2),(1,3),(4,5)}, (1,2) and (1,3) go to conflicting and (4,5) to oneToOne.
    for (const Match& o : joined) sharing += o.first == m.first || o.second == m.second;
    (sharing > 1 ? couple.conflicting : couple.oneToOne).push_back(m);
  }
  return couple;
}

// Swaps the two sides of every entry, so a couple can be read with the other template first.
std::vector<Match> Turned(const std::vector<Match>& list) {
  std::vector<Match> out;
  for (const Match& m : list) out.push_back({m.second, m.first});
  return out;
}

// Members must be non-empty, since n divides. Position, deviation and ridge are truncated integer
// means.
Minutia MergeMinutiae(const std::vector<const Minutia*>& members) {
  const int n = int(members.size());
  int x = 0, y = 0, endings = 0, bifurcations = 0, deviation = 0, ridge = 0, lo = 255, hi = 0, dirSum = 0;
  for (const Minutia* m : members) {
    x += m->x, y += m->y, deviation += m->deviation, ridge += m->ridge;
    endings += m->kind == kEnding, bifurcations += m->kind == kBifurcation;
    lo = std::min<int>(lo, m->direction), hi = std::max<int>(hi, m->direction), dirSum += m->direction;
  }
  int direction;
  // Directions run 0..239 around a circle. When the spread reaches 120, values from 120 are
  // shifted down by 240 before averaging: 200 and 20 become -40 and 20, whose mean is -10, giving
  // 230.
  if (hi - lo < 120) {
    direction = dirSum / n;
  } else {
    int sum = 0;
    for (const Minutia* m : members) sum += m->direction >= 120 ? m->direction - 240 : m->direction;
    direction = sum / n;
    if (direction < 0) direction += 240;
  }
  // Majority kind, with a tie going to ending; kKindNone only when no member is an ending or a
  // bifurcation.
  const int kind = bifurcations > endings ? kBifurcation : endings ? kEnding : kKindNone;
  return Minutia{x / n, y / n, kind, uint8_t(direction), uint8_t(deviation / n), uint8_t(ridge / n), 0};
}

}  // namespace

int MergeCaptures(EngineContext& c, const FeatureSet& t0, const FeatureSet& t1, const FeatureSet& t2,
                  FeatureSet& merged) {
  const FeatureSet* T[3] = {&t0, &t1, &t2};
  std::unique_ptr<FeatureSet> moved[3][3];
  std::vector<Match> matches[3][3];
  // One record is reused by all six alignments, so its pairs are copied out right after each call.
  auto record = std::make_unique<EngineMatchResult>();
  static constexpr int kOrder[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
  // All six ordered pairs are aligned. A single score below mergeMinimumScore returns
  // ENGINE_E_NOMATCH before merged is touched.
  for (const auto& [a, b] : kOrder) {
    moved[a][b] = std::make_unique<FeatureSet>();
    const int score = AlignFeatureSets(c, *T[a], *T[b], *moved[a][b], *record);
    // A failed comparison (matcher errors included) is a weak alignment.
    if (score < c.mergeMinimumScore) return ENGINE_E_NOMATCH;
    for (int i = 0; i < record->pairCount; ++i) matches[a][b].push_back({record->indexA[i], record->indexB[i]});
  }
  // Couples by their lower index; each alignment sees them in its own orientation.
  Couple couples[3][3];
  // Only a < b is computed; the mirrored couple is the turned copy, so in couples[i][j] the first
  // index always refers to capture i.
  for (const auto& [a, b] : kOrder) {
    if (a > b) continue;
    couples[a][b] = SplitCouple(matches[a][b], matches[b][a]);
    couples[b][a] = Couple{Turned(couples[a][b].oneToOne), Turned(couples[a][b].conflicting)};
  }
  // The reference is the capture with the most one-to-one entries over its two couples. The strict
  // comparison gives ties to the lower index: counts 5, 7, 7 give r = 1.
  int r = 0, bestCount = -1;
  for (int i = 0; i < 3; ++i) {
    int count = 0;
    for (int j = 0; j < 3; ++j)
      if (j != i) count += int(couples[i][j].oneToOne.size());
    if (count > bestCount) bestCount = count, r = i;
  }
  // The other two captures in ascending order, so couples[x][y] reads X first.
  const int x = r == 0 ? 1 : 0, y = r == 2 ? 1 : 2;
  // The three captures in the reference's frame, by role R, X, Y.
  const int index[3] = {r, x, y};
  const FeatureSet* frame[3] = {T[r], moved[r][x].get(), moved[r][y].get()};
  const std::vector<Match>* conflicts[3] = {&couples[r][x].conflicting, &couples[r][y].conflicting,
                                            &couples[x][y].conflicting};
  static constexpr int kRoles[3][2] = {{0, 1}, {0, 2}, {1, 2}};  // (R, X), (R, Y), (X, Y)

  // Header, singular points and grid come from the reference unchanged; only minutiae are merged.
  merged.Clear();
  merged.header = T[r]->header;
  merged.singularCount = T[r]->singularCount;
  std::copy(T[r]->singular, T[r]->singular + T[r]->singularCount, merged.singular);
  merged.gridWidth = T[r]->gridWidth, merged.gridHeight = T[r]->gridHeight;
  std::copy(T[r]->grid, T[r]->grid + kGrid * kGrid, merged.grid);
  // Minutiae beyond kMaxPackedMinutiae are dropped, so clusters, appended first, take precedence.
  auto append = [&](const Minutia& m) {
    if (merged.minutiaCount < kMaxPackedMinutiae) merged.minutiae[merged.minutiaCount++] = m;
  };

  // Clusters of conflicting entries.
  std::array<std::vector<int>, 3> label;
  for (int role = 0; role < 3; ++role) label[role].assign(frame[role]->minutiaCount, -1);
  std::array<std::vector<bool>, 3> done;
  for (int k = 0; k < 3; ++k) done[k].assign(conflicts[k]->size(), false);
  // Each pass seeds a cluster with the first unprocessed conflicting entry. It then sweeps until
  // no entry touching the cluster remains, joining entries across all three couples. The loop
  // stops once every conflicting entry is done.
  for (int cluster = 0;; ++cluster) {
    bool started = false;
    for (int k = 0; k < 3 && !started; ++k)
      for (size_t e = 0; e < conflicts[k]->size() && !started; ++e) {
        if (done[k][e]) continue;
        const Match& m = (*conflicts[k])[e];
        label[kRoles[k][0]][m.first] = label[kRoles[k][1]][m.second] = cluster;
        done[k][e] = started = true;
      }
    if (!started) break;
    for (bool added = true; added;) {
      added = false;
      for (int k = 0; k < 3; ++k)
        for (size_t e = 0; e < conflicts[k]->size(); ++e) {
          if (done[k][e]) continue;
          const Match& m = (*conflicts[k])[e];
          int& la = label[kRoles[k][0]][m.first];
          int& lb = label[kRoles[k][1]][m.second];
          if (la != cluster && lb != cluster) continue;
          la = lb = cluster;
          done[k][e] = added = true;
        }
    }
    // The capture with the most minutiae in the cluster gives them all.
    int winner = -1, winnerCount = 0;
    for (int capture = 0; capture < 3; ++capture) {
      // Captures are visited by index and mapped to roles, so ties go to the lowest capture index.
      const int role = int(std::find(index, index + 3, capture) - index);
      const int count = int(std::count(label[role].begin(), label[role].end(), cluster));
      if (count > winnerCount) winnerCount = count, winner = role;
    }
    // The winner's clustered minutiae are appended as they are, without averaging.
    for (int i = 0; winner >= 0 && i < frame[winner]->minutiaCount; ++i)
      if (label[winner][i] == cluster) append(frame[winner]->minutiae[i]);
  }

  // One-to-one correspondences: three-way first, then the couples.
  const std::vector<Match>& rx = couples[r][x].oneToOne;
  const std::vector<Match>& ry = couples[r][y].oneToOne;
  const std::vector<Match>& xy = couples[x][y].oneToOne;
  // Marks couple entries already folded into an earlier merged minutia.
  std::vector<bool> usedRY(ry.size(), false), usedXY(xy.size(), false);
  // Consumes the first unused X-Y entry with the given X minutia (byX) or Y minutia, so that
  // correspondence is not merged again at the end.
  auto useFirstXY = [&](bool byX, int minutia) {
    for (size_t e = 0; e < xy.size(); ++e)
      if (!usedXY[e] && (byX ? xy[e].first : xy[e].second) == minutia) {
        usedXY[e] = true;
        return;
      }
  };
  const Minutia* R = frame[0]->minutiae;
  const Minutia* X = frame[1]->minutiae;
  const Minutia* Y = frame[2]->minutiae;
  for (const Match& m : rx) {
    std::vector<const Minutia*> members = {&R[m.first], &X[m.second]};
    // The first unused R-Y entry on the same R minutia turns the pair into a three-way merge.
    for (size_t e = 0; e < ry.size(); ++e)
      if (!usedRY[e] && ry[e].first == m.first) {
        members.push_back(&Y[ry[e].second]);
        usedRY[e] = true;
        break;
      }
    append(MergeMinutiae(members));
    useFirstXY(true, m.second);
  }
  // R-Y entries not absorbed by a three-way merge are merged as pairs.
  for (size_t e = 0; e < ry.size(); ++e) {
    if (usedRY[e]) continue;
    append(MergeMinutiae({&R[ry[e].first], &Y[ry[e].second]}));
    useFirstXY(false, ry[e].second);
  }
  // X-Y correspondences still unused are merged without a reference minutia.
  for (size_t e = 0; e < xy.size(); ++e)
    if (!usedXY[e]) append(MergeMinutiae({&X[xy[e].first], &Y[xy[e].second]}));
  // The reference's capture index, 0..2.
  return r;
}

}  // namespace clientengine
