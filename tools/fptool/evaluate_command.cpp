// fptool evaluate: error rates, timing and minutia accuracy of an engine over a
// folder of prints or a synthetic set.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "commands.h"
#include "fpeval/report.h"
#include "fptools/engine.h"
#include "program_cli.h"
#include "progress.h"

namespace {

// A file the report is to be written to lies in a folder that is there: refused
// before the evaluation runs rather than after it.
std::string FolderThere(const std::string& path) {
  // A bare file name has an empty parent, meaning the current folder, and passes. A CLI11 check
  // passes on an empty string and fails with the message returned, so "out/r.csv" with no "out"
  // gives "out/r.csv: no such folder out". The error_code overload makes a filesystem error count
  // as no folder instead of throwing.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  return path + ": no such folder " + folder.string();
}

// The folder of prints to evaluate is there: a missing one is a command line
// that cannot be used, named before anything runs.
std::string PrintFolder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  // The message tells an existing file apart from a path that is not there at all.
  return path + (std::filesystem::exists(path, ec) ? ": not a folder" : ": no such folder");
}

}  // namespace

// The options are bound to o, and the callback holds a reference to it, so o must outlive both the
// parse and the run.
CLI::App* AddEvaluateCommand(CLI::App& app, EvaluateOptions& o) {
  auto* evaluate = app.add_subcommand(
      "evaluate",
      "measure an engine: failure to extract, EER, FMR100, FMR1000, FNMR and FMR at each security level, "
      "extraction and comparison times, and minutia precision and recall where the truth is known");
  evaluate->add_option("folder", o.folder,
                       "folder of prints named finger_impression.ext: images, ISO records (.iso) or both "
                       "(truth in finger_impression.json is used)")
      ->check(PrintFolder);
  evaluate->add_flag("--synthetic", o.synthetic, "evaluate a synthetic set made on the spot instead of a folder");
  evaluate->add_flag("--records", o.eval.preferRecords,
                     "read each print from its ISO record finger_impression.iso where it has one (engines that read "
                     "ISO records: ridge); by default images are preferred and records read only where no image is");
  // These are the same synthesis options synth takes, but here the defaults of
  // fpeval::SyntheticOptions stay as they are.
  AddSynthesisOptions(*evaluate, o.set);
  evaluate->add_flag("--all-impostors", o.eval.allImpostors,
                     "impostor pairs: every two impressions of different fingers (default: first impressions only)");
  evaluate->add_option("--match-radius", o.eval.matchRadius, "minutia match radius, pixels of the engine's image")
      ->capture_default_str()->check(CLI::PositiveNumber);
  evaluate->add_option("--match-angle", o.eval.matchAngle, "minutia match angle, degrees (180: any direction)")
      ->capture_default_str()->check(CLI::Range(0.0, 180.0));
  evaluate->add_option("--csv", o.csv, "also write the figures to this CSV file")->check(FolderThere);
  evaluate->add_option("--det", o.det, "also draw the DET curve into this PNG file")->check([](const std::string& path) {
    std::string error;
    // The DET file name is checked first; only a usable name goes on to have its folder checked.
    return fpeval::DetPlotNameUsable(path, error) ? FolderThere(path) : error;
  });
  // Runs once this subcommand has been parsed, and its ValidationError is reported like any parse
  // error; exactly one of folder or --synthetic must be given.
  evaluate->callback([&o] {
    if (o.synthetic && !o.folder.empty())
      throw CLI::ValidationError("evaluate takes either a folder or --synthetic, not both (folder " + o.folder + ")");
    if (!o.synthetic && o.folder.empty()) throw CLI::ValidationError("evaluate needs either a folder or --synthetic");
  });
  return evaluate;
}

int RunEvaluate(EvaluateOptions& o, fptools::Engine& engine, int dpi) {
  // The resolution from fptool's common options reaches the evaluation through its own options.
  o.eval.dpi = dpi;
  ProgressLine progress;
  // A synthetic set is made now, showing its progress; a folder set is read from the folder.
  fpeval::PrintSet set =
      o.synthetic ? fpeval::SyntheticSet(o.set, [&](size_t made, size_t total) { progress.Show("making prints", made, total); })
                  : fpeval::FolderSet(o.folder);
  const fpeval::EvalResult result = fpeval::Evaluate(
      engine, set, o.eval, [&](const std::string& line) { progress.Message("fptool: " + line); },
      [&](const char* stage, size_t done, size_t total) { progress.Show(stage, done, total); });
  // The progress line is erased before the report, so the report never starts in the middle of it
  // on a terminal.
  progress.Clear();
  // With no prints there is nothing to report, so no text, CSV or DET is written.
  if (result.prints == 0) {
    std::cerr << "fptool: " << (o.synthetic ? std::string("the synthetic set") : o.folder) << ": nothing to evaluate\n";
    return 1;
  }
  fpeval::WriteText(std::cout, result, o.eval);
  int status = 0;
  if (!o.csv.empty()) {
    std::ofstream csv(o.csv);
    fpeval::WriteCsv(csv, result);
    // The stream state after writing catches both a file that could not be opened and a failed
    // write.
    if (!csv) {
      std::cerr << "fptool: " << o.csv << ": cannot write\n";
      status = 1;
    }
  }
  std::string error;
  // A failed CSV does not stop the DET plot: both are tried, and either failure makes the exit
  // status 1 after the text report is already out.
  if (!o.det.empty() && !fpeval::WriteDetPlot(o.det, result, error)) {
    std::cerr << "fptool: " << error << "\n";
    status = 1;
  }
  return status;
}
