/*
 * Unit tests for the helpers drvsetup builds its steps on: the log line format, version
 * comparison, the mapping of package file names to local ones, program lookup on a search path,
 * hardware-id matching, udev rule and unit text, and the library copy. The program lookup test
 * changes the process's current folder and restores it at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver_install.h"
#include "file_copy.h"
#include "library_copy.h"
#include "plat/driver_store.h"
#include "setup_flow.h"
#include "setup_log.h"
#include "test_root.h"

namespace drvsetup {
namespace {

namespace fs = std::filesystem;

// Builds a std::tm the way localtime fills one: (2026, 1, 2) becomes tm_year 126, tm_mon 0 and
// tm_mday 2.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(SetupLogLine, HasTheTimeStampFormat) {
  // FormatLine adds its own line feed even when the message already ends in one, so this message
  // ends in two.
  EXPECT_EQ(SetupLog::FormatLine(LocalTime(2026, 1, 2, 3, 4, 5), "OstrelMsi:1603\n"),
            "[time:2026/01/02 03:04:05] OstrelMsi:1603\n\n");
  EXPECT_EQ(SetupLog::FormatLine(LocalTime(2027, 12, 31, 23, 59, 58), "x"), "[time:2027/12/31 23:59:58] x\n");
}

TEST(SetupLogLine, AppendsOneLinePerMessage) {
  const auto root = testing::PrivateRoot();
  const SetupLog log(root / "DrvSetup.log");
  log.Write("first");
  log.Write("second");
  const std::string text = testing::ReadFile(root / "DrvSetup.log");
  // Two writes give exactly two line feeds, and the file starts with the first stamp.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.rfind("[time:", 0), 0u);
  EXPECT_NE(text.find("] first\n[time:"), std::string::npos);
  EXPECT_NE(text.find("] second\n"), std::string::npos);
}

TEST(Versions, CompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Versions compare field by field as numbers: "10.0" is above "9.5" and "30" above "4", where
  // text order would say the opposite. As these cases show, "3" equals "3.0", an empty version is
  // lower than "3", and "4.5b" equals "4.5".
  const Case cases[] = {{"10.0", "9.5", 1}, {"9.5", "10.0", -1}, {"3", "3.0", 0},  {"3.1.4000", "3", 1},
                        {"2.0", "3", -1},   {"", "3", -1},       {"4.5b", "4.5", 0}, {"30", "4", 1}};
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(PackageNames, MapToThisMachinesNames) {
  // Uppercase DLL names become lowercase "lib….so" names, mixed-case ones keep their case, ".exe"
  // is dropped, and other names stay as they are.
  EXPECT_EQ(LocalFileName("SENCTL.DLL"), "libsenctl.so");
  EXPECT_EQ(LocalFileName("TqCardUtil.dll"), "libTqCardUtil.so");
  EXPECT_EQ(LocalFileName("storeprep.exe"), "storeprep");
  EXPECT_EQ(LocalFileName("printstore.chm"), "printstore.chm");
  EXPECT_EQ(LocalFileName("zynConfig"), "zynConfig");
}

TEST(InstallerProgram, IsFoundOnlyInAbsoluteFoldersOfTheSearchPath) {
  const auto root = testing::PrivateRoot();
  const fs::path bin = root / "bin";
  testing::WriteFile(bin / "msiexec", "#!/bin/sh\n");
  fs::permissions(bin / "msiexec", fs::perms::owner_all);
  testing::WriteFile(bin / "notexec", "");
  fs::permissions(bin / "notexec", fs::perms::owner_read);
  const fs::path previous = fs::current_path();
  fs::current_path(bin);  // the current folder holds one, and must not be used
  // Neither "." nor an empty search path finds the program, although the current folder holds an
  // executable msiexec.
  EXPECT_EQ(FindProgram("msiexec", "."), fs::path());
  EXPECT_EQ(FindProgram("msiexec", ""), fs::path());
  // Relative folders are skipped, and the missing "/nonexistent" is passed over before bin is
  // searched.
  EXPECT_EQ(FindProgram("msiexec", "bin:relative"), fs::path());
  EXPECT_EQ(FindProgram("msiexec", "/nonexistent:" + bin.string()), bin / "msiexec");
  // A name with a folder part is refused, and a file without execute permission is not found.
  EXPECT_EQ(FindProgram("../bin/msiexec", bin.string()), fs::path());
  EXPECT_EQ(FindProgram("notexec", bin.string()), fs::path());
  fs::current_path(previous);
}

TEST(HardwareIds, MatchOnAnIdBoundary) {
  struct Case {
    const char* instance;
    const char* id;
    bool match;
  };
  // As the cases show, a following '&', backslash or end of instance ends an id, but a further
  // digit does not ("VID_12345"). The id may start after a backslash ("ROOT\\USB\\…") but not
  // inside a segment ("XUSB"), case counts, and an empty id never matches.
  const Case cases[] = {
      {"USB\\VID_1234&PID_0001\\5&1", "USB\\VID_1234", true},
      {"USB\\VID_12345&PID_0001\\5&1", "USB\\VID_1234", false},
      {"USB\\VID_1234", "USB\\VID_1234", true},
      {"USB\\VID_061A&PID_0200\\7", "USB\\VID_061A&PID_0200", true},
      {"USB\\VID_061A&PID_02001\\7", "USB\\VID_061A&PID_0200", false},
      {"XUSB\\VID_061A&PID_0200\\7", "USB\\VID_061A&PID_0200", false},
      {"ROOT\\USB\\VID_061A&PID_0200", "USB\\VID_061A&PID_0200", true},
      {"usb\\vid_061a&pid_0200\\7", "USB\\VID_061A&PID_0200", false},
      {"USB\\VID_061A&PID_0200\\7", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::DriverStore::InstanceMatches(c.instance, c.id), c.match) << c.instance << " / " << c.id;
}

TEST(UdevRules, GiveUsbSensorsToTheGroup) {
  // Vendor and product hex are taken from VID_ and PID_ and written in lowercase ("061A" becomes
  // "061a").
  EXPECT_EQ(UdevRuleText("USB\\VID_061A&PID_0200", "fpsensor"),
            "# Fingerprint sensor USB\\VID_061A&PID_0200: its device nodes belong to the sensor group.\n"
            "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"061a\", ATTRS{idProduct}==\"0200\", GROUP=\"fpsensor\", "
            "MODE=\"0660\"\n");
  // Non-USB ids, non-hex digits and an id without PID_ give no rule.
  EXPECT_EQ(UdevRuleText("PCMCIA\\QRT-FINGERPRINT_SENSOR_PC_CARD_ADAPTER_2-E942", "g"), "");
  EXPECT_EQ(UdevRuleText("USB\\VID_06Z1&PID_0200", "g"), "");
  EXPECT_EQ(UdevRuleText("USB\\VID_061A", "g"), "");
  // Group names that are empty or hold a quote, line feed, blank or "$(" give no rule, and so does
  // this 36-character name.
  for (const char* group : {"", "a\"b", "a\nb", "a b", "$(x)", "abcdefghijklmnopqrstuvwxyz0123456789"})
    EXPECT_EQ(UdevRuleText("USB\\VID_061A&PID_0200", group), "") << group;
}

// A value with a line break or another control character would end its line
// and start a rule or directive of its own: such values write nothing.
TEST(UdevRules, ValuesWithControlCharactersWriteNoRuleOrUnit) {
  const std::string id = "USB\\VID_061A&PID_0200";
  // Each control value is tried at both ends of the id and at the end of the unit's program path,
  // and each writes nothing, while a plain path still gives its ExecStart line.
  for (const std::string& tail : {std::string("\nSUBSYSTEM==\"usb\", MODE=\"0666\""), std::string("\r"),
                                  std::string("\t"), std::string(1, '\0') + "x", std::string("\x1b[2J"),
                                  std::string("\x7f")}) {
    EXPECT_EQ(UdevRuleText(id + tail, "fpsensor"), "") << static_cast<int>(tail[0]);
    EXPECT_EQ(UdevRuleText(tail + id, "fpsensor"), "") << static_cast<int>(tail[0]);
    EXPECT_EQ(ServiceUnitText("/opt/fp/bin/zynsvc" + tail), "") << static_cast<int>(tail[0]);
  }
  EXPECT_NE(ServiceUnitText("/opt/fp/bin/zynsvc").find("ExecStart=/opt/fp/bin/zynsvc\n"), std::string::npos);
}

struct LibraryFolders {
  fs::path lib, system;
};

LibraryFolders MakeLibraryFolders(const fs::path& root) {
  LibraryFolders f{root / "pkg" / "lib", root / "system"};
  fs::create_directories(f.lib);
  fs::create_directories(f.system);
  return f;
}

TEST(LibraryCopy, ReplacesPresentFilesAndDropsAStaleDelCopy) {
  const auto f = MakeLibraryFolders(testing::PrivateRoot());
  testing::WriteFile(f.lib / "libsenctl.so", "new senctl");
  testing::WriteFile(f.lib / "libridgext.so", "new ridgext");
  testing::WriteFile(f.lib / "zynConfig", "config");
  // A lone "_del" file, with no target of that name yet, is also removed by the copy.
  testing::WriteFile(f.system / "zynConfig_del", "a run stopped between rename and copy");
  testing::WriteFile(f.system / "libsenctl.so", "old senctl");
  testing::WriteFile(f.system / "libsenctl.so_del", "stale from an earlier run");
  testing::WriteFile(f.system / "libridgext.so", "old ridgext");
  // A read-only target is still replaced and ends up writable by its owner, as checked below.
  fs::permissions(f.system / "libridgext.so", fs::perms::owner_read);  // read-only
  EXPECT_EQ(CopyLibraries(f.lib, f.system), 0);
  EXPECT_EQ(testing::ReadFile(f.system / "libsenctl.so"), "new senctl");
  EXPECT_EQ(testing::ReadFile(f.system / "libridgext.so"), "new ridgext");
  EXPECT_EQ(testing::ReadFile(f.system / "zynConfig"), "config");
  EXPECT_FALSE(fs::exists(f.system / "libsenctl.so_del"));
  EXPECT_FALSE(fs::exists(f.system / "libridgext.so_del"));
  EXPECT_FALSE(fs::exists(f.system / "zynConfig_del"));
  EXPECT_NE(fs::status(f.system / "libridgext.so").permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(LibraryCopy, MissingFilesAreSkippedAndAFailureGivesTheFilesCode) {
  const auto f = MakeLibraryFolders(testing::PrivateRoot());
  testing::WriteFile(f.lib / "libsenctl.so", "senctl");
  testing::WriteFile(f.lib / "libridgematch.so", "ridgematch");
  testing::WriteFile(f.lib / "libswipectl.so", "swipectl");
  // No ridgext in the package: nothing to do for it.
  EXPECT_EQ(CopyLibraries(f.lib, f.system), 0);
  EXPECT_EQ(testing::ReadFile(f.system / "libridgematch.so"), "ridgematch");
  EXPECT_EQ(testing::ReadFile(f.system / "libswipectl.so"), "swipectl");
  EXPECT_FALSE(fs::exists(f.system / "libridgext.so"));

  // A target that cannot be replaced (its "_del" companion is a folder with
  // content) fails with that file's code and stops the copy there.
  testing::WriteFile(f.lib / "libridgematch.so", "ridgematch 2");
  testing::WriteFile(f.lib / "libswipectl.so", "swipectl 2");
  testing::WriteFile(f.system / "libridgematch.so_del" / "held", "x");
  // libswipectl.so keeps its old content too, so the copy stops at the blocked library and never
  // reaches it, and the blocked target itself is left unchanged.
  EXPECT_EQ(CopyLibraries(f.lib, f.system), -205);
  EXPECT_EQ(testing::ReadFile(f.system / "libridgematch.so"), "ridgematch");
  EXPECT_EQ(testing::ReadFile(f.system / "libswipectl.so"), "swipectl");
}

TEST(LibraryCopy, WithoutALibFolderSucceedsAtOnce) {
  const auto root = testing::PrivateRoot();
  EXPECT_EQ(CopyLibraries(root / "nothing" / "lib", root / "system"), 0);
}

}  // namespace
}  // namespace drvsetup
