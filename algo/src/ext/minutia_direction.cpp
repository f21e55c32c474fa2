/*
 * Gives each candidate a direction by tracing the skeleton from it, then trims the candidates and
 * rates them. Each neighbour branch is followed for up to kTraceSteps steps, with step codes
 * matched against a fixed action table; the angles of the last two positions, averaged, give a
 * direction in 256 steps a turn. When exactly three branches trace, BifurcationDirection sets the
 * direction; otherwise the first traced direction is used. TraceDirections, SelectNearestCentre
 * and RateAndWrite run in that order, each checking the candidate count before it works.
 */
#include "ext/minutia_direction.h"

#include <array>
#include <cmath>

#include "ext/candidates.h"

namespace ridge::ext {
namespace {

constexpr int kReach = 9;

// Degrees of (dx, dy) for offsets -9..9, clockwise on the image, 0..360.
const std::array<double, 19 * 19>& AngleTable() {
  // The table of 361 angles is built on first use.
  static const std::array<double, 19 * 19> table = [] {
    std::array<double, 19 * 19> t{};
    for (int dy = -kReach; dy <= kReach; ++dy)
      for (int dx = -kReach; dx <= kReach; ++dx) {
        double a = (dx == 0 && dy == 0) ? 0.0 : std::atan2(dy, dx) * 180.0 / M_PI;
        if (a < 0) a += 360.0;
        // Rounding to four decimals can reach 360, which the next line wraps to 0.
        a = std::round(a * 10000.0) / 10000.0;
        if (a >= 360.0) a -= 360.0;
        t[(dy + kReach) * 19 + dx + kReach] = a;
      }
    return t;
  }();
  return table;
}

double TableAngle(int dx, int dy) { return AngleTable()[(dy + kReach) * 19 + dx + kReach]; }

// A step code paired with an optional pixel to erase and the move to make. For example, code 3
// (above plus above-right) erases the pixel above and moves above-right.
struct TraceAction {
  int code;
  Step clear;  // kNoStep: nothing cleared
  Step move;
};

constexpr Step kUp{0, -1}, kDown{0, 1}, kLeft{-1, 0}, kRight{1, 0};
constexpr Step kUpLeft{-1, -1}, kUpRight{1, -1}, kDownLeft{-1, 1}, kDownRight{1, 1};

constexpr TraceAction kActions[] = {
    {1, kNoStep, kUp},        {41, kNoStep, kUp},          {2, kNoStep, kUpRight},    {3, kUp, kUpRight},
    {4, kNoStep, kRight},     {164, kNoStep, kRight},      {6, kRight, kUpRight},     {8, kNoStep, kDownRight},
    {12, kRight, kDownRight}, {16, kNoStep, kDown},        {146, kNoStep, kDown},     {24, kDown, kDownRight},
    {32, kNoStep, kDownLeft}, {48, kDown, kDownLeft},      {64, kNoStep, kLeft},      {74, kNoStep, kLeft},
    {96, kLeft, kDownLeft},   {128, kNoStep, kUpLeft},     {129, kUp, kUpLeft},       {192, kLeft, kUpLeft},
};

// A code missing from the table returns null, which ends the trace.
const TraceAction* ActionOf(int code) {
  for (const TraceAction& a : kActions)
    if (a.code == code) return &a;
  return nullptr;
}

constexpr Step kTraceOrder[8] = {kUpLeft, kLeft, kDownLeft, kDown, kDownRight, kRight, kUpRight, kUp};

// Distance around the 256-step circle, so Gap(250, 10) = min(240, 16) = 16.
int Gap(int u, int v) {
  const int d = std::abs(u - v);
  return d < 256 - d ? d : 256 - d;
}

struct Tracer {
  Plane& s;
  CandidateList& list;

  Step Offset(int fromX, int fromY, int toX, int toY) const { return {toX - fromX, toY - fromY}; }

  // Traces one branch; returns its direction or -1. Sets `removed` on a stop
  // after the first step.
  int TraceBranch(size_t index, const Step* nbr, int count, int k, bool& removed) {
    const Candidate& c = list[index];
    int x = c.x + nbr[k].dx, y = c.y + nbr[k].dy;
    int px = c.x, py = c.y;
    // The next three start neighbours, taken cyclically, are excluded at every step, so a trace
    // cannot cross to a sibling branch beside the candidate.
    const int ex[3] = {(k + 1) % count, (k + 2) % count, (k + 3) % count};
    double noted = 0;
    for (int step = 1; step <= kTraceSteps; ++step) {
      // The angle is taken before each move, so after the loop it belongs to the position before
      // the last one.
      noted = TableAngle(x - c.x, y - c.y);
      const int code = StepCode(s, x, y, Offset(x, y, px, py),
                                Offset(x, y, c.x + nbr[ex[0]].dx, c.y + nbr[ex[0]].dy),
                                Offset(x, y, c.x + nbr[ex[1]].dx, c.y + nbr[ex[1]].dy),
                                Offset(x, y, c.x + nbr[ex[2]].dx, c.y + nbr[ex[2]].dy));
      const TraceAction* action = ActionOf(code);
      if (!action) {
        // A stop on the first step erases only that pixel. A later stop drops this candidate and
        // every later candidate within one pixel of the stop point.
        if (step == 1) {
          s.at(x, y) = 0;
        } else {
          removed = true;
          for (size_t j = index + 1; j < list.size(); ++j)
            if (std::abs(list[j].x - x) <= 1 && std::abs(list[j].y - y) <= 1) list[j].present = false;
        }
        return -1;
      }
      if (action->clear.dx != kNoStep.dx) s.at(x + action->clear.dx, y + action->clear.dy) = 0;
      px = x;
      py = y;
      x += action->move.dx;
      y += action->move.dy;
    }
    double p7 = noted;
    const double p8 = TableAngle(x - c.x, y - c.y);
    const int dy = y - c.y;
    // Averaging across 0/360 is unwrapped first. With p7 = 350 and the end straight right (p8 =
    // 0), p7 becomes 710 and the mean is 355.
    if (p7 < 1 && dy < 0) p7 += 360;
    if (p7 > 270 && dy == 0) p7 += 360;
    // The mean of the two angles is converted with kDegreesToSteps and wrapped to 0..255.
    return static_cast<int>((p7 + p8) * 0.5 * kDegreesToSteps) & 0xFF;
  }

  void TraceCandidate(size_t index) {
    Candidate& c = list[index];
    Step nbr[8];
    int count = 0;
    for (const Step& d : kTraceOrder)
      if (s.get(c.x + d.dx, c.y + d.dy) & 1) nbr[count++] = d;
    // Candidates with 0, 2 or more than 4 skeleton neighbours are dropped without tracing.
    if (count == 0 || count == 2 || count > 4) {
      c.present = false;
      return;
    }
    int dirs[4];
    int found = 0;
    bool removed = false;
    // Tracing stops at the first branch that removes its candidate.
    for (int k = 0; k < count && !removed; ++k) {
      const int d = TraceBranch(index, nbr, count, k, removed);
      if (d >= 0) dirs[found++] = d;
    }
    // A candidate without any traced branch has no direction and is dropped.
    if (removed || found == 0) {
      c.present = false;
      return;
    }
    c.direction = found == 3 ? BifurcationDirection(dirs) : static_cast<uint8_t>(dirs[0]);
  }
};

}  // namespace

// Takes the two closest of three branch directions and returns their circular midpoint. For d =
// {10, 100, 120}, the gaps are {20, 110, 90}, so k = 0, u = 100, v = 120 and gap = 20; u + gap
// equals v, which gives 110.
uint8_t BifurcationDirection(const int d[3]) {
  const int g[3] = {Gap(d[1], d[2]), Gap(d[2], d[0]), Gap(d[0], d[1])};
  int k = g[1] < g[2] ? 1 : 2;
  if (g[0] < g[k]) k = 0;
  const int u = d[(k + 1) % 3], v = d[(k + 2) % 3], gap = g[k];
  const int dir = ((u + gap) & 0xFF) == v ? u + gap / 2 : u - gap / 2;
  return static_cast<uint8_t>(dir & 0xFF);
}

int TraceDirections(Plane& skeleton, CandidateList& list) {
  // Every direction is reset before the count check, so even a rejected list carries zeros.
  for (Candidate& c : list) c.direction = 0;
  if (list.size() < static_cast<size_t>(kMinMinutiae) || list.size() > static_cast<size_t>(kMaxCandidates))
    return -1231;
  Tracer tracer{skeleton, list};
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].present) tracer.TraceCandidate(i);
  for (Candidate& c : list)
    if (c.x < kBorder || c.x >= kW - kBorder || c.y < kBorder || c.y >= kH - kBorder) c.present = false;
  Compact(list);
  if (list.size() < static_cast<size_t>(kMinMinutiae) || list.size() > static_cast<size_t>(kMaxCandidates))
    return -2231;
  return 0;
}

int SelectNearestCentre(CandidateList& list) {
  if (list.size() < static_cast<size_t>(kMinMinutiae) || list.size() > static_cast<size_t>(kMaxCandidates))
    return -1221;
  size_t present = list.size();
  // TraceDirections compacted the list, so every entry starts present. Each round drops the
  // present candidate farthest from the centre, and on a tie the first one in list order goes.
  while (present > static_cast<size_t>(kMaxMinutiae)) {
    size_t far = 0;
    int farDistance = -1;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].present) continue;
      const int dx = list[i].x - kCentreX, dy = list[i].y - kCentreY;
      if (dx * dx + dy * dy > farDistance) {
        farDistance = dx * dx + dy * dy;
        far = i;
      }
    }
    list[far].present = false;
    --present;
  }
  Compact(list);
  if (list.size() < static_cast<size_t>(kMinMinutiae)) return -2221;
  return 0;
}

int RateAndWrite(const CandidateList& list, std::vector<MinutiaRecord>& out) {
  // Indexed by direction / 32, one of eight sectors; each candidate's pair is added as a vector
  // component.
  static constexpr int kC[8] = {255, 235, 180, 97, 0, 97, 180, 235};
  static constexpr int kS[8] = {0, 97, 180, 235, 255, 235, 180, 97};
  if (list.size() < static_cast<size_t>(kMinMinutiae) || list.size() > static_cast<size_t>(kMaxMinutiae))
    return -1261;
  out.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    int u = kC[list[i].direction / 32], v = kS[list[i].direction / 32], m = 1;
    for (size_t j = 0; j < list.size(); ++j) {
      if (j == i) continue;
      const int dx = list[i].x - list[j].x, dy = list[i].y - list[j].y;
      if (dx * dx + dy * dy < kQualityRadiusSquared) {
        u += kC[list[j].direction / 32];
        v += kS[list[j].direction / 32];
        ++m;
      }
    }
    const uint8_t quality =
        m == 1 ? kLoneQuality : static_cast<uint8_t>(std::sqrt(double(u) * u + double(v) * v) / (m + 1));
    // Rows are shifted by kCropTop back to sensor-image rows.
    out.push_back({static_cast<uint16_t>(list[i].x), static_cast<uint16_t>(list[i].y + kCropTop), list[i].direction,
                   quality});
  }
  return 0;
}

}  // namespace ridge::ext
