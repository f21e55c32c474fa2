// A feature set packed into the engine's template bytes, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clientengine/engine.h"
#include "feature_set.h"

namespace clientengine {

// The template of `set`, cut to its length; a set that does not pack fails the test.
inline std::vector<uint8_t> Pack(const FeatureSet& set) {
  std::vector<uint8_t> out(ENGINE_TEMPLATE_CAPACITY);
  const int n = PackTemplate(set, out.data(), int(out.size()));
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

}  // namespace clientengine
