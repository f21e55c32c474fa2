/*
 * Keeps a fixed list of engine names paired with factories, from which EngineNames reads the order
 * and CreateEngine builds engines. PrepareImage brings any loaded image to what the chosen engine
 * takes: first to its resolution, then to its size when it has one.
 */
#include <functional>
#include <utility>

#include "engine_factories.h"
#include "fptools/engine.h"

namespace fptools {

namespace {

using Factory = std::function<std::unique_ptr<Engine>()>;

// One line per engine built into the suite, the default first.
const std::vector<std::pair<std::string, Factory>>& Registry() {
  // A function-local static, built on first use and shared by both lookups; its order is what
  // EngineNames reports, so "ridge" is the default.
  static const std::vector<std::pair<std::string, Factory>> engines = {
      {"ridge", CreateRidgeEngine},
      {"client", CreateClientEngine},
      {"capacitive", CreateCapacitiveEngine},
      {"hollis", CreateHollisEngine},
  };
  return engines;
}

}  // namespace

// Engines that leave width or height at 0, such as client and hollis, are only resampled;
// capacitive and ridge are also cropped or padded to their exact size.
GreyImage PrepareImage(const GreyImage& image, const Engine& engine) {
  GreyImage out = Resample(image, engine.ImageDpi());
  if (engine.ImageWidth() > 0 && engine.ImageHeight() > 0)
    out = FitToSize(out, engine.ImageWidth(), engine.ImageHeight());
  return out;
}

std::vector<std::string> EngineNames() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : Registry()) names.push_back(name);
  return names;
}

// Names must match exactly; each call builds a fresh engine, and an unknown name gives nullptr for
// the caller to report.
std::unique_ptr<Engine> CreateEngine(const std::string& name) {
  for (const auto& [engineName, factory] : Registry())
    if (engineName == name) return factory();
  return nullptr;
}

}  // namespace fptools
