// zynnav: moves the pointer from the swipe sensor's mouse emulation. It
// empties the mouse mail box of a running zynsvc and turns each unit's
// reports into pointer motion and clicks, through XTest where a display is
// there (recorded otherwise). Runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nav_pointer.h"
#include "plat/pointer.h"
#include "plat/stop_signals.h"
#include "program_cli.h"
#include "vutil/persistent_setting.h"

int main(int argc, char** argv) {
  CLI::App app{"zynnav: moves the pointer from the swipe sensor's mouse emulation (zynsvc's mouse mail box)"};
  bool verbose = false;
  std::string root;
  app.add_flag("-v,--verbose", verbose, "print each report's events");
  app.add_option("--root", root,
                 "Settings root of the running zynsvc (its registry and named objects; default $FPSUITE_ROOT or "
                 "~/.local/share/fpsuite)")
      ->check(CLI::ExistingDirectory);
  fpcli::AddVersion(app, "zynnav");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  // Set before any setting or mail box is opened, so PersistentSetting and NavReportReader below
  // use the given root; an existing FPSUITE_ROOT is overwritten.
  if (!root.empty()) setenv("FPSUITE_ROOT", root.c_str(), 1);

  // Made before the reader thread is started; its Wait() at the end holds main until a stop signal
  // arrives.
  const plat::StopSignals stopSignals;

  // The zynNAV settings the service stores for its reader.
  zynsvc::nav::NavPointerSettings settings;
  // Each value is stored as a signed 32-bit number with the default as its fallback, then cast to
  // unsigned, so a stored -1 becomes 4294967295.
  auto setting = [](const char* name, uint32_t fallback) {
    return static_cast<uint32_t>(vutil::PersistentSetting("zynNAV", name, static_cast<int32_t>(fallback)).number());
  };
  settings.tapInterval = setting("tapInterval", settings.tapInterval);
  settings.doubleClickInterval = setting("doubleClickInterval", settings.doubleClickInterval);
  settings.autoRepeatRate = setting("autoRepeatRate", settings.autoRepeatRate);
  settings.verticalSensitivity = setting("VerticalSensitivity", settings.verticalSensitivity);
  settings.horizontalSensitivity = setting("HorizontalSensitivity", settings.horizontalSensitivity);

  {
    // The probe is destroyed at the end of this block; a box that cannot be opened ends the run
    // with 1 before any pointer is opened or thread started.
    zynsvc::nav::NavReportReader probe;
    if (!probe.valid()) {
      std::fprintf(stderr, "zynnav: cannot open the mouse mail box (%s): the settings root's runtime folder cannot be used\n",
                   zynsvc::nav::kNavMailBoxName);
      return 1;
    }
  }
  std::unique_ptr<plat::Pointer> pointer = plat::OpenPointer();
  std::fprintf(stderr, "zynnav: moving the pointer through %.*s\n", static_cast<int>(pointer->Backend().size()),
               pointer->Backend().data());
  zynsvc::nav::NavPointer nav(*pointer, settings);
  // Atomic because the sink raises it on the reader thread while main reads it at the end.
  std::atomic<unsigned long> reports{0};
  // nav is used only inside this sink, so its per-unit touch state is touched by the reader thread
  // alone.
  zynsvc::nav::NavMailboxReader reader([&](const zynsvc::nav::NAVReport& report) {
    ++reports;
    if (verbose) {
      std::printf("unit %u:", report.unit);
      // Events print as code/value@time up to and including kNavEnd; a report without one prints
      // all 96 slots.
      for (const auto& e : report.events) {
        std::printf(" %u/%d@%u", e.code, e.value, e.time);
        if (e.code == zynsvc::nav::kNavEnd) break;
      }
      std::printf("\n");
      // Flushed at once so each report shows even when stdout is a pipe.
      std::fflush(stdout);
    }
    nav.apply(report);
  });
  if (!reader.reading()) {
    std::fprintf(stderr, "zynnav: cannot start the thread that reads the mouse mail box\n");
    return 1;
  }
  // After main returns, the reader is destroyed first, as it was declared last, so its thread is
  // joined before nav and the pointer go.
  const int signal = stopSignals.Wait();
  std::fprintf(stderr, "zynnav: stopping (%s) after %lu reports\n", plat::StopSignals::Name(signal), reports.load());
  return 0;
}
