// main() of every test program: sets the test environment (a private settings
// root and home, and any variables the test declared) and gives the process a runtime
// root of its own before the libraries it links are initialised, then runs
// GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// "NAME=value|NAME=value", fixed when the test is declared (a source fp_test()
// generates for each test program).
extern "C" const char fp_test_environment[];

namespace {

constexpr char kPrepared[] = "FP_TEST_ENVIRONMENT_PREPARED";

// The environment as "NAME=value" entries.
class Environment {
 public:
  explicit Environment(char** envp) {
    for (char** e = envp; e && *e; ++e) entries_.emplace_back(*e);
  }
  const char* Get(const std::string& name) const {
    for (const std::string& e : entries_)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
        return e.c_str() + name.size() + 1;
    return nullptr;
  }
  void Set(const std::string& name, const std::string& value) {
    for (std::string& e : entries_)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        e = name + "=" + value;
        return;
      }
    entries_.push_back(name + "=" + value);
  }
  std::vector<char*> Pointers() {
    std::vector<char*> out;
    for (std::string& e : entries_) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  }

 private:
  std::vector<std::string> entries_;
};

void ApplyDeclaredEnvironment(Environment& env) {
  const std::string environment = fp_test_environment;
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('|', start);
    if (end == std::string::npos) end = environment.size();
    const std::string entry = environment.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos && equals > 0) env.Set(entry.substr(0, equals), entry.substr(equals + 1));
    start = end + 1;
  }
}

// CTest runs every suite (or, where the program asks, every test) as a process
// of its own, several at once: each gets its own cross-process objects
// (windows, queues, atoms, named objects), shared only with the children it
// starts, so a broadcast or a named object of one never reaches another. The folder is made anew at start
// (a crashed earlier process with the same id may have left it) and removed
// at a normal end.
void PrivateRuntimeRoot(Environment& env) {
  const char* root = env.Get("FPSUITE_ROOT");
  const std::filesystem::path base = root && *root ? root : std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / "runtimes" / std::to_string(::getpid());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  env.Set("FPSUITE_RUNTIME", folder.string());
}

// The test's home (declared with the test, in the build tree) is there before
// a program looks for it.
void PrivateHome(Environment& env) {
  const char* home = env.Get("HOME");
  std::error_code ignored;
  if (home && *home) std::filesystem::create_directories(home, ignored);
}

// Runs before the constructors of the libraries the program links, which may
// make named objects or read their settings when they are loaded. The C
// library sets its environment up only after this, so the program starts
// itself again (the same process) with the test environment in place.
void PrepareEnvironment(int, char** argv, char** envp) {
  Environment env(envp);
  if (env.Get(kPrepared)) return;
  ApplyDeclaredEnvironment(env);
  PrivateHome(env);
  PrivateRuntimeRoot(env);
  env.Set(kPrepared, "1");
  std::vector<char*> pointers = env.Pointers();
  execve("/proc/self/exe", argv, pointers.data());
  _exit(127);
}

}  // namespace

[[gnu::used, gnu::section(".preinit_array")]] void (*fp_test_prepare_environment)(int, char**, char**) =
    PrepareEnvironment;

int main(int argc, char** argv) {
  const char* runtime = std::getenv("FPSUITE_RUNTIME");
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  if (runtime) std::filesystem::remove_all(runtime, ignored);
  return result;
}
