// A program of the build started from a folder of a test's own. A program
// that runs from its build tree keeps the files it writes beside itself (the
// capture client's enrolment images): a test that lets such a program write
// starts its own copy, so that nothing lands in build/<preset>/bin.
#pragma once

#include <filesystem>
#include <system_error>

namespace fp_testing {

// Puts `program` into `base`/bin (a hard link, else a copy) and lets it find
// the build's libraries where its run path looks ($ORIGIN/../lib): `base`/lib
// leads to the build's lib/. `base`/bin is no build-tree folder, so the copy
// writes where an installed program does, under its settings root. Returns the
// copy's path; empty when it cannot be made.
inline std::filesystem::path ProgramInOwnFolder(const std::filesystem::path& program,
                                                const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(base / "bin", ec);
  const fs::path copy = base / "bin" / program.filename();
  if (!fs::exists(copy, ec)) {
    fs::create_hard_link(program, copy, ec);
    if (ec && !fs::copy_file(program, copy, ec)) return {};
  }
  if (!fs::exists(base / "lib", ec)) fs::create_directory_symlink(program.parent_path().parent_path() / "lib", base / "lib", ec);
  return ec ? fs::path() : copy;
}

}  // namespace fp_testing
