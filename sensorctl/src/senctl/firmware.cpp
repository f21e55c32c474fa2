#include "senctl/firmware.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "senctl/families.h"
#include "senctl/params.h"
#include "senctl/state.h"

namespace senctl {
namespace {

void RunUpdater() {
  const std::filesystem::path folder = FirmwareFolder();
  plat::Process::Options options;
  options.program = folder / "fwupdater";
  options.arguments = {"-n", (folder / "zynConfig").string()};
  options.workingFolder = folder;
  plat::Process updater = plat::Process::Start(options);
  if (!updater.Valid()) return;
  // Every wait on the updater is bounded: a hung updater is left to itself.
  plat::Clock& clock = plat::CurrentClock();
  const uint64_t start = clock.NowMs();
  while (updater.ExitCode() == plat::kStillActive && clock.NowMs() - start < kUpdaterLimitMs)
    updater.Wait(kUpdaterPollMs);
}

}  // namespace

bool FirmwareIsCurrent(const char* configuration, int size) {
  if (!configuration || size <= 0) return false;
  const std::string text(configuration, strnlen(configuration, static_cast<size_t>(size)));
  // The first token between colons (leading colons are skipped, as strtok does).
  const size_t begin = text.find_first_not_of(':');
  const std::string token = begin == std::string::npos ? std::string() : text.substr(begin, text.find(':', begin) - begin);
  const size_t at = token.find(" ver ");
  if (token.empty() || at == std::string::npos || token.size() - at < 8) return false;
  // The major version is the character after " ver ", the minor one the two
  // after the point, each read as a decimal number as atoi reads it.
  const int major = std::atoi(token.substr(at + 5, 1).c_str());
  const int minor = std::atoi(token.substr(at + 7, 2).c_str());
  return major * 100 + minor >= kFirmwareMinVersion;
}

std::filesystem::path FirmwareFolder() {
  const Settings& settings = S().settings;
  if (!settings.firmwareFolder.empty()) return plat::paths::ToLinux(settings.firmwareFolder.string());
  return plat::paths::ModuleFolder(reinterpret_cast<const void*>(&CheckSwipeFirmware));
}

bool ReenumerateDevices() { return plat::ReenumerateDevices(); }

void CheckSwipeFirmware(bool forced) {
  std::string info(kSensorInfoSize, '\0'), config(kSensorInfoSize, '\0');
  if (!forced && ZynSensorInformation(info.data(), config.data()) == 0 &&
      FirmwareIsCurrent(config.data(), kSensorInfoSize))
    return;
  const int os = S().osCode;
  const int rounds = os == 14 ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    if (os == 12 || os == 13 || !forced) RunUpdater();
    ReenumerateDevices();
    for (int i = 0; i < kConnectPolls; ++i) {
      if (CheckSensorConnect() == 0) break;
      plat::Sleep(100);
    }
    ZynSensorInformation(info.data(), config.data());
  }
}

}  // namespace senctl
