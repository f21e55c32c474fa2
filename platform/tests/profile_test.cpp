/*
 * Tests Profile, which reads and writes sectioned key=value settings files. Reads are checked for
 * how they treat case, blanks, quotes, numbers, junk lines and repeated sections, and for how
 * strings are cut to a caller's buffer. Writes must change a single line and keep the rest of the
 * file, its line ends and any link. Reads go to the file every time, so changes from other Profile
 * objects or processes are seen, and concurrent writers must not lose each other's keys. Resolve
 * decides where bare, Windows and current-directory names live on disk.
 */
#include "plat/profile.h"

#include <gtest/gtest.h>

#include "plat/paths.h"
#include "test_folder.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A sample with the kinds of lines real files hold, good and bad.
std::string SampleIni(const std::string& nl) {
  // The explicit length keeps the embedded NUL and the bytes after it, which a plain C-string
  // constructor would cut off.
  static const char kJunk[] = "\x01\x02\xff junk = \0x";
  const std::string junk(kJunk, sizeof kJunk - 1);
  // The sample mixes comments, padded keys and values, quotes, signs, partial numbers, an empty
  // value, an overflowing number, broken lines, a NUL inside a value and a repeat of SETTING under
  // another case. The last line has no line end.
  return "; settings of the sensor library" + nl +
         "[SETTING]" + nl +
         "RAWMODE = 1" + nl +
         "  LedMode=0  " + nl +
         "Name =  hello world  " + nl +
         "Quoted=\"  spaced  \"" + nl +
         "Neg=-42" + nl +
         "Plus=+7" + nl +
         "Mixed=12abc" + nl +
         "Letters=abc" + nl +
         "Empty=" + nl +
         "Huge=4294967297" + nl +
         "[unterminated section" + nl +
         "a line without equals" + nl +
         "=no key" + nl +
         junk + nl +
         "Nul=ab" + std::string(1, '\0') + "cd" + nl +
         "After=3" + nl +
         "[ Other ]" + nl +
         "RAWMODE=5" + nl +
         "[setting]" + nl +
         "Late=dup" + nl +
         "RawMode=77";  // no line end at the end of the file
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::UniqueFolder(); }
  fs::path dir_;
};

struct IntCase {
  const char* section;
  const char* key;
  int defaultValue;
  int expected;
};
// Numbers are read up to the first non-digit, so 12abc gives 12 and abc gives 0. An empty or
// missing value gives the default. 4294967297, which is 2^32 + 1, comes back as 1. Names match
// without case or surrounding blanks, and the first RAWMODE wins over the later RawMode=77.
const IntCase kIntCases[] = {
    {"SETTING", "RAWMODE", 9, 1},     {"setting", "rawmode", 9, 1},   {"Setting", "LEDMODE", 9, 0},
    {"SETTING", "Neg", 9, -42},       {"SETTING", "Plus", 9, 7},      {"SETTING", "Mixed", 9, 12},
    {"SETTING", "Letters", 9, 0},     {"SETTING", "Empty", 9, 9},     {"SETTING", "Missing", 9, 9},
    {"NoSuch", "RAWMODE", 9, 9},      {"OTHER", "rawmode", 9, 5},     {"SETTING", "After", 9, 3},
    {"SETTING", "Huge", 9, 1},        {" SETTING ", " RAWMODE ", 9, 1},
};

struct StringCase {
  const char* section;
  const char* key;
  const char* expected;
};
// Unquoted values lose their outer blanks, and quoted ones lose only the quotes. A NUL ends the
// value, so Nul reads as ab. Late, which appears only in the repeated block, is still found.
const StringCase kStringCases[] = {
    {"SETTING", "Name", "hello world"}, {"SETTING", "Quoted", "  spaced  "}, {"SETTING", "Empty", ""},
    {"SETTING", "Nul", "ab"},           {"setting", "late", "dup"},          {"SETTING", "Missing", "dflt"},
    {"Other", "RAWMODE", "5"},
};

TEST_F(ProfileTest, ReadsFollowTheProfileRules) {
  for (const char* nl : {"\n", "\r\n"}) {
    SCOPED_TRACE(std::string("line end ") + (nl[0] == '\r' ? "CRLF" : "LF"));
    WriteFile(dir_ / "s.ini", SampleIni(nl));
    Profile ini((dir_ / "s.ini").string());
    for (const IntCase& c : kIntCases) {
      SCOPED_TRACE(std::string(c.section) + "/" + c.key);
      EXPECT_EQ(ini.GetInt(c.section, c.key, c.defaultValue), c.expected);
    }
    for (const StringCase& c : kStringCases) {
      SCOPED_TRACE(std::string(c.section) + "/" + c.key);
      EXPECT_EQ(ini.GetString(c.section, c.key, "dflt"), c.expected);
    }
    // Each section is listed once, in the spelling of its first header and without padding. Keys
    // of the merged blocks are listed in file order, with no duplicates and without lines that
    // have no key.
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"SETTING", "Other"}));
    EXPECT_EQ(ini.Keys("setting"), (std::vector<std::string>{"RAWMODE", "LedMode", "Name", "Quoted", "Neg", "Plus",
                                                              "Mixed", "Letters", "Empty", "Huge",
                                                              std::string("\x01\x02\xff junk", 8), "Nul", "After",
                                                              "Late"}));
  }
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
  Profile ini((dir_ / "none.ini").string());
  EXPECT_EQ(ini.GetInt("S", "K", 321), 321);
  EXPECT_EQ(ini.GetString("S", "K", "def  "), "def");  // trailing blanks of the default go
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(ini.GetString("S", "K", "abc", buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_TRUE(ini.Keys("S").empty());
  EXPECT_FALSE(fs::exists(dir_ / "none.ini"));
}

TEST_F(ProfileTest, StringsAreCutToTheBuffer) {
  const std::string longValue(300, 'v');
  WriteFile(dir_ / "b.ini", "[S]\nLong=" + longValue + "\nShort=abc\n");
  Profile ini((dir_ / "b.ini").string());
  struct Case {
    const char* key;
    std::size_t size;
    std::size_t copied;
  };
  // A buffer of n chars gets at most n-1 chars plus a terminator. For example, 300 v's into 255
  // gives 254, and abc into 3 gives ab.
  const Case cases[] = {{"Long", 255, 254}, {"Long", 301, 300}, {"Short", 4, 3}, {"Short", 3, 2}, {"Short", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.size));
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(ini.GetString("S", c.key, "", buffer.data(), c.size), c.copied);
    EXPECT_EQ(buffer[c.copied], '\0');
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the buffer
    EXPECT_EQ(std::string(buffer.data()), (std::string(c.key) == "Long" ? longValue : "abc").substr(0, c.copied));
  }
  char untouched = '#';
  // A zero size or a null buffer returns 0 and writes nothing.
  EXPECT_EQ(ini.GetString("S", "Short", "", &untouched, 0), 0u);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(ini.GetString("S", "Short", "", nullptr, 10), 0u);
}

TEST_F(ProfileTest, SurvivesJunkAndVeryLongLines) {
  // A 1 MiB line, a 64 KiB run of brackets and every byte value from 0 to 255 must not hide the
  // entries that follow them.
  std::string text = "[S]\n" + std::string(1 << 20, 'x') + "\nA=1\n" + std::string(1 << 16, '[') + "\n";
  for (int i = 0; i < 256; ++i) text += static_cast<char>(i);
  text += "\n[T]\nB=2";
  WriteFile(dir_ / "j.ini", text);
  Profile ini((dir_ / "j.ini").string());
  EXPECT_EQ(ini.GetInt("S", "A", 0), 1);
  EXPECT_EQ(ini.GetInt("T", "B", 0), 2);
  EXPECT_TRUE(ini.WriteInt("T", "C", 3));
  EXPECT_EQ(ini.GetInt("T", "C", 0), 3);
  // The file ended without a line end, so one is added before the new C=3 line.
  EXPECT_EQ(ReadFile(dir_ / "j.ini"), text + "\nC=3\n");
}

TEST_F(ProfileTest, WritesChangeOneLineAndKeepEverythingElse) {
  const std::string original =
      "; top comment\n[App]\nOne=1\n; a note\nTwo = 2\n\n[Other]\nX=y\n";
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  };
  // A replaced line becomes key=value, with the key kept as stored and the blanks around = gone. A
  // new key goes right after the section's last entry, before the blank line. A new section is
  // appended after a blank line.
  const Case cases[] = {
      {"replace keeps the stored key", "app", "TWO", "22", "; top comment\n[App]\nOne=1\n; a note\nTwo=22\n\n[Other]\nX=y\n"},
      {"new key after the last entry", "APP", "Three", "3",
       "; top comment\n[App]\nOne=1\n; a note\nTwo = 2\nThree=3\n\n[Other]\nX=y\n"},
      {"new section at the end", "New", "K", "v", original + "\n[New]\nK=v\n"},
      {"empty value", "Other", "x", "", "; top comment\n[App]\nOne=1\n; a note\nTwo = 2\n\n[Other]\nX=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "w.ini", original);
    Profile ini((dir_ / "w.ini").string());
    EXPECT_TRUE(ini.WriteString(c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(dir_ / "w.ini"), c.expected);
    EXPECT_EQ(ini.GetString(c.section, c.key, "?"), c.value);
  }
  // No temporary file is left beside it.
  int files = 0;
  // Only w.ini may remain, so nothing made while writing can be left behind.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ProfileTest, WritesCreateFileAndSectionAndKeepCrLf) {
  Profile fresh((dir_ / "new.ini").string());
  EXPECT_TRUE(fresh.WriteInt("KEY", "Resolution", 500));
  EXPECT_TRUE(fresh.WriteString("Server", "IP", "10.0.0.1"));
  EXPECT_EQ(ReadFile(dir_ / "new.ini"), "[KEY]\nResolution=500\n\n[Server]\nIP=10.0.0.1\n");
  EXPECT_EQ(fresh.GetInt("key", "RESOLUTION", 0), 500);

  // A CRLF file keeps CRLF on both the replaced line and the added one.
  WriteFile(dir_ / "crlf.ini", "[A]\r\nK=1\r\n");
  Profile crlf((dir_ / "crlf.ini").string());
  EXPECT_TRUE(crlf.WriteString("A", "K", "2"));
  EXPECT_TRUE(crlf.WriteString("A", "L", "3"));
  EXPECT_EQ(ReadFile(dir_ / "crlf.ini"), "[A]\r\nK=2\r\nL=3\r\n");
}

TEST_F(ProfileTest, BadWritesAreRefusedAndChangeNothing) {
  WriteFile(dir_ / "r.ini", "[A]\nK=1\n");
  Profile ini((dir_ / "r.ini").string());
  struct Case {
    const char* name;
    std::string section, key, value;
  };
  // Values that would start a new line or section, names that would split key from value, blank
  // names and a NUL are all refused. Each refused write must leave the file unchanged byte for
  // byte.
  const Case cases[] = {
      {"line break in the value", "A", "K", "1\n[B]\nX=2"}, {"CR in the value", "A", "K", "1\rX"},
      {"bracket in the section", "A]x", "K", "1"},          {"equals in the key", "A", "K=2", "1"},
      {"empty key", "A", "  ", "1"},                        {"empty section", "", "K", "1"},
      {"NUL in the value", "A", "K", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(dir_ / "r.ini"), "[A]\nK=1\n");
  }
  Profile noFolder((dir_ / "missing" / "x.ini").string());
  EXPECT_FALSE(noFolder.WriteString("A", "K", "1"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  Profile empty("");
  EXPECT_FALSE(empty.WriteString("A", "K", "1"));
  EXPECT_EQ(empty.GetInt("A", "K", 4), 4);
}

TEST_F(ProfileTest, DeleteKeysAndSections) {
  // The [a] block belongs to section A, so DeleteKey removes both K=1 and k=4. DeleteSection then
  // removes every A block, headers included. Deleting a missing key still returns true.
  WriteFile(dir_ / "d.ini", "[A]\nK=1\nL=2\n[B]\nM=3\n[a]\nk=4\n");
  Profile ini((dir_ / "d.ini").string());
  EXPECT_TRUE(ini.DeleteKey("a", "K"));
  EXPECT_EQ(ini.GetString("A", "K", "gone"), "gone");
  EXPECT_EQ(ReadFile(dir_ / "d.ini"), "[A]\nL=2\n[B]\nM=3\n[a]\n");
  EXPECT_TRUE(ini.DeleteKey("A", "nothing"));
  EXPECT_TRUE(ini.DeleteSection("A"));
  EXPECT_EQ(ReadFile(dir_ / "d.ini"), "[B]\nM=3\n");
  EXPECT_EQ(ini.Sections(), std::vector<std::string>{"B"});
}

TEST_F(ProfileTest, ALinkedFileIsChangedWhereItLives) {
  fs::create_directories(dir_ / "real");
  WriteFile(dir_ / "real" / "x.ini", "[A]\nK=1\n");
  fs::create_symlink(dir_ / "real" / "x.ini", dir_ / "link.ini");
  Profile ini((dir_ / "link.ini").string());
  EXPECT_TRUE(ini.WriteInt("A", "K", 2));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini"));
  EXPECT_EQ(ReadFile(dir_ / "real" / "x.ini"), "[A]\nK=2\n");
}

// Nothing is cached between calls. Each read sees the current file, including a write made through
// a second Profile.
TEST_F(ProfileTest, EveryReadSeesTheFileAsItIsNow) {
  Profile ini((dir_ / "live.ini").string());
  EXPECT_EQ(ini.GetInt("S", "V", -1), -1);
  WriteFile(dir_ / "live.ini", "[S]\nV=1\n");
  EXPECT_EQ(ini.GetInt("S", "V", -1), 1);
  WriteFile(dir_ / "live.ini", "[S]\nV=2\n");
  EXPECT_EQ(ini.GetInt("S", "V", -1), 2);
  Profile other((dir_ / "live.ini").string());
  EXPECT_TRUE(other.WriteInt("S", "V", 3));
  EXPECT_EQ(ini.GetInt("S", "V", -1), 3);
}

TEST_F(ProfileTest, WhereProfilePathsLive) {
  testing::ScopedEnv root("FPSUITE_ROOT", dir_.string());
  const fs::path windows = paths::WindowsFolder();
  EXPECT_EQ(Profile::Resolve("client.ini"), windows / "client.ini");
  EXPECT_EQ(Profile::Resolve(".\\ridgext.ini"), fs::path("./ridgext.ini"));
  EXPECT_EQ(Profile::Resolve("C:\\Maker\\drvsetup.ini"), dir_ / "drive_c" / "Maker" / "drvsetup.ini");
  EXPECT_EQ(Profile::Resolve(""), fs::path());

  // A bare name is read from the Windows folder, whatever the case on disk.
  WriteFile(windows / "CLIENT.INI", "[KEY]\nResolution=300\n");
  EXPECT_EQ(Profile("client.ini").GetInt("KEY", "Resolution", 0), 300);

  // ".\x.ini" follows the current directory at the time of the call.
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  WriteFile(dir_ / "one" / "ridgext.ini", "[IMAGE]\nFILTER=1\n");
  WriteFile(dir_ / "two" / "ridgext.ini", "[IMAGE]\nFILTER=2\n");
  // The relative name is resolved at each call, so ScopedCwd decides which ridgext.ini is read and
  // written.
  Profile relative(".\\ridgext.ini");
  {
    testing::ScopedCwd cwd(dir_ / "one");
    EXPECT_EQ(relative.GetInt("IMAGE", "FILTER", 0), 1);
  }
  {
    testing::ScopedCwd cwd(dir_ / "two");
    EXPECT_EQ(relative.GetInt("IMAGE", "FILTER", 0), 2);
    EXPECT_TRUE(relative.WriteInt("IMAGE", "FILTER", 5));
  }
  EXPECT_EQ(ReadFile(dir_ / "two" / "ridgext.ini"), "[IMAGE]\nFILTER=5\n");
}

TEST_F(ProfileTest, WritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4, kKeys = 25;
  const std::string path = (dir_ / "shared.ini").string();
  // Four processes each write 25 keys at once into sections of their own. Every value p*100+k must
  // survive, for example 207 for process 2 and key 7. The write comes before && ok so that every
  // key is still tried after a failure.
  ASSERT_TRUE(testing::RunInProcesses(kProcesses, [&](int p) {
    Profile ini(path);
    bool ok = true;
    for (int k = 0; k < kKeys; ++k) ok = ini.WriteInt(testing::Numbered("P", p), testing::Numbered("K", k), p * 100 + k) && ok;
    return ok;
  }));
  Profile ini(path);
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(ini.GetInt(testing::Numbered("P", p), testing::Numbered("K", k), -1), p * 100 + k);
    }
  }
}

}  // namespace
}  // namespace plat
