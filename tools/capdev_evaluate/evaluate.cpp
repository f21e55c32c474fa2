// Genuine-versus-impostor table of the capacitive-sensor analysis library on the
// FVC 2002 sets: for every security level the share of genuine pairs accepted and
// of impostor pairs accepted, over all pairs of the 80 prints of each set.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fptools/image.h"
#include "prints.h"
#include "program_cli.h"

// Each set is loaded and every print extracted. Then, for each of levels 1 to 5, every unordered
// pair is compared once and counted as genuine (same finger) or impostor.
int main(int argc, char** argv) {
  CLI::App app{"capdev_evaluate: genuine and impostor pairs accepted at each security level (1 to 5) by the "
               "capacitive-sensor analysis library, over every pair of the 80 prints of each FVC 2002 set in " FP_SHARED_DATA
               "/fvc2002 (a run takes seconds per set)."};
  fpcli::AddVersion(app, "capdev_evaluate");
  std::vector<std::string> sets{"DB3_B", "DB1_B"};
  // The check rejects empty names, names with '/', and "." and "..", so a set can only be a folder
  // directly inside fvc2002. A non-empty returned string is the error.
  app.add_option("sets", sets, "The sets to evaluate")->capture_default_str()->check([](const std::string& set) {
    return set.empty() || set.find('/') != std::string::npos || set == "." || set == ".."
               ? "'" + set + "' is no set: a set is the name of a folder in " FP_SHARED_DATA "/fvc2002 (DB1_B, DB3_B, ...)"
               : std::string();
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  // A print that cannot be read is left out; the count of prints says so.
  fptools::SilenceImageLibraryLog();
  int status = 0;
  for (const std::string& set : sets) {
    const std::string folder = std::string(FP_SHARED_DATA) + "/fvc2002/" + set;
    std::error_code ec;
    std::vector<capbench::Print> prints;
    // The error_code form doesn't throw. Anything that isn't a folder leaves `prints` empty.
    if (std::filesystem::is_directory(folder, ec)) prints = capbench::LoadPrints(set);
    // A set with no prints is reported as either an empty or a missing folder. It sets the exit
    // status to 1, and the remaining sets still run.
    if (prints.empty()) {
      std::fprintf(stderr, "capdev_evaluate: %s: %s\n", folder.c_str(),
                   std::filesystem::exists(folder, ec) ? "no prints 101_1.tif to 110_8.tif in it" : "no such folder");
      status = 1;
      continue;
    }
    int failed = 0;
    double minutiae = 0;
    for (auto& p : prints) {
      if (!capbench::Extract(p)) ++failed;
      // The count is added even for a failed extraction.
      minutiae += p.count;
    }
    std::printf("%s: %zu prints, %d extraction failures, %.1f minutiae on average\n", set.c_str(), prints.size(), failed,
                minutiae / prints.size());
    std::printf("level  genuine accepted        impostor accepted\n");
    matchReadConfig(nullptr);
    for (int level = 1; level <= 5; ++level) {
      matchSetSecurityLevel(level);
      int gen = 0, genOk = 0, imp = 0, impOk = 0;
      for (size_t a = 0; a < prints.size(); ++a)
        for (size_t b = a + 1; b < prints.size(); ++b) {
          // matchTemplates takes writable pointers, so each comparison gets fresh copies and the
          // stored templates stay as extracted.
          std::vector<unsigned char> ta = prints[a].tmpl, tb = prints[b].tmpl;
          const bool match = matchTemplates(ta.data(), prints[a].count, tb.data(), prints[b].count) > 0;
          // If all 80 prints 101_1 to 110_8 load, there are 10 fingers of 8. That gives 10 x 28 =
          // 280 genuine and 2880 impostor pairs out of 3160.
          if (prints[a].finger == prints[b].finger) {
            ++gen;
            genOk += match;
          } else {
            ++imp;
            impOk += match;
          }
        }
      std::printf("%5d  %4d / %4d (%5.1f%%)  %4d / %4d (%6.3f%%)\n", level, genOk, gen, 100.0 * genOk / gen, impOk,
                  imp, 100.0 * impOk / imp);
    }
  }
  // The usage line is printed once, after all sets, when any set failed.
  if (status != 0)
    std::fprintf(stderr, "Usage: capdev_evaluate [SET...]  (folders of %s/fvc2002; default DB3_B DB1_B; --help)\n",
                 FP_SHARED_DATA);
  return status;
}
