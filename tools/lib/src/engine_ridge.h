// Factory of the "ridge" engine.
#pragma once

#include <memory>

#include "fptools/engine.h"

namespace fptools {

std::unique_ptr<Engine> CreateRidgeEngine();

}  // namespace fptools
