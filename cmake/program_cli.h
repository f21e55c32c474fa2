// What every program's command line shares: --version, and exit code 2 for a
// command line it cannot use (CLI11 would give 105 to 109).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace fpcli {

inline constexpr int kUsageError = 2;

inline std::string VersionText(const std::string& program) { return program + " " FP_VERSION; }

// Adds --version to `app`.
inline void AddVersion(CLI::App& app, const std::string& program) {
  app.set_version_flag("--version", VersionText(program));
}

// Prints what the parse error asks for (help, version or the error) and gives
// the exit code: 0 for help and version, kUsageError for anything else.
inline int Exit(CLI::App& app, const CLI::ParseError& error) {
  return app.exit(error) == 0 ? 0 : kUsageError;
}

}  // namespace fpcli
