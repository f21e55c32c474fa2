/*
 * Tests RegistryKey, which keeps each hive as a text file under the test's root: registry/HKLM.reg
 * for the machine and registry/HKCU/<euid>.reg for the current user. A fresh key handle reads what
 * earlier handles wrote. Key and value names compare without case but keep the spelling first
 * written, and extra backslashes in a path are ignored. Writers in several processes share a lock
 * file and lose nothing. A hive file that fails to parse makes every read and write of that hive
 * report Corrupt and is left byte for byte as it was.
 */
#include "plat/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_folder.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// root_ is the folder under which the registry folder and its hive files are expected.
class Registry : public testing::PrivateRoot {
 protected:
  fs::path HklmFile() const { return root_ / "registry" / "HKLM.reg"; }
};

TEST_F(Registry, ValuesRoundTripThroughTheFile) {
  std::string allBytes;
  // Bytes 1 through 255; NUL is covered by its own case.
  for (int i = 1; i < 256; ++i) allBytes += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string text;
  };
  // The texts hold what the file format has to escape: quotes and brackets, percent sequences (a
  // stray "%zz" in a file counts as damage below), CR and LF, every byte, and an embedded NUL.
  const Case strings[] = {
      {"empty", ""},
      {"a path", "C:\\Program Files\\Maker\\client.ini"},
      {"quotes and brackets", "\"[x]\" = 'y'"},
      {"escape characters", "100% %41 %%"},
      {"line breaks", "one\ntwo\r\nthree"},
      {"every byte", allBytes},
      {"a NUL inside", std::string("a\0b", 3)},
  };
  RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Maker\\App");
  for (const Case& c : strings) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(key.SetString(c.name, c.text), RegStatus::Ok);
  }
  // 0 and 0xFFFFFFFF check both ends of the 32-bit range.
  const uint32_t dwords[] = {0, 1, 0x12345678, 0xFFFFFFFF};
  // Numbered appends the number in decimal, so 0x12345678 gives the name "d305419896" that the
  // file check below looks for.
  for (uint32_t d : dwords) ASSERT_EQ(key.SetDword(testing::Numbered("d", d), d), RegStatus::Ok);
  std::vector<uint8_t> everyByte(256);
  for (int i = 0; i < 256; ++i) everyByte[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_EQ(key.SetBinary("empty blob", {}), RegStatus::Ok);
  ASSERT_EQ(key.SetBinary("blob", everyByte), RegStatus::Ok);

  // The path differs in case from the one written, so the key is found by comparing without case.
  RegistryKey again(RegHive::LocalMachine, "software\\MAKER\\app");  // a fresh handle reads the file
  for (const Case& c : strings) {
    SCOPED_TRACE(c.name);
    // out starts non-empty, so the empty case shows that GetString overwrote it rather than
    // leaving it untouched.
    std::string out = "stale";
    EXPECT_EQ(again.GetString(c.name, out), RegStatus::Ok);
    EXPECT_EQ(out, c.text);
  }
  for (uint32_t d : dwords) {
    uint32_t out = 7;
    // Upper-case "D" reads the values written as "d...".
    EXPECT_EQ(again.GetDword(testing::Numbered("D", d), out), RegStatus::Ok);
    EXPECT_EQ(out, d);
  }
  // Starting with {9} shows that an empty blob clears the output.
  std::vector<uint8_t> out = {9};
  EXPECT_EQ(again.GetBinary("EMPTY BLOB", out), RegStatus::Ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(again.GetBinary("Blob", out), RegStatus::Ok);
  EXPECT_EQ(out, everyByte);
  // The file is text a person can read.
  const std::string file = ReadFile(HklmFile());
  EXPECT_NE(file.find("[SOFTWARE\\Maker\\App]\n"), std::string::npos);
  EXPECT_NE(file.find("\"a path\"=sz:\"C:\\Program Files\\Maker\\client.ini\"\n"), std::string::npos);
  // Dwords are stored as eight lowercase hex digits after "dword:".
  EXPECT_NE(file.find("\"d305419896\"=dword:12345678\n"), std::string::npos);
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  RegistryKey key(RegHive::LocalMachine, "Software\\Quenda");
  ASSERT_EQ(key.SetString("ClientINI", "C:\\q\\client.ini"), RegStatus::Ok);
  // Same name in another case: the value is replaced, but the name keeps its first spelling,
  // ClientINI.
  ASSERT_EQ(key.SetString("CLIENTINI", "C:\\q\\CLIENT.INI"), RegStatus::Ok);  // the same value
  // Create makes any missing keys along the path, here Sub and Deeper under the existing key.
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\quenda\\Sub\\Deeper").Create(), RegStatus::Ok);
  std::vector<std::string> names;
  // Leading, doubled and trailing backslashes are dropped, so this handle opens the same key as
  // the one above.
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "\\software\\\\QUENDA\\").ValueNames(names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"ClientINI"});
  std::string value;
  EXPECT_EQ(key.GetString("clientini", value), RegStatus::Ok);
  EXPECT_EQ(value, "C:\\q\\CLIENT.INI");
  // Only direct children are listed: Sub, not Deeper.
  ASSERT_EQ(key.SubkeyNames(names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"Sub"});
  // An empty path is the hive root. Its only child keeps the spelling "Software" from its first
  // write.
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "").SubkeyNames(names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"Software"});
}

TEST_F(Registry, StatusesForMissingWrongAndInvalid) {
  RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Maker");
  std::string text;
  uint32_t dword = 0;
  std::vector<uint8_t> blob;
  RegType type{};
  // Before any hive file exists, a read is NotFound rather than an I/O or parse error.
  EXPECT_EQ(key.GetString("x", text), RegStatus::NotFound);  // no hive file yet
  EXPECT_FALSE(key.Exists());
  ASSERT_EQ(key.SetDword("Port", 5000), RegStatus::Ok);
  // Setting a value creates the key that holds it.
  EXPECT_TRUE(key.Exists());
  EXPECT_EQ(key.GetString("Port", text), RegStatus::WrongType);
  EXPECT_EQ(key.GetBinary("Port", blob), RegStatus::WrongType);
  EXPECT_EQ(key.GetType("Port", type), RegStatus::Ok);
  EXPECT_EQ(type, RegType::Dword);
  EXPECT_EQ(key.GetDword("Missing", dword), RegStatus::NotFound);
  EXPECT_EQ(key.GetType("Missing", type), RegStatus::NotFound);
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Other").GetDword("Port", dword), RegStatus::NotFound);
  // A value set again takes the new type.
  ASSERT_EQ(key.SetString("Port", "5001"), RegStatus::Ok);
  EXPECT_EQ(key.GetType("Port", type), RegStatus::Ok);
  EXPECT_EQ(type, RegType::String);

  // A 256-character key name and a 16384-character value name are refused with InvalidArgument by
  // Create, the setters and the getters alike.
  const std::string longName(256, 'k');
  RegistryKey tooLong(RegHive::LocalMachine, "SOFTWARE\\" + longName);
  EXPECT_EQ(tooLong.Create(), RegStatus::InvalidArgument);
  EXPECT_EQ(tooLong.SetDword("x", 1), RegStatus::InvalidArgument);
  EXPECT_EQ(tooLong.GetDword("x", dword), RegStatus::InvalidArgument);
  EXPECT_EQ(key.SetString(std::string(16384, 'v'), "x"), RegStatus::InvalidArgument);
  // The hive root itself cannot be deleted.
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "\\").Delete(), RegStatus::InvalidArgument);
  for (RegStatus s : {RegStatus::Ok, RegStatus::NotFound, RegStatus::WrongType, RegStatus::Corrupt,
                      RegStatus::IoError, RegStatus::InvalidArgument}) {
    // ToString has a non-empty text for every status.
    EXPECT_STRNE(ToString(s), "");
  }
}

TEST_F(Registry, DeletingKeysAndValues) {
  RegistryKey top(RegHive::LocalMachine, "SOFTWARE\\Maker");
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A\\B").SetDword("v", 1), RegStatus::Ok);
  // Maker-Other and A-B share a leading string with the keys deleted below. Their survival shows
  // that Delete matches whole path parts, not string prefixes.
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker-Other").SetDword("v", 2), RegStatus::Ok);
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A-B").SetDword("v", 3), RegStatus::Ok);
  ASSERT_EQ(top.SetDword("keep", 4), RegStatus::Ok);
  // DeleteValue finds the name without case; a second delete is NotFound.
  EXPECT_EQ(top.DeleteValue("KEEP"), RegStatus::Ok);
  EXPECT_EQ(top.DeleteValue("keep"), RegStatus::NotFound);
  // Deleting A removes its subkey B with it.
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "software\\maker\\a").Delete(), RegStatus::Ok);
  EXPECT_FALSE(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A\\B").Exists());
  EXPECT_FALSE(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A").Exists());
  uint32_t v = 0;
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A-B").GetDword("v", v), RegStatus::Ok);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker-Other").GetDword("v", v), RegStatus::Ok);
  EXPECT_EQ(v, 2u);
  // A key already gone, or a value in a key that never existed, gives NotFound.
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Maker\\A").Delete(), RegStatus::NotFound);
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Nothing").DeleteValue("v"), RegStatus::NotFound);
}

TEST_F(Registry, MachineAndUserHivesAreSeparate) {
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\X").SetDword("v", 1), RegStatus::Ok);
  ASSERT_EQ(RegistryKey(RegHive::CurrentUser, "SOFTWARE\\X").SetDword("v", 2), RegStatus::Ok);
  uint32_t machine = 0, user = 0;
  EXPECT_EQ(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\X").GetDword("v", machine), RegStatus::Ok);
  EXPECT_EQ(RegistryKey(RegHive::CurrentUser, "SOFTWARE\\X").GetDword("v", user), RegStatus::Ok);
  EXPECT_EQ(machine, 1u);
  EXPECT_EQ(user, 2u);
  EXPECT_TRUE(fs::exists(HklmFile()));
  // The user hive file is named after the effective user id.
  EXPECT_TRUE(fs::exists(root_ / "registry" / "HKCU" / (std::to_string(::geteuid()) + ".reg")));
}

TEST_F(Registry, WritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4, kValues = 50;
  // Each child writes 50 dwords into one shared key and 50 strings into its own key, all at once
  // with the other children.
  ASSERT_TRUE(testing::RunInProcesses(kProcesses, [](int p) {
    RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Shared");
    RegistryKey own(RegHive::LocalMachine, testing::Numbered("SOFTWARE\\Shared\\P", p));
    bool ok = true;
    for (int v = 0; v < kValues; ++v) {
      // The call comes before "&& ok" so that it still runs after an earlier failure, instead of
      // being skipped by short-circuiting. Values p*1000+v are distinct because v stays below 50.
      ok = key.SetDword(testing::Numbered("p", p).append(testing::Numbered("v", v)), static_cast<uint32_t>(p * 1000 + v)) ==
               RegStatus::Ok && ok;
      ok = own.SetString(testing::Numbered("s", v), std::to_string(v)) == RegStatus::Ok && ok;
    }
    return ok;
  }));
  RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Shared");
  std::vector<std::string> names;
  ASSERT_EQ(key.ValueNames(names), RegStatus::Ok);
  // 4 processes times 50 values gives 200 names in the shared key.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kValues));
  for (int p = 0; p < kProcesses; ++p) {
    for (int v = 0; v < kValues; ++v) {
      uint32_t value = 0;
      EXPECT_EQ(key.GetDword(testing::Numbered("p", p).append(testing::Numbered("v", v)), value), RegStatus::Ok);
      EXPECT_EQ(value, static_cast<uint32_t>(p * 1000 + v));
    }
    ASSERT_EQ(RegistryKey(RegHive::LocalMachine, testing::Numbered("SOFTWARE\\Shared\\P", p)).ValueNames(names),
              RegStatus::Ok);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kValues));
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(root_ / "registry")) {
    const std::string name = entry.path().filename().string();
    // Only the hive file and its lock file remain.
    EXPECT_TRUE(name == "HKLM.reg" || name == "HKLM.lock") << name;
  }
}

// Reads give Corrupt, writes refuse and leave the file as it is, the other hive works.
void ExpectDamaged(const fs::path& file, const std::string& damaged) {
  // The file is overwritten before the key is opened, so every call below parses the damaged text.
  WriteFile(file, damaged);
  RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Maker");
  std::string text;
  uint32_t dword = 0;
  std::vector<std::string> names;
  EXPECT_EQ(key.GetString("Name", text), RegStatus::Corrupt);
  EXPECT_EQ(key.GetDword("Count", dword), RegStatus::Corrupt);
  EXPECT_EQ(key.ValueNames(names), RegStatus::Corrupt);
  // A key in a damaged hive is reported as not existing.
  EXPECT_FALSE(key.Exists());
  EXPECT_EQ(key.SetString("Name", "new"), RegStatus::Corrupt);
  EXPECT_EQ(key.DeleteValue("Name"), RegStatus::Corrupt);
  EXPECT_EQ(key.Delete(), RegStatus::Corrupt);
  // Refused writes leave the damaged bytes unchanged.
  EXPECT_EQ(ReadFile(file), damaged);
  // The user hive is its own file and is not affected.
  RegistryKey user(RegHive::CurrentUser, "SOFTWARE\\Maker");
  EXPECT_EQ(user.SetDword("Count", 5), RegStatus::Ok);
  EXPECT_EQ(user.GetDword("Count", dword), RegStatus::Ok);
  EXPECT_EQ(dword, 5u);
}

TEST_F(Registry, ADamagedHiveIsReportedAndKept) {
  RegistryKey key(RegHive::LocalMachine, "SOFTWARE\\Maker");
  ASSERT_EQ(key.SetString("Name", "quenda"), RegStatus::Ok);
  ASSERT_EQ(key.SetDword("Count", 10), RegStatus::Ok);
  ASSERT_EQ(key.SetBinary("Blob", {1, 2, 255}), RegStatus::Ok);
  const std::string good = ReadFile(HklmFile());
  // The exact layout is a header line, then a section line for each key including the parent
  // SOFTWARE, then typed values (sz, dword, hex), then a trailer whose 5 counts the lines between
  // header and trailer.
  ASSERT_EQ(good,
            "fpsuite-registry 1\n[SOFTWARE]\n[SOFTWARE\\Maker]\n\"Name\"=sz:\"quenda\"\n"
            "\"Count\"=dword:0000000a\n\"Blob\"=hex:01,02,ff\nend 5\n");
  // Every cut of the file is seen.
  for (std::size_t length = 0; length < good.size(); ++length) {
    // Starting at length 0 means an empty file is also Corrupt. The longest cut drops only the
    // final newline, so the trailer must end with one.
    SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
    ExpectDamaged(HklmFile(), good.substr(0, length));
  }
  // Replaces the first occurrence of from in the good text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // "duplicate value" renames Count to "name", which clashes with Name because names compare
  // without case. CRLF line ends are damage too, not an accepted variant.
  const Case cases[] = {
      {"wrong header", replaced("fpsuite-registry 1", "fpsuite-registry 2")},
      {"wrong count", replaced("end 5", "end 4")},
      {"text after the end", good + "[X]\n"},
      {"unknown type", replaced("dword:0000000a", "qword:0000000a")},
      {"short dword", replaced("dword:0000000a", "dword:0a")},
      {"bad hex", replaced("hex:01,02,ff", "hex:01,0g,ff")},
      {"dangling comma", replaced("hex:01,02,ff", "hex:01,02,")},
      {"unterminated text", replaced("sz:\"quenda\"", "sz:\"quenda")},
      {"bad escape", replaced("quenda", "que%zznda")},
      {"raw control byte", replaced("quenda", std::string("que\x01nda"))},
      {"value before any key", replaced("[SOFTWARE]\n", "\"x\"=dword:00000001\n")},
      {"duplicate value", replaced("\"Count\"", "\"name\"")},
      {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10)},
      {"CRLF line ends", [&] {
         std::string text;
         for (char c : good) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return text;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectDamaged(HklmFile(), c.text);
  }
  // Put back, the file works again.
  WriteFile(HklmFile(), good);
  uint32_t count = 0;
  // The repaired file is read again by the same handle, with a lower-case name.
  EXPECT_EQ(key.GetDword("count", count), RegStatus::Ok);
  EXPECT_EQ(count, 10u);
}

}  // namespace
}  // namespace plat
