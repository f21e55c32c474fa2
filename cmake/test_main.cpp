// main() of every test program: sets the test environment (a private settings
// root and any variables the test declared), gives the process a runtime root
// of its own, starts the program again in it, then runs GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// "NAME=value|NAME=value", fixed when the test is declared (a source fp_test()
// generates for each test program).
extern "C" const char fp_test_environment[];

namespace {

void ApplyDeclaredEnvironment() {
  const std::string environment = fp_test_environment;
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('|', start);
    if (end == std::string::npos) end = environment.size();
    const std::string entry = environment.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos && equals > 0)
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    start = end + 1;
  }
}

// CTest runs every suite (or, where the program asks, every test) as a process
// of its own, several at once: each gets its own cross-process objects
// (windows, queues, atoms, named objects), shared only with the children it
// starts, so a broadcast or a named object of one never reaches another. The folder is made anew at start
// (a crashed earlier process with the same id may have left it) and removed
// at a normal end.
std::filesystem::path PrivateRuntimeRoot() {
  const char* root = std::getenv("FPSUITE_ROOT");
  const std::filesystem::path base = root && *root ? root : std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / "runtimes" / std::to_string(::getpid());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  setenv("FPSUITE_RUNTIME", folder.c_str(), 1);
  return folder;
}

}  // namespace

// The libraries the program links are loaded, and make what they make at
// load, before main(): the program starts itself once more with the test
// environment in place, so that they make it under the test's roots.
constexpr char kEnvironmentApplied[] = "FP_TEST_ENVIRONMENT_APPLIED";

int main(int argc, char** argv) {
  if (!std::getenv(kEnvironmentApplied)) {
    ApplyDeclaredEnvironment();
    PrivateRuntimeRoot();
    setenv(kEnvironmentApplied, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot start the test program again");
    return 1;
  }
  // The same process id, so the same private runtime root.
  const std::filesystem::path runtime = std::getenv("FPSUITE_RUNTIME");
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
  return result;
}
