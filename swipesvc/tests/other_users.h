// Helpers of the tests that meet the service as other users: processes run
// as another user of one group, programs run so, and a copy of a program
// (with the libraries it links) where other users reach it.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc_test_util.h"

namespace zynsvc {

// Two users of the runtime folder's group (root's group 0) besides root.
inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kAnotherMember = 65533;

// Runs `body` in a child process as the user `uid` with the group `gid` only;
// the body's exit code (99 when the child cannot become that user).
inline int runAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  return plat::testing::JoinChild(plat::testing::RunChild([&] {
    if (!plat::testing::BecomeUser(uid, gid)) return 99;
    return body();
  }));
}

// Runs `program --stop` as the user `uid` with the group `gid` only; its exit code.
inline int stopAs(const std::filesystem::path& program, uid_t uid, gid_t gid) {
  return runAs(uid, gid, [&] {
    execl(program.c_str(), program.c_str(), "--stop", static_cast<char*>(nullptr));
    return 98;
  });
}

struct ProgramRun {
  int exit = -1;
  std::string output;  // standard output and error
};

// Runs `program` with `args` as the user `uid` with the group `gid` only.
inline ProgramRun runProgramAs(const std::filesystem::path& program, const std::vector<std::string>& args,
                               uid_t uid, gid_t gid) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = plat::testing::RunChild([&] {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (!plat::testing::BecomeUser(uid, gid)) return 99;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 98;
  });
  close(out[1]);
  ProgramRun run;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  run.exit = plat::testing::JoinChild(child);
  return run;
}

inline bool reachableAs(uid_t uid, gid_t gid, const std::filesystem::path& path) {
  return runAs(uid, gid, [&] { return access(path.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

// Copies `program` and the libraries of the build that it links into
// `folder`/bin and `folder`/lib (the program finds them as $ORIGIN/../lib).
inline bool copyProgram(const std::filesystem::path& program, const std::filesystem::path& folder,
                 std::filesystem::path& copy) {
  namespace fs = std::filesystem;
  const fs::path libraries = fs::canonical(program).parent_path().parent_path() / "lib";
  std::error_code error;
  fs::create_directories(folder / "bin", error);
  fs::create_directories(folder / "lib", error);
  copy = folder / "bin" / program.filename();
  if (!fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error)) return false;
  FILE* ldd = popen(("ldd '" + program.string() + "'").c_str(), "r");
  if (!ldd) return false;
  char line[4096];
  bool copied = true;
  while (std::fgets(line, sizeof line, ldd)) {
    // "\tlibplatform.so => /build/lib/libplatform.so (0x...)"
    const std::string text = line;
    const size_t arrow = text.find("=> "), end = text.rfind(" (");
    if (arrow == std::string::npos || end == std::string::npos || end < arrow) continue;
    const fs::path library = text.substr(arrow + 3, end - arrow - 3);
    if (library.parent_path() == libraries)
      copied = fs::copy_file(library, folder / "lib" / library.filename(), fs::copy_options::overwrite_existing,
                             error) && copied;
  }
  return pclose(ldd) == 0 && copied;
}

}  // namespace zynsvc
