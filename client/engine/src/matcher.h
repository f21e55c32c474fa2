// The template matcher: pairs of minutiae, corresponding pairs, rotation and
// shift, selection of agreeing correspondences and the score.
#pragma once

#include "clientengine/engine.h"
#include "context.h"
#include "feature_set.h"
#include "matcher_state.h"
#include "working_states.h"

namespace clientengine {

// Decodes and compares two templates (EngineVerify after the context checks).
int VerifyTemplates(EngineContext& c, const uint8_t* a, int lengthA, const uint8_t* b, int lengthB,
                    EngineMatchResult* result);

// Decodes into `out` and builds its pairs under the context's settings: 0 or the decoder's code.
int PrepareSide(const EngineContext& c, const uint8_t* data, int length, PreparedSide& out);
// EngineVerify of two prepared templates with the context's settings and this
// thread's own working state: safe from many threads at once, same results.
int VerifyPreparedSides(const EngineContext& c, const PreparedSide& first, const PreparedSide& second,
                        EngineMatchResult* result);

// Compares `first` with `second` under the merge settings; `moved` receives the
// second set turned and shifted onto the first, `record` (size 4120) the
// matched minutiae. Returns the score (0 below the merge minimum) or a negative code.
int AlignFeatureSets(EngineContext& c, const FeatureSet& first, const FeatureSet& second, FeatureSet& moved,
                     EngineMatchResult& record);

}  // namespace clientengine
