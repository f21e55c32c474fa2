// Stand-in for the outside installer program (msiexec). It records each run's
// arguments as one line (tab-separated) in <settings root>/msiexec/requests.txt
// (and its process id in pid.txt) and answers as <settings root>/msiexec/behaviour.ini says:
//   [Run] ExitCode=<n> (default 0)   Hang=1 never ends (until it is killed)
#include <fstream>
#include <system_error>

#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/profile.h"

int main(int argc, char** argv) {
  const std::filesystem::path folder = plat::paths::SettingsRoot() / "msiexec";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream out(folder / "requests.txt", std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "\t" : "") << argv[i];
    out << "\n";
  }
  std::ofstream(folder / "pid.txt", std::ios::trunc) << plat::Process::CurrentId() << "\n";
  const plat::Profile behaviour((folder / "behaviour.ini").string());
  if (behaviour.GetInt("Run", "Hang", 0) != 0)
    for (;;) plat::Sleep(1000);
  return behaviour.GetInt("Run", "ExitCode", 0);
}
