// Feature extraction: the caller's image to an engine feature set and a result code.
#pragma once

#include "context.h"
#include "feature_set.h"

namespace clientengine {

// 0, ENGINE_W_LOWQUALITY or an error; with the raw-quality switch, the quality.
// May write the processed image back into `pixels` (write-back mode).
int ExtractFeatures(int width, int height, unsigned char* pixels, int dpi, FeatureSet& out, const EngineContext& c);

}  // namespace clientengine
