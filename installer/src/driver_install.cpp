/*
 * Clears out a sensor's present devices and their INF packages, deletes older "oem*.inf" packages
 * that name its catalog, then copies the driver binary and registers the INF, writing log lines
 * for each failure. InstallSensorDriver runs RemoveDevicesById for the job's id (and for the card
 * sensor's other ids). It calls DeleteOemInfsByCatalog only when some device was removed, then
 * copies and registers in that order. UdevRuleText checks the id and group first, then builds the
 * rule from the id's vendor and product digits, found by HexField.
 */
#include "driver_install.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "file_copy.h"
#include "plat/text_case.h"
#include "plat/driver_store.h"
#include "plat/paths.h"

namespace drvsetup {

namespace fs = std::filesystem;

namespace {

// Other ids under which the card sensor appeared; its packages go with it.
constexpr std::string_view kCardSensorId = "PCMCIA\\QRT-FINGERPRINT_SENSOR_PC_CARD_ADAPTER_2-E942";
// Tried only when the job's id is exactly kCardSensorId.
constexpr std::string_view kCardSensorOtherIds[] = {
    "PCMCIA\\RVK-FINGERPRINT_SENSOR_PC_CARD_ADAPTER_2-A5DA",
    "PCMCIA\\TAVRIN_TECHNOLOGY.INC.-KPC-40_FINGERPRINT_SENSOR-EEAB"};

// The error_code overload does not throw, so a path whose existence cannot be checked is logged as
// "0".
std::string ExistsFlag(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? "1" : "0";
}

// Four hexadecimal digits after `key` in `id` ("VID_" -> "061a"); empty when absent.
std::string HexField(std::string_view id, std::string_view key) {
  // The bound keeps room for four digits after `key`: in "USB\VID_061A&PID_0200" (21 characters),
  // "PID_" at 13 needs 13+4+4 = 21 <= 21.
  for (std::size_t at = 0; at + key.size() + 4 <= id.size(); ++at) {
    if (!plat::StartsWithNoCase(id.substr(at), key)) continue;
    std::string hex;
    for (char c : id.substr(at + key.size(), 4)) {
      // The first occurrence of `key` decides: if its digits are not hexadecimal, the result is
      // empty and later occurrences are not searched.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
  }
  return {};
}

}  // namespace

int RemoveDevicesById(std::string_view hardwareId) {
  bool matched = false;
  std::string lastInf;
  for (const plat::DeviceRecord& device : plat::DriverStore::Devices()) {
    // Only the last matching device's infName is kept, so only that package is deleted below.
    if (!plat::DriverStore::InstanceMatches(device.instanceId, hardwareId)) continue;
    matched = true;
    lastInf = device.infName;
    plat::DriverStore::RemoveDevice(device.instanceId);  // failures are ignored
  }
  if (!matched) return -1;
  // Only a package in the INF folder, named by its bare file name, is deleted.
  if (!lastInf.empty() && lastInf.find_first_of("/\\") == std::string::npos && lastInf != "." && lastInf != "..") {
    std::error_code ec;
    const fs::path inf = plat::paths::FindNoCase(plat::DriverStore::InfFolder() / lastInf);
    fs::path pnf = inf;
    pnf.replace_extension(".pnf");
    fs::remove(inf, ec);
    fs::remove(plat::paths::FindNoCase(pnf), ec);
  }
  return 0;
}

int DeleteOemInfsByCatalog(std::string_view catalog) {
  const std::string wanted = "CatalogFile=" + std::string(catalog);
  std::vector<fs::path> packages;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(plat::DriverStore::InfFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    // Size 7 is the shortest name, "oem.inf"; the extension is compared without case.
    if (name.size() >= 7 && plat::StartsWithNoCase(name, "oem") && plat::StartsWithNoCase(name.substr(name.size() - 4), ".inf"))
      packages.push_back(entry.path());
    // The cap counts every package kept here, matching or not, and so does the return value.
    if (packages.size() == 256) break;
  }
  for (const fs::path& package : packages) {
    std::ifstream in(package, std::ios::binary);
    // A "CatalogFile=" line past the first 1023 bytes is not seen; gcount trims the buffer for
    // shorter files.
    std::string head(1023, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.find(wanted) == std::string::npos) continue;
    fs::path pnf = package;
    pnf.replace_extension(".PNF");
    fs::remove(package, ec);
    fs::remove(plat::paths::FindNoCase(pnf), ec);
  }
  return static_cast<int>(packages.size());
}

int InstallSensorDriver(const DriverJob& job, const SetupLog& log) {
  if (job.hardwareId.empty() || job.catalog.empty() || job.driversFolder.empty() || job.sourceDriver.empty() ||
      job.targetDriver.empty() || job.sourceInf.empty())
    return 0;
  // The call sits left of `||`, so every other id is still removed even when `removed` is already
  // true.
  bool removed = RemoveDevicesById(job.hardwareId) == 0;
  if (job.hardwareId == kCardSensorId)
    for (std::string_view other : kCardSensorOtherIds) removed = (RemoveDevicesById(other) == 0) || removed;
  // Older packages of the catalog are deleted only when some device matched.
  if (removed) DeleteOemInfsByCatalog(job.catalog);

  // Each failure's first log line carries the system's error number.
  int error = 0;
  std::error_code ec;
  fs::create_directories(job.driversFolder, ec);
  // The copy must succeed before the INF is registered; on failure the first line logs the error
  // number, the next two log whether each file exists.
  if (!CopyFileReadOnly(job.sourceDriver, job.targetDriver, true, &error)) {
    log.Write("CopyFileReadOnly:" + std::to_string(error) + "\n");
    log.Write("CopyFileReadOnly:" + job.sourceDriver.string() + ":" + ExistsFlag(job.sourceDriver) + "\n");
    log.Write("CopyFileReadOnly:" + job.targetDriver.string() + ":" + ExistsFlag(job.targetDriver) + "\n");
    return 0;
  }
  // An empty name back from RegisterInf is taken as failure.
  if (plat::DriverStore::RegisterInf(job.sourceInf, job.driversFolder, nullptr, &error).empty()) {
    log.Write("SetupCopyOEMInf:" + std::to_string(error) + "\n");
    log.Write("SetupCopyOEMInf:" + job.sourceInf.string() + ":" + ExistsFlag(job.sourceInf) + "\n");
    log.Write("SetupCopyOEMInf:" + job.driversFolder.string() + ":" + ExistsFlag(job.driversFolder) + "\n");
    return 0;
  }
  return 1;
}

bool ValidGroupName(std::string_view group) {
  return !group.empty() && group.size() <= 32 &&
         group.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
             std::string_view::npos;
}

bool HasControlCharacters(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Below 0x20 covers line breaks and tabs; 0x7F is DEL.
    return u < 0x20 || u == 0x7F;
  });
}

std::string UdevRuleText(std::string_view hardwareId, std::string_view group) {
  // The id must start with "USB\" (any case) and hold no control character before its fields are
  // read.
  if (!ValidGroupName(group) || !plat::StartsWithNoCase(hardwareId, "USB\\") || HasControlCharacters(hardwareId)) return {};
  const std::string vid = HexField(hardwareId, "VID_"), pid = HexField(hardwareId, "PID_");
  if (vid.empty() || pid.empty()) return {};
  // The text is two lines, a comment naming the id and the rule itself, with nodes readable and
  // writable by owner and group (0660).
  return "# Fingerprint sensor " + std::string(hardwareId) + ": its device nodes belong to the sensor group.\n" +
         "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"" + vid + "\", ATTRS{idProduct}==\"" + pid + "\", GROUP=\"" +
         std::string(group) + "\", MODE=\"0660\"\n";
}

}  // namespace drvsetup
