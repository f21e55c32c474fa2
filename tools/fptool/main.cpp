// fptool: extract fingerprint templates from image files and compare them, with
// any engine of the suite.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "fptools/engine.h"
#include "fptools/image.h"
#include "plat/private_file.h"
#include "program_cli.h"

namespace {

// Options given before the subcommand and shared by all of them; dpi is the resolution assumed for
// the input images.
struct Common {
  std::string engine;
  int dpi = 500;
};

// Reads the whole file as raw bytes. An empty file is an error, as it cannot be an image or a
// template.
bool ReadFile(const std::string& path, fptools::Template& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out.empty()) {
    error = path + ": empty file, neither an image nor a template";
    return false;
  }
  return true;
}

// A template is the person's: a new file that only the user reads.
bool WriteFile(const std::string& path, const fptools::Template& data, std::string& error) {
  const std::error_code failed = plat::WritePrivateFile(path, data);
  if (failed) error = path + ": cannot write: " + failed.message();
  return !failed;
}

bool ExtractFrom(fptools::Engine& engine, const fptools::GreyImage& image, const std::string& path,
                 fptools::Template& out, std::string& error) {
  // The image is prepared for this engine before extraction, and the engine's error is prefixed
  // with the path.
  if (engine.Extract(fptools::PrepareImage(image, engine), out, error)) return true;
  error = path + ": " + error;
  return false;
}

// The template extracted from an image file; an error naming the file when it is no image.
bool ExtractImage(fptools::Engine& engine, const std::string& path, int dpi, fptools::Template& out,
                  std::string& error) {
  std::string imageError;
  // The loader's own message is preferred; the generic one is used only when the loader gives
  // none.
  const fptools::GreyImage image = fptools::LoadImage(path, dpi, &imageError);
  if (image.Empty()) {
    error = imageError.empty() ? path + ": not a readable image" : imageError;
    return false;
  }
  return ExtractFrom(engine, image, path, out, error);
}

// An input of compare or generalise and its template.
struct Input {
  std::string path;
  fptools::Template tmpl;
  // Tells Refusal whether tmpl came from extraction or was read raw from the file.
  bool fromImage = false;
};

// An image file is extracted; any other file is taken as a template of the engine.
bool ReadInput(fptools::Engine& engine, const std::string& path, int dpi, Input& in, std::string& error) {
  std::string imageError;
  // The image error is dropped: a file that is no image is read raw as a template, and whether it
  // is one is left to the engine.
  const fptools::GreyImage image = fptools::LoadImage(path, dpi, &imageError);
  in.path = path;
  in.fromImage = !image.Empty();
  if (!in.fromImage) return ReadFile(path, in.tmpl, error);
  return ExtractFrom(engine, image, path, in.tmpl, error);
}

// The error of an engine that refused the inputs together, naming the input it
// is about: the first file read as a template that the engine does not take
// even compared with itself; every input when none is singled out.
std::string Refusal(fptools::Engine& engine, const std::vector<const Input*>& inputs, const std::string& error) {
  // A template the engine refuses even against itself marks its file as the bad input. Inputs from
  // images are skipped, since their templates come from this engine's own extraction.
  for (const Input* in : inputs) {
    fptools::Comparison ignored;
    std::string own;
    if (!in->fromImage && !engine.Compare(in->tmpl, in->tmpl, ignored, own))
      return in->path + ": neither a readable image nor a template of the " + engine.Name() + " engine: " + own;
  }
  std::string names;
  // Without a culprit every path is named: "a.png, b.tpl: <engine error>".
  for (const Input* in : inputs) names += (names.empty() ? "" : ", ") + in->path;
  return names + ": " + error;
}

// The exit code defaults to 1; unusable command lines pass fpcli::kUsageError.
int Fail(const std::string& message, int code = 1) {
  std::cerr << "fptool: " << message << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Each engine is made only to gather its description and whether it generalises, for the help
  // text, and is released at the end of each loop pass.
  const std::vector<std::string> names = fptools::EngineNames();
  std::string engineHelp = "engine to use:", generalising;
  for (const auto& name : names) {
    const auto engine = fptools::CreateEngine(name);
    engineHelp += "\n  " + name + ": " + engine->Description();
    if (engine->Generalises()) generalising += (generalising.empty() ? "" : ", ") + name;
  }
  if (names.empty()) engineHelp += " none is built yet";
  if (generalising.empty()) generalising = "none";

  CLI::App app{"Extract fingerprint templates from images and compare them.\n"
               "Images are any file OpenCV reads (PGM, PNG, BMP, TIFF, ...), taken as 8-bit grey,\n"
               "resampled from --dpi to the engine's resolution and cropped or padded with white\n"
               "to the engine's image size. Any other file is read as a template of the engine."};
  // None is refused after the parse, so that an argument it cannot use is named first.
  app.require_subcommand(0, 1);
  Common common;
  // The first built engine is the default; with none built the option stays empty.
  if (!names.empty()) common.engine = names.front();
  app.add_option("-e,--engine", common.engine, engineHelp)->capture_default_str()->check(CLI::IsMember(names));
  app.add_option("--dpi", common.dpi, "resolution of the input images")->capture_default_str()->check(CLI::Range(100, 2000));

  std::string extractIn, extractOut;
  auto* extract = app.add_subcommand("extract", "extract a template from an image and write it to a file");
  extract->add_option("image", extractIn, "image file")->required();
  extract->add_option("template", extractOut, "template file to write")->required();

  std::string first, second;
  auto* compare = app.add_subcommand(
      "compare", "compare two images or templates; prints the score and the decision at each security level");
  compare->add_option("first", first, "image or template")->required();
  compare->add_option("second", second, "image or template")->required();

  std::vector<std::string> captures;
  std::string generalOut;
  auto* generalise = app.add_subcommand(
      "generalise", "merge three captures of one finger into one template (engines that generalise: " +
                        generalising + ")");
  // expected(3): exactly three captures, which the generalise step below indexes as 0 to 2.
  generalise->add_option("captures", captures, "three images or templates")->required()->expected(3);
  generalise->add_option("-o,--output", generalOut, "template file to write")->required();

  SynthOptions synthOptions;
  auto* synth = AddSynthCommand(app, synthOptions);
  EvaluateOptions evaluateOptions;
  auto* evaluate = AddEvaluateCommand(app, evaluateOptions);

  fpcli::AddVersion(app, "fptool");
  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty())
      throw CLI::RequiredError("A subcommand (extract, compare, generalise, synth or evaluate)");
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  // After the engines were made for the help text: see SilenceImageLibraryLog.
  fptools::SilenceImageLibraryLog();

  // synth needs no engine, so it runs before one is made.
  if (*synth) return RunSynth(synthOptions);

  // A null engine is reported as none built.
  auto engine = fptools::CreateEngine(common.engine);
  if (!engine) return Fail("no engine is built yet");
  // A generalise the engine cannot do is a usage error, refused before any file is read.
  if (*generalise && !engine->Generalises())
    return Fail("the " + engine->Name() + " engine cannot generalise (engines that generalise: " +
                    generalising + ")",
                fpcli::kUsageError);
  // Engine warnings are printed once, before any subcommand that uses the engine, evaluate
  // included.
  for (const std::string& warning : engine->Warnings()) std::cerr << "fptool: warning: " << warning << "\n";
  if (*evaluate) return RunEvaluate(evaluateOptions, *engine, common.dpi);

  std::string error;
  if (*extract) {
    fptools::Template tmpl;
    // The template is written only once extraction has succeeded; error holds the message of
    // whichever step failed.
    if (!ExtractImage(*engine, extractIn, common.dpi, tmpl, error) || !WriteFile(extractOut, tmpl, error))
      return Fail(error);
    std::printf("%s: %zu bytes", extractOut.c_str(), tmpl.size());
    // A negative count means the engine gives none, and the count is then left out.
    if (int n = engine->MinutiaCount(tmpl); n >= 0) std::printf(", %d minutiae", n);
    std::printf("\n");
    return 0;
  }
  if (*compare) {
    Input a, b;
    fptools::Comparison result;
    // Inputs are read in order, and the first failure stops the command with its error.
    if (!ReadInput(*engine, first, common.dpi, a, error) || !ReadInput(*engine, second, common.dpi, b, error))
      return Fail(error);
    if (!engine->Compare(a.tmpl, b.tmpl, result, error)) return Fail(Refusal(*engine, {&a, &b}, error));
    std::printf("score %g\n", result.score);
    // One line per security level, in the engine's order, with the level left-aligned in eight
    // columns.
    for (const auto& decision : result.decisions)
      std::printf("level %-8s %s\n", decision.level.c_str(), decision.match ? "match" : "no match");
    return 0;
  }
  if (*generalise) {
    Input t[3];
    for (int i = 0; i < 3; ++i)
      if (!ReadInput(*engine, captures[i], common.dpi, t[i], error)) return Fail(error);
    // The engine takes the three templates through pointers, in the order the captures were given.
    const fptools::Template* in[3] = {&t[0].tmpl, &t[1].tmpl, &t[2].tmpl};
    fptools::Template out;
    if (!engine->Generalise(in, out, error)) return Fail(Refusal(*engine, {&t[0], &t[1], &t[2]}, error));
    if (!WriteFile(generalOut, out, error)) return Fail(error);
    std::printf("%s: %zu bytes\n", generalOut.c_str(), out.size());
    return 0;
  }
  // Each subcommand returns above.
  return 0;
}
