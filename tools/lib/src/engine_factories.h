// Factories of the engines built into the suite, one per adapter file.
#pragma once

#include <memory>

#include "fptools/engine.h"

namespace fptools {

std::unique_ptr<Engine> CreateRidgeEngine();
std::unique_ptr<Engine> CreateClientEngine();
std::unique_ptr<Engine> CreateCapacitiveEngine();
std::unique_ptr<Engine> CreateHollisEngine();

}  // namespace fptools
