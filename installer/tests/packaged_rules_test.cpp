// The udev rules the suite installs together with the ones drvsetup writes:
// for each sensor, the group that holds after udev read every file in name
// order, and whether the user at the seat gets the device.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "driver_install.h"
#include "setup_flow.h"
#include "test_root.h"

namespace drvsetup {
namespace {

namespace fs = std::filesystem;

struct Access {
  std::string group;
  bool seat = false;
};

// What the rules give a USB device being added: each line's matches on
// idVendor and idProduct (== and != with udev's globs), then its GROUP and
// TAG assignments, in file-name order. Lines that only steer (GOTO, LABEL)
// are passed over: none of them leaves a USB device's addition.
Access Apply(const std::vector<fs::path>& files, const std::string& vendor, const std::string& product) {
  std::vector<fs::path> ordered = files;
  std::sort(ordered.begin(), ordered.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  const std::regex match(R"re(ATTRS?\{(idVendor|idProduct)\}(==|!=)"([^"]*)")re");
  const std::regex group(R"re(GROUP:?="([^"]*)")re");
  Access access;
  for (const fs::path& file : ordered) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line.find("GOTO") != std::string::npos) continue;
      bool applies = true;
      for (std::sregex_iterator m(line.begin(), line.end(), match), end; m != end; ++m) {
        const std::string& value = (*m)[1] == "idVendor" ? vendor : product;
        const bool equal = ::fnmatch((*m)[3].str().c_str(), value.c_str(), 0) == 0;
        applies = applies && (((*m)[2] == "==") == equal);
      }
      if (!applies || line.find("idVendor") == std::string::npos) continue;
      std::smatch g;
      if (std::regex_search(line, g, group)) access.group = g[1];
      if (line.find("TAG+=\"uaccess\"") != std::string::npos) access.seat = true;
    }
  }
  return access;
}

TEST(PackagedRules, DrvsetupsGroupHoldsAndTheSeatGetsTheReadersOfTheSession) {
  const fs::path root = testing::PrivateRoot();
  Machine machine;
  machine.packageFolder = PACKAGE_FOLDER;
  machine.systemFolder = root / "system";
  machine.unitFolder = root / "units";
  machine.rulesFolder = root / "rules";
  machine.sensorGroup = "fpsensor";
  ASSERT_EQ(RunDrvSetup("/separately KUS,DUO /noreboot /quiet", machine), kDone);

  std::vector<fs::path> files{PACKAGED_RULES};
  for (const fs::directory_entry& entry : fs::directory_iterator(machine.rulesFolder)) files.push_back(entry.path());
  ASSERT_GE(files.size(), 3u);

  struct Case {
    const char* sensor;
    const char* vendor;
    const char* product;
    const char* group;
    bool seat;
  };
  const Case cases[] = {
      {"USB sensor", "061a", "0200", "fpsensor", true},
      {"combined sensor and card reader", "0b97", "7732", "fpsensor", true},
      {"capacitive sensor", "0483", "2005", "plugdev", true},
      {"capacitive sensor, last product", "0483", "20ff", "plugdev", true},
      // Real devices that are no sensors: the kernel's USB audio gadget (whose
      // ids the simulated swipe sensor reports) and the Linux Foundation's root hub.
      {"USB audio gadget", "1d6b", "0101", "", false},
      {"root hub", "1d6b", "0002", "", false},
      {"the bridge's other device", "0483", "2016", "", false},
      {"another device", "0483", "3000", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensor);
    const Access access = Apply(files, c.vendor, c.product);
    EXPECT_EQ(access.group, c.group);
    EXPECT_EQ(access.seat, c.seat);
  }
}

}  // namespace
}  // namespace drvsetup
