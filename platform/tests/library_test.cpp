/*
 * Tests how Library turns Windows library names into Linux file names, where it searches for them,
 * and how each way of failing is reported. The test libraries sit under kLibs. AskerAddress gives
 * an address inside a library in plat_modules, which lets Open search beside the asking module.
 * The loader-path cases run in a forked probe with its own LD_LIBRARY_PATH and working directory,
 * so the test process's environment stays untouched.
 */
#include "plat/library.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_folder.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
// PLAT_LIBS_DIR is a macro and must be defined when this file is built; its subfolders
// plat_modules, plat_probe, plat_loader and plat_cwd hold the fixtures.
const fs::path kLibs = PLAT_LIBS_DIR;

using ValueFn = int (*)();

// The address of a function inside libAskerMod.so: a library in a folder of its
// own that asks for its neighbours.
const void* AskerAddress() {
  static void* handle = ::dlopen((kLibs / "plat_modules" / "libAskerMod.so").c_str(), RTLD_NOW);
  return handle ? ::dlsym(handle, "plattest_asker") : nullptr;
}

// Runs the probe with `loaderPath` as LD_LIBRARY_PATH in `cwd`; returns its line.
std::string Probe(const std::string& windowsName, const std::string& loaderPath, const fs::path& cwd) {
  const std::string probe = (kLibs / "plat_probe" / "plattest_open_probe").string();
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // The child sends its standard output into the pipe; a failed chdir (exit 3) or exec (exit 4)
  // prints nothing, so the caller gets an empty line.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(3);
    ::setenv("LD_LIBRARY_PATH", loaderPath.c_str(), 1);
    ::execl(probe.c_str(), probe.c_str(), windowsName.c_str(), static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ::close(out[1]);
  // The parent closed its write end above; read therefore reaches end of file once the child
  // exits, and the whole output is gathered.
  std::string line;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The status is only collected to reap the child; it is never inspected.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // One trailing newline is dropped so the line compares exactly with the expected strings.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(Library, WindowsNamesMapToLinuxFileNames) {
  struct Case {
    const char* windows;
    const char* linux;
  };
  // All-uppercase names are lowercased while mixed-case names keep their case; ".dll" in any case
  // becomes a "lib" prefix plus ".so"; a missing extension or a trailing dot is accepted; drive
  // and folders are dropped. Empty names, a bare extension, a folder with no file and other
  // extensions give "".
  const Case cases[] = {
      {"SENCTL.DLL", "libsenctl.so"},
      {"zynusb.DLL", "libzynusb.so"},
      {"mxi.dll", "libmxi.so"},
      {"zynTANDEM_Sensor.dll", "libzynTANDEM_Sensor.so"},
      {"ScanHub.dll", "libScanHub.so"},
      {"C:\\Windows\\System32\\NBioBSP.dll", "libNBioBSP.so"},
      {"RIDGEXT", "libridgext.so"},
      {"RIDGEXT.", "libridgext.so"},
      {"libplain.so", "libplain.so"},
      {"", ""},
      {".dll", ""},
      {"C:\\folder\\", ""},
      {"notes.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(Library::LinuxFileName(c.windows), c.linux);
  }
}

TEST(Library, SearchOrderModuleFolderThenProgramFolderThenLoaderPath) {
  ASSERT_NE(AskerAddress(), nullptr) << ::dlerror();
  struct Case {
    const char* name;
    const char* windows;
    bool withAsker;
    int value;
    fs::path folder;
  };
  // NEIGHBOUR.DLL exists both beside the asker (value 7) and in kLibs (value 99), so each value
  // shows which folder won; a value of 0 marks a case expected to fail.
  const Case cases[] = {
      {"beside the asking module, before the program's folder", "NEIGHBOUR.DLL", true, 7, kLibs / "plat_modules"},
      {"program folder without an asker", "neighbour.dll", false, 99, kLibs},
      {"a name found in no folder", "PRODIRLIB.DLL", true, 0, {}},
      {"program folder, any case", "progdirlib.DLL", true, 11, kLibs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryError error = LibraryError::InvalidName;
    Library lib = Library::Open(c.windows, c.withAsker ? AskerAddress() : nullptr, &error);
    if (c.value == 0) {
      EXPECT_FALSE(lib.IsOpen());
      EXPECT_EQ(error, LibraryError::NotFound);
      continue;
    }
    ASSERT_TRUE(lib.IsOpen()) << ToString(error) << " " << Library::LastLoaderMessage();
    EXPECT_EQ(error, LibraryError::None);
    // Comparing the parent folder pins which search step supplied the library, not just that one
    // was found.
    EXPECT_EQ(lib.Path().parent_path(), c.folder);
    auto fn = lib.Bind<ValueFn>("plattest_value", &error);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), c.value);
  }
}

TEST(Library, SystemLoaderPathIsSearchedWithoutCaseButNeverTheCurrentDirectory) {
  const std::string loader = (kLibs / "plat_loader").string();
  const fs::path cwd = kLibs / "plat_cwd";
  // The probe prints the error name, the path and the value joined by '|'; on failure the path is
  // empty and the value is -1.
  const std::string found = std::string(ToString(LibraryError::None)) + "|" + loader + "/libLoaderPathLib.so|13";
  const std::string notFound = std::string(ToString(LibraryError::NotFound)) + "||-1";
  struct Case {
    const char* name;
    const char* windows;
    std::string loaderPath;
    std::string expected;
  };
  // libCwdOnly.so lives only in plat_cwd, the probe's working directory, so ".", an empty entry
  // and "../plat_cwd" all point at it and must still fail. A relative entry is skipped while an
  // absolute one after it is still searched.
  const Case cases[] = {
      {"on the loader's path, any case", "LOADERPATHLIB.DLL", loader, found},
      {"beside a relative entry", "LoaderPathLib.dll", ".:" + loader, found},
      {"not on the loader's path", "LoaderPathLib.dll", "/nonexistent", notFound},
      {"current directory as '.'", "CwdOnly.dll", "." , notFound},
      {"current directory as an empty entry", "CwdOnly.dll", ":" + loader, notFound},
      {"current directory as a relative entry", "CWDONLY.DLL", "../plat_cwd", notFound},
      {"current directory, loader path without relative entries", "CwdOnly.dll", loader, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Probe(c.windows, c.loaderPath, cwd), c.expected);
  }
}

TEST(Library, TheCurrentDirectoryIsNeverSearched) {
  // The library really is there, so NotFound below can only mean the working directory was not
  // searched.
  ASSERT_TRUE(fs::exists(kLibs / "plat_cwd" / "libCwdOnly.so"));
  testing::ScopedCwd cwd(kLibs / "plat_cwd");
  for (const char* name : {"CwdOnly.dll", "CWDONLY.DLL", ".\\CwdOnly.dll"}) {
    SCOPED_TRACE(name);
    LibraryError error = LibraryError::None;
    Library lib = Library::Open(name, nullptr, &error);
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_EQ(error, LibraryError::NotFound);
  }
}

// Each failure has its own code: a missing file gives NotFound, a file that fails to load gives
// LoadFailed with a loader message, an empty name gives InvalidName, and a missing or null symbol
// gives SymbolNotFound. Moving a library or closing it gives NotOpen.
TEST(Library, ErrorsAreDistinct) {
  LibraryError error = LibraryError::None;
  Library missing = Library::Open("NoSuchLibrary.dll", AskerAddress(), &error);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(error, LibraryError::NotFound);

  Library broken = Library::Open("BROKEN.DLL", AskerAddress(), &error);
  EXPECT_FALSE(broken.IsOpen());
  EXPECT_EQ(error, LibraryError::LoadFailed);
  EXPECT_FALSE(Library::LastLoaderMessage().empty());

  Library invalid = Library::Open("", nullptr, &error);
  EXPECT_EQ(error, LibraryError::InvalidName);

  Library lib = Library::Open("ProgDirLib.dll", nullptr, &error);
  ASSERT_TRUE(lib.IsOpen());
  EXPECT_EQ(lib.Symbol("plattest_missing_symbol", &error), nullptr);
  EXPECT_EQ(error, LibraryError::SymbolNotFound);
  EXPECT_EQ(lib.Symbol(nullptr, &error), nullptr);
  EXPECT_EQ(error, LibraryError::SymbolNotFound);

  // The move leaves lib closed and passes the handle to moved.
  Library moved = std::move(lib);
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_EQ(lib.Symbol("plattest_value", &error), nullptr);
  EXPECT_EQ(error, LibraryError::NotOpen);
  EXPECT_NE(moved.Symbol("plattest_value", &error), nullptr);
  EXPECT_EQ(error, LibraryError::None);
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(moved.Symbol("plattest_value", &error), nullptr);
  EXPECT_EQ(error, LibraryError::NotOpen);
  for (LibraryError e : {LibraryError::None, LibraryError::InvalidName, LibraryError::NotFound,
                         LibraryError::LoadFailed, LibraryError::SymbolNotFound, LibraryError::NotOpen}) {
    EXPECT_STRNE(ToString(e), "");
  }
}

}  // namespace
}  // namespace plat
