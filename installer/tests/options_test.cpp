/*
 * Table-driven tests of option reading: each command line either maps to the five settings or is
 * rejected with a non-empty error, and each drvsetup.ini text maps to a whole Settings value. Both
 * tables give the expected Settings in field order.
 */
#include <gtest/gtest.h>

#include "options.h"
#include "test_root.h"

namespace drvsetup {
namespace {

struct CommandLineCase {
  const char* line;
  bool valid;
  Settings settings;  // {messages, reboot, devices, library, service}
};

// As the cases show, tokens split on "/", blanks around a token are dropped and case is ignored.
// "/quiet" or "/noreboot" alone keep the default of all devices plus the service, while naming
// separately, device, library or service selects only those. uninstallservice stands with no other
// component token, not even itself. List entries may be neither empty nor unknown.
const CommandLineCase kCommandLines[] = {
    {"/quiet", true, {0, 1, kAllDevices, 0, kServiceInstall}},
    {"/separately kpc, s1/library", true, {1, 1, kDeviceKPC | kDeviceS1, 1, kServiceNone}},
    {"/separately KPC,S1 /library", true, {1, 1, kDeviceKPC | kDeviceS1, 1, kServiceNone}},
    {"/all", true, {1, 1, kAllDevices, 1, kServiceInstall}},
    {"/DEVICE/NoReboot", true, {1, 0, kAllDevices, 0, kServiceNone}},
    {" / service / noreboot ", true, {1, 0, 0, 0, kServiceInstall}},
    {"//library//", true, {1, 1, 0, 1, kServiceNone}},
    {"/uninstallservice/quiet", true, {0, 1, 0, 0, kServiceRemove}},
    {"/noreboot", true, {1, 0, kAllDevices, 0, kServiceInstall}},
    // The list is applied after every token was read.
    {"/separately S2/device", true, {1, 1, kDeviceS2, 0, kServiceNone}},
    {"/separatelyDUO,kus", true, {1, 1, kDeviceDUO | kDeviceKUS, 0, kServiceNone}},
    // The token itself, untrimmed, must begin with "separately".
    {"/quiet/ separately S1", false, {}},
    {"/quiet/\tseparately S1", false, {}},
    {"/service/uninstallservice", false, {}},
    {"/uninstallservice/service", false, {}},
    {"/library/uninstallservice", false, {}},
    {"/uninstallservice/library", false, {}},
    {"/uninstallservice/all", false, {}},
    {"/device/uninstallservice", false, {}},
    {"/uninstallservice/uninstallservice", false, {}},
    {"/separately: KPC", false, {}},
    {"/separately", false, {}},
    {"/separately KPC,,S1", false, {}},
    {"/separately KPC,", false, {}},
    {"/separately XYZ", false, {}},
    {"/bogus", false, {}},
    {"/quiet/installall", false, {}},
};

TEST(CommandLine, TokensGiveSettingsOrAreInvalid) {
  for (const CommandLineCase& c : kCommandLines) {
    SCOPED_TRACE(c.line);
    const ParseResult parsed = ParseCommandLine(c.line);
    EXPECT_EQ(parsed.valid, c.valid) << parsed.error;
    // Field values are compared only when both sides call the line valid, so a wrong verdict is
    // reported once.
    if (c.valid && parsed.valid) {
      EXPECT_EQ(parsed.settings.messages, c.settings.messages);
      EXPECT_EQ(parsed.settings.reboot, c.settings.reboot);
      EXPECT_EQ(parsed.settings.devices, c.settings.devices);
      EXPECT_EQ(parsed.settings.library, c.settings.library);
      EXPECT_EQ(parsed.settings.service, c.settings.service);
    }
    if (!c.valid) {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
}

struct IniCase {
  const char* name;
  const char* text;  // nullptr: no file
  Settings settings;
};

// A missing or empty file gives the defaults. A non-zero number turns a key on (S2=2), S1Service=2
// means removal, section and key names ignore case, and "7x" reads as 7.
const IniCase kIniFiles[] = {
    {"missing file", nullptr, {1, 1, kAllDevices, 0, kServiceInstall}},
    {"empty file", "", {1, 1, kAllDevices, 0, kServiceInstall}},
    {"every key",
     "[Device]\nKPC=0\nKUS=0\nDUO=1\nS1=0\nS2=2\n[Library]\nLib=1\n[Service]\nS1Service=2\n"
     "[Option]\nReboot=0\nQuiet=1\n",
     {0, 0, kDeviceDUO | kDeviceS2, 1, kServiceRemove}},
    {"names without case", "[device]\nkpc=0\n[OPTION]\nquiet=0\n", {1, 1, kAllDevices & ~kDeviceKPC, 0, 1}},
    {"numbers read as numbers", "[Service]\nS1Service=0\n[Library]\nLib=7x\n", {1, 1, kAllDevices, 7, 0}},
};

TEST(SettingsFile, KeysGiveSettings) {
  const auto root = testing::PrivateRoot();
  for (const IniCase& c : kIniFiles) {
    SCOPED_TRACE(c.name);
    const auto file = root / "drvsetup.ini";
    // Each case starts without a file, so the missing-file case never reads the text of the case
    // before it.
    std::filesystem::remove(file);
    if (c.text) testing::WriteFile(file, c.text);
    EXPECT_EQ(ReadSettingsFile(file.string()), c.settings);
  }
}

}  // namespace
}  // namespace drvsetup
