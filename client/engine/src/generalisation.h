// Generalisation of three captures of one finger into one feature set.
#pragma once

#include "context.h"
#include "feature_set.h"

namespace clientengine {

// Returns the index (0..2) of the reference capture, ENGINE_E_NOMATCH when an
// alignment is weak, or another negative code.
int MergeCaptures(EngineContext& c, const FeatureSet& t0, const FeatureSet& t1, const FeatureSet& t2,
                  FeatureSet& merged);

}  // namespace clientengine
