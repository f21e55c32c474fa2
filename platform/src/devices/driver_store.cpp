/*
 * Keeps the list of present devices in a tab-separated text file under the settings root, and
 * copies INF files into the INF folder under unused oemN.inf names. A read parses the whole file.
 * Every change goes through EditDevices: it parses the text, lets a callback edit the records, and
 * writes the reformatted text back through detail::LockedEdit only when the callback reports a
 * change. Fields holding tabs or line breaks are refused before any write, so each record survives
 * Format followed by Parse. InstanceMatches checks whether a hardware id appears as a whole
 * segment of an instance id.
 */
#include "plat/driver_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "atomic_file.h"
#include "plat/paths.h"

namespace plat {

namespace {

namespace fs = std::filesystem;

// One device a line: instance id, INF name and the hardware ids, separated by
// tabs. Ids never hold tabs or line feeds (they are refused on the way in).
fs::path PresentDevicesFile() { return paths::SettingsRoot() / "devices" / "present-devices.txt"; }

// A tab would split a field and a line feed would split a record. A carriage return is not
// stripped by getline, so it would stay inside a field.
bool ValidField(std::string_view text) { return text.find_first_of("\t\n\r") == std::string_view::npos; }

std::vector<DeviceRecord> Parse(const std::string& text) {
  std::vector<DeviceRecord> devices;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      // A missing tab means substr takes the rest of the line. For example, "A\tB\t\tC" gives the
      // fields A, B, an empty one, and C. The empty one is dropped below.
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // An empty line gives a single empty field, so it is skipped like any line without an INF
    // field or without an instance id.
    if (fields.size() < 2 || fields[0].empty()) continue;  // a damaged line is skipped
    DeviceRecord device{fields[0], {}, fields[1]};
    for (std::size_t i = 2; i < fields.size(); ++i)
      if (!fields[i].empty()) device.hardwareIds.push_back(fields[i]);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Each record ends with a line feed. A record with no hardware ids becomes "id\tinf\n", which
// Parse reads back as the same record.
std::string Format(const std::vector<DeviceRecord>& devices) {
  std::string text;
  for (const DeviceRecord& device : devices) {
    text += device.instanceId + "\t" + device.infName;
    for (const std::string& id : device.hardwareIds) text += "\t" + id;
    text += "\n";
  }
  return text;
}

// A failure to create the directory is ignored here; the edit itself then fails. The result is
// true only when the edit succeeded and the callback reported a change.
bool EditDevices(const std::function<bool(std::vector<DeviceRecord>&)>& change) {
  const fs::path file = PresentDevicesFile();
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  bool changed = false;
  const bool ok = detail::LockedEdit(file, file.parent_path() / "present-devices.lock",
                                     [&](std::string& text, bool) {
                                       std::vector<DeviceRecord> devices = Parse(text);
                                       changed = change(devices);
                                       // When nothing changed, the file is kept as it is instead
                                       // of being rewritten.
                                       if (!changed) return detail::EditResult::Keep;
                                       text = Format(devices);
                                       return detail::EditResult::Write;
                                     });
  return ok && changed;
}

}  // namespace

fs::path DriverStore::InfFolder() {
  const fs::path folder = paths::WindowsFolder() / "inf";
  std::error_code error;
  fs::create_directories(folder, error);
  return folder;
}

std::vector<DeviceRecord> DriverStore::Devices() {
  std::string text;
  // Any read result other than Ok, including a missing file, gives an empty list.
  if (detail::ReadWholeFile(PresentDevicesFile(), text) != detail::FileRead::Ok) return {};
  return Parse(text);
}

bool DriverStore::AddDevice(const DeviceRecord& device) {
  // The instance id must be non-empty. An empty INF name is accepted.
  if (device.instanceId.empty() || !ValidField(device.instanceId) || !ValidField(device.infName)) return false;
  for (const std::string& id : device.hardwareIds)
    if (!ValidField(id)) return false;
  return EditDevices([&](std::vector<DeviceRecord>& devices) {
    for (DeviceRecord& present : devices)
      if (present.instanceId == device.instanceId) {
        present = device;
        return true;
      }
    devices.push_back(device);
    return true;
  });
}

bool DriverStore::RemoveDevice(std::string_view instanceId) {
  return EditDevices([&](std::vector<DeviceRecord>& devices) {
    for (auto it = devices.begin(); it != devices.end(); ++it)
      if (it->instanceId == instanceId) {
        devices.erase(it);
        return true;
      }
    // An unknown instance id returns false, and the file is not rewritten.
    return false;
  });
}

// For example, with "USB\VID_1234&PID_5678\0001", the id "VID_1234" matches: it follows '\' and
// ends at '&'. "PID_567" does not match, because it ends before '8'. The search goes on from at +
// 1, so every occurrence is tried.
bool DriverStore::InstanceMatches(std::string_view instanceId, std::string_view hardwareId) {
  if (hardwareId.empty()) return false;
  for (std::size_t at = instanceId.find(hardwareId); at != std::string_view::npos;
       at = instanceId.find(hardwareId, at + 1)) {
    const bool startsId = at == 0 || instanceId[at - 1] == '\\';
    const std::size_t end = at + hardwareId.size();
    const bool endsId = end == instanceId.size() || instanceId[end] == '\\' || instanceId[end] == '&';
    if (startsId && endsId) return true;
  }
  return false;
}

std::string DriverStore::RegisterInf(const fs::path& sourceInf, const fs::path& mediaFolder, std::string* error,
                                     int* code) {
  auto fail = [&](std::string reason, int number) {
    if (error) *error = std::move(reason);
    if (code) *code = number;
    // An empty name means failure. On success the caller gets a bare file name such as "oem3.inf".
    return std::string();
  };
  std::error_code ec;
  if (!fs::is_regular_file(sourceInf, ec))
    return fail("the INF file " + sourceInf.string() + " does not exist", ec ? ec.value() : ENOENT);
  if (!fs::is_directory(mediaFolder, ec))
    return fail("the source folder " + mediaFolder.string() + " does not exist", ec ? ec.value() : ENOENT);
  std::ifstream in(sourceInf, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Reading counts as failed only when the stream stopped without reaching end of file.
  if (!in && !in.eof()) return fail("cannot read " + sourceInf.string(), EIO);
  const fs::path folder = InfFolder();
  // The first free number wins; O_EXCL makes two registering processes take different numbers.
  for (int n = 0; n < 10000; ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    const fs::path target = folder / name;
    // O_EXCL turns a name that is already taken into EEXIST, and the loop then tries the next
    // number.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int number = errno;
      if (number == EEXIST) continue;
      return fail("cannot create " + target.string() + ": " + std::strerror(number), number);
    }
    const std::string text = content.str();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n2 = ::write(fd, text.data() + written, text.size() - written);
      // A write that returns 0 or an error ends the loop. The short file is then removed below, so
      // no partial INF is left behind.
      if (n2 <= 0) break;
      written += static_cast<std::size_t>(n2);
    }
    ::close(fd);
    if (written != text.size()) {
      fs::remove(target, ec);
      return fail("cannot write " + target.string(), EIO);
    }
    return name;
  }
  // This is reached only when oem0.inf through oem9999.inf all exist.
  return fail("the INF folder holds no free package name", ENOSPC);
}

}  // namespace plat
