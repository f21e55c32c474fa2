// fptool synth: writes a set of synthetic prints, finger_impression.<format>,
// each with its truth in finger_impression.json.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "fpsynth/truth.h"
#include "fptools/image.h"

// The options are bound to fields of o, so parsed values land there directly. capture_default_str
// shows whatever o holds at call time, which is why a caller sets its own defaults first.
void AddSynthesisOptions(CLI::App& command, fpeval::SyntheticOptions& o) {
  command.add_option("--fingers", o.fingers, "number of fingers")->capture_default_str()->check(CLI::Range(1, 100000));
  command.add_option("--impressions", o.impressions, "impressions of each finger")
      ->capture_default_str()->check(CLI::Range(1, 1000));
  command.add_option("--seed", o.seed, "seed of the set")->capture_default_str();
  command.add_option("--width", o.print.width, "print width in pixels")->capture_default_str()->check(CLI::Range(64, 4096));
  command.add_option("--height", o.print.height, "print height in pixels")->capture_default_str()->check(CLI::Range(64, 4096));
  command.add_option("--synth-dpi", o.print.dpi, "resolution of the synthetic prints")
      ->capture_default_str()->check(CLI::Range(250, 2000));
  // The variation settings bound below all belong to o.variation.
  fpsynth::Variation& v = o.variation;
  command.add_option("--rotation", v.rotation, "largest rotation of an impression, degrees")->capture_default_str();
  command.add_option("--shift", v.shift, "largest translation of an impression, pixels")->capture_default_str();
  command.add_option("--distortion", v.distortion, "largest elastic displacement, pixels")->capture_default_str();
  // Capped at 0.9, so some share of the finger always stays in contact.
  command.add_option("--partial", v.partial, "largest share of the finger out of contact")
      ->capture_default_str()->check(CLI::Range(0.0, 0.9));
  command.add_option("--noise", v.noise, "largest grey-level noise deviation")->capture_default_str();
  command.add_option("--moisture", v.moisture, "largest dryness or wetness, 0 to 1")
      ->capture_default_str()->check(CLI::Range(0.0, 1.0));
  command.add_option("--contrast-low", v.contrastLow, "lowest ridge contrast, 0 to 1")
      ->capture_default_str()->check(CLI::Range(0.0, 1.0));
}

CLI::App* AddSynthCommand(CLI::App& app, SynthOptions& o) {
  auto* synth = app.add_subcommand("synth", "make synthetic prints with their true minutiae (finger_impression.json)");
  synth->add_option("folder", o.folder, "folder to write into (made when missing)")->required();
  synth->add_option("--format", o.format, "image file type")->capture_default_str()->check(CLI::IsMember({"png", "tif", "bmp", "pgm"}));
  // synth makes one finger with one impression by default. These are set before the options are
  // added, so that the help shows them; evaluate keeps the library's defaults.
  o.set.fingers = 1;
  o.set.impressions = 1;
  AddSynthesisOptions(*synth, o.set);
  return synth;
}

int RunSynth(const SynthOptions& o) {
  std::error_code ec;
  // Missing parent folders are made too, and a folder that already exists is no error; the
  // error_code form reports failure instead of throwing.
  std::filesystem::create_directories(o.folder, ec);
  if (ec) {
    std::cerr << "fptool: " << o.folder << ": " << ec.message() << "\n";
    return 1;
  }
  int written = 0;
  bool ok = true;
  // Called for each print with its finger number f and impression number i; false is returned to
  // ForEachSyntheticPrint on the first failure.
  fpeval::ForEachSyntheticPrint(o.set, [&](const fpsynth::Finger& finger, fpsynth::Impression& impression, int f, int i) {
    // With folder "out", f 3 and i 2 this gives "out/3_2", so the files are out/3_2.png (by
    // format) and out/3_2.json.
    const std::string base = (std::filesystem::path(o.folder) / (std::to_string(f) + "_" + std::to_string(i))).string();
    std::string error;
    // The image is written first; the truth is not written when the image fails.
    if (!fptools::SaveImage(base + "." + o.format, impression.image, &error) ||
        !fpsynth::WriteTruth(base + ".json", finger, impression, error)) {
      std::cerr << "fptool: " << error << "\n";
      // ok is set to false, and that false is returned as the callback's result.
      return ok = false;
    }
    ++written;
    return true;
  });
  // On a failure no summary is printed; files written before it remain in the folder.
  if (!ok) return 1;
  std::printf("%d prints written to %s\n", written, o.folder.c_str());
  return 0;
}
