// Stands in for the outside firmware updater of the swipe sensor (fwupdater):
// logs its arguments and raises the simulated sensor's firmware version to
// 3.70 (or by 0.01 when it is already there).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plat/paths.h"

int main(int argc, char** argv) {
  try {
    const auto folder = plat::paths::SettingsRoot() / "standins";
    std::filesystem::create_directories(folder);
    {
      std::ofstream log(folder / "fwupdater.log", std::ios::app);
      for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
      log << "\n";
    }
    const auto file = folder / "zynsensor.firmware";
    double version = 3.0;
    {
      std::ifstream in(file);
      std::string text;
      if (in && std::getline(in, text) && !text.empty()) version = std::atof(text.c_str());
    }
    version = version < 3.70 ? 3.70 : version + 0.01;
    char text[16];
    std::snprintf(text, sizeof(text), "%.2f", version);
    std::ofstream(file, std::ios::trunc) << text << "\n";
    return 0;
  } catch (...) {
    return 1;
  }
}
