// Where the COM tests find the counter server library the build makes.
#pragma once

#include <filesystem>

namespace comtest {

inline const std::filesystem::path kServer = std::filesystem::path(PLAT_COM_DIR) / "libComCounter.so";

}  // namespace comtest
