// The subcommands of fptool that live in their own files.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "fpeval/dataset.h"
#include "fpeval/evaluation.h"
#include "fptools/engine.h"

// Options every synthetic set takes: how many, seed, size, resolution and how impressions vary.
void AddSynthesisOptions(CLI::App& command, fpeval::SyntheticOptions& options);

struct SynthOptions {
  std::string folder;
  std::string format = "png";
  fpeval::SyntheticOptions set;
};
CLI::App* AddSynthCommand(CLI::App& app, SynthOptions& options);
int RunSynth(const SynthOptions& options);

struct EvaluateOptions {
  std::string folder;
  bool synthetic = false;
  fpeval::SyntheticOptions set;
  fpeval::EvalOptions eval;
  std::string csv;
  std::string det;
};
CLI::App* AddEvaluateCommand(CLI::App& app, EvaluateOptions& options);
// `engine` and `dpi` come from fptool's common options.
int RunEvaluate(EvaluateOptions& options, fptools::Engine& engine, int dpi);
