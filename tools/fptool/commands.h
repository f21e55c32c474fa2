// The subcommands of fptool that live in their own files.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "fpsynth/synth.h"

struct SynthOptions {
  std::string folder;
  int fingers = 1;
  int impressions = 1;
  uint64_t seed = 1;
  fpsynth::FingerOptions print;
  fpsynth::Variation variation;
  std::string format = "png";
};

// Options every synthetic set takes: size, resolution, seed and how impressions vary.
void AddSynthesisOptions(CLI::App& command, SynthOptions& options);

CLI::App* AddSynthCommand(CLI::App& app, SynthOptions& options);
int RunSynth(const SynthOptions& options);
