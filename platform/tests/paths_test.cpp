/*
 * Checks how the platform lays out its folders: the settings root is chosen from FPSUITE_ROOT,
 * XDG_DATA_HOME and HOME, Windows drive folders sit under that root, and Windows path text is
 * mapped onto them. Existing entries are looked up without regard to case. The fixture tests build
 * their expected paths from PrivateRoot's root_. Several checks also require the folders to exist,
 * so asking for a folder is expected to create it.
 */
#include "plat/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_folder.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using testing::PrivateRoot;
using testing::ScopedEnv;
using testing::UniqueFolder;

// Each case either sets each of the three variables to a folder under a fresh unique folder or
// leaves it unset. The first usable variable wins, and an empty or relative value counts as not
// given. XDG_DATA_HOME and HOME get a suffix added, while FPSUITE_ROOT is used as it stands.
TEST(PathsRoot, ChosenFromTheEnvironmentWithAPerUserDefault) {
  const fs::path base = UniqueFolder();
  struct Case {
    const char* name;
    std::optional<std::string> root, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"FPSUITE_ROOT wins", (base / "r").string(), (base / "x").string(), (base / "h").string(), base / "r"},
      {"XDG_DATA_HOME next", std::nullopt, (base / "x").string(), (base / "h").string(), base / "x" / "fpsuite"},
      {"empty FPSUITE_ROOT is unset", std::string(), (base / "x").string(), (base / "h").string(), base / "x" / "fpsuite"},
      {"home by default", std::nullopt, std::nullopt, (base / "h").string(), base / "h" / ".local" / "share" / "fpsuite"},
      {"relative XDG_DATA_HOME ignored", std::nullopt, std::string("rel"), (base / "h").string(),
       base / "h" / ".local" / "share" / "fpsuite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ScopedEnv restores each variable when the iteration ends, so one case's environment never
    // leaks into the next case.
    ScopedEnv root("FPSUITE_ROOT", c.root), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(paths::SettingsRoot(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

class Paths : public PrivateRoot {};

// The drive letter is lower-cased into drive_<letter>, so 'C' gives drive_c and 'd' gives drive_d.
// The four Windows folders are fixed paths under drive_c.
TEST_F(Paths, WindowsFoldersLiveUnderDriveC) {
  const fs::path c = root_ / "drive_c";
  EXPECT_EQ(paths::DriveRoot('C'), c);
  EXPECT_EQ(paths::DriveRoot('d'), root_ / "drive_d");
  EXPECT_EQ(paths::WindowsFolder(), c / "Windows");
  EXPECT_EQ(paths::SystemFolder(), c / "Windows" / "System32");
  EXPECT_EQ(paths::AppDataFolder(), c / "ProgramData");
  EXPECT_EQ(paths::TempFolder(), c / "Windows" / "Temp");
  for (const fs::path& folder : {paths::WindowsFolder(), paths::SystemFolder(), paths::AppDataFolder(), paths::TempFolder()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
}

// An existing folder spelled in another case is returned as spelled on disk, not made again.
// System32 does not exist yet, so it is appended below the found WINDOWS.
TEST_F(Paths, ExistingFoldersAreFoundWithoutCase) {
  fs::create_directories(root_ / "drive_c" / "WINDOWS");
  EXPECT_EQ(paths::WindowsFolder(), root_ / "drive_c" / "WINDOWS");
  EXPECT_EQ(paths::SystemFolder(), root_ / "drive_c" / "WINDOWS" / "System32");
}

TEST_F(Paths, WindowsPathTextToLinuxPaths) {
  const fs::path c = root_ / "drive_c";
  fs::create_directories(c / "Program Files" / "Maker");
  testing::WriteFile(c / "Program Files" / "Maker" / "App.INI", "x");
  struct Case {
    const char* name;
    std::string windows;
    fs::path expected;
  };
  // Worked example: the two .. steps in C:\..\..\etc\passwd would climb above drive_c, so they are
  // dropped, giving c/etc/passwd. Paths with no drive stay relative, with slashes in place of
  // backslashes. A leading double backslash maps under root_/unc.
  const Case cases[] = {
      {"drive path", "C:\\Data\\x.ini", c / "Data" / "x.ini"},
      {"lower-case drive and slashes", "c:/Data/x.ini", c / "Data" / "x.ini"},
      {"other drive", "D:\\img\\a.bmp", root_ / "drive_d" / "img" / "a.bmp"},
      {"drive root", "C:\\", c},
      {"drive-relative", "C:x.ini", c / "x.ini"},
      {"doubled separators and dots", "C:\\\\Data\\.\\sub\\..\\x.ini", c / "Data" / "x.ini"},
      {"never above the drive root", "C:\\..\\..\\etc\\passwd", c / "etc" / "passwd"},
      {"existing path found without case", "c:\\PROGRAM FILES\\maker\\app.ini", c / "Program Files" / "Maker" / "App.INI"},
      {"existing prefix found without case", "C:\\program files\\New\\f.txt", c / "Program Files" / "New" / "f.txt"},
      {"current-directory relative", ".\\ridgext.ini", fs::path("./ridgext.ini")},
      {"plain relative", "sub\\x.ini", fs::path("sub/x.ini")},
      {"Linux absolute path kept", "/usr/lib/x", fs::path("/usr/lib/x")},
      {"network path", "\\\\server\\share\\f.txt", root_ / "unc" / "server" / "share" / "f.txt"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.name);
    EXPECT_EQ(paths::ToLinux(c2.windows), c2.expected);
  }
}

// Paths with no match on disk, and the empty path, come back unchanged. When both Exact and exact
// exist, the exactly spelled one is returned.
TEST_F(Paths, FindNoCaseLeavesUnmatchedPathsAlone) {
  EXPECT_EQ(paths::FindNoCase(root_ / "nothing" / "here"), root_ / "nothing" / "here");
  EXPECT_EQ(paths::FindNoCase(fs::path()), fs::path());
  fs::create_directories(root_ / "Exact");
  fs::create_directories(root_ / "exact");
  EXPECT_EQ(paths::FindNoCase(root_ / "exact"), root_ / "exact");  // an exact name wins
}

// Files a program keeps beside itself stay there in the build tree (the build
// marks its folders) and go under the settings root for an installed program.
TEST_F(Paths, WritableFolderIsTheOwnFolderOnlyInABuildTree) {
  const fs::path installed = UniqueFolder(".bin");
  EXPECT_FALSE(paths::IsBuildTreeFolder(installed));
  EXPECT_EQ(paths::WritableFolder(installed, "palvexclient"), root_ / "palvexclient");
  EXPECT_TRUE(fs::is_directory(root_ / "palvexclient")) << "made on first use";
  // A directory carrying the marker's name does not count. Only a regular file does, and the test
  // checks this by replacing the directory with an empty file.
  fs::create_directories(installed / paths::kBuildTreeMarker);
  EXPECT_FALSE(paths::IsBuildTreeFolder(installed)) << "only a file marks the folder";
  fs::remove(installed / paths::kBuildTreeMarker);
  std::ofstream(installed / paths::kBuildTreeMarker) << "";
  EXPECT_TRUE(paths::IsBuildTreeFolder(installed));
  EXPECT_EQ(paths::WritableFolder(installed, "palvexclient"), installed);
  EXPECT_FALSE(paths::IsBuildTreeFolder(fs::path()));

  // This test program runs from the build tree.
  EXPECT_TRUE(paths::IsBuildTreeFolder(paths::ProgramFolder()));
  EXPECT_EQ(paths::ProgramWritableFolder(), paths::ProgramFolder());
}

// ModulePath maps an address to the file that holds it. A static in this binary gives the test
// program, the address of SettingsRoot gives the platform library, and null gives an empty path.
TEST(PathsModule, ProgramAndModulePaths) {
  const fs::path program = paths::ProgramPath();
  EXPECT_TRUE(program.is_absolute());
  EXPECT_EQ(program.filename(), "platform_tests");
  EXPECT_EQ(paths::ProgramFolder(), program.parent_path());
  static int inProgram = 0;
  EXPECT_EQ(paths::ModulePath(&inProgram), program);
  const fs::path library = paths::ModulePath(reinterpret_cast<const void*>(&paths::SettingsRoot));
  // The file the loader mapped: the library's name or its versioned name.
  EXPECT_EQ(library.filename().string().rfind("libplatform.so", 0), 0u) << library;
  EXPECT_TRUE(library.is_absolute());
  EXPECT_EQ(paths::ModuleFolder(reinterpret_cast<const void*>(&paths::SettingsRoot)), library.parent_path());
  EXPECT_EQ(paths::ModulePath(nullptr), fs::path());
}

}  // namespace
}  // namespace plat
