// The capture client's engine for the tools (engine name "client").
#pragma once

#include <memory>

#include "fptools/engine.h"

namespace fptools {

std::unique_ptr<Engine> CreateClientEngine();

}  // namespace fptools
