/*
 * Runs the current extraction chain over one crop. Preprocessing produces a ridge plane and a
 * block direction map; the ridges are thinned and candidates are detected, pruned and detected
 * again. After the edge filter and skeleton repair, directions are traced, the candidates are
 * trimmed to those nearest the centre, and the rest are rated into records. The first stage that
 * returns nonzero ends the chain with its code.
 */
#include "ext/extractor.h"

#include <cstring>

#include "ext/candidates.h"
#include "ext/minutia_direction.h"
#include "ext/preprocess.h"
#include "ext/repair.h"
#include "ext/thinning.h"
#include "ext/views.h"

namespace ridge::ext {

inline constexpr int kEnhancementFailed = -1000;

void Compact(CandidateList& list) {
  std::erase_if(list, [](const Candidate& c) { return !c.present; });
}

int ExtractMinutiae(const uint8_t* crop, int threshold, int filter, std::vector<MinutiaRecord>& out) {
  Plane grey;
  std::memcpy(grey.data(), crop, kPixels);
  Preprocessed pre;
  if (filter <= 0) {
    PreprocessClassic(grey, threshold, pre);
  } else if (!PreprocessEnhanced(grey, threshold, filter != 1, pre)) {
    return kEnhancementFailed;
  }

  Plane skeleton = Thin(pre.ridges);
  ShowView(kViewThinned, skeleton, 255);
  CandidateList candidates = DetectCandidates(skeleton);
  if (int rc = RemoveShortBranches(skeleton, candidates)) return rc;
  // Branch removal erased pixels and left its candidate list stale, so detection runs again.
  candidates = DetectCandidates(skeleton);
  RemoveEdgeBlockCandidates(pre.directions, candidates);
  RepairSkeleton(skeleton, candidates);
  if (int rc = TraceDirections(skeleton, candidates)) return rc;
  ShowView(kViewSkeleton, skeleton, 255);
  if (int rc = SelectNearestCentre(candidates)) return rc;
  return RateAndWrite(candidates, out);
}

}  // namespace ridge::ext
