// An evaluation as people read it: a text summary, a CSV row, a DET curve image.
#pragma once

#include <ostream>
#include <string>

#include "fpeval/evaluation.h"

namespace fpeval {

// A rate (a fraction) as a percentage with two decimals: "1.25%".
std::string Percent(double v);

// What keeps rates from being computed: "no impostor pairs", "no genuine
// pairs", "no genuine and no impostor pairs"; empty when both kinds are there.
std::string MissingPairs(const Scores& scores);
// A security level's FMR and FNMR as the reports show them: a percentage, or
// "-" where it cannot be computed.
std::string LevelFmr(const EvalResult& r, const LevelRates& l);
std::string LevelFnmr(const EvalResult& r, const LevelRates& l);

void WriteText(std::ostream& out, const EvalResult& r, const EvalOptions& options);
// A header line and one line of figures; rates as fractions, times in
// milliseconds; a rate that cannot be computed is left empty.
void WriteCsv(std::ostream& out, const EvalResult& r);
// FNMR against FMR on logarithmic axes, with the EER and each security level marked.
bool WriteDetPlot(const std::string& path, const EvalResult& r, std::string& error);
// Whether WriteDetPlot can write an image of this file name (its extension
// names an image format); otherwise the reason, so a run can be refused before it starts.
bool DetPlotNameUsable(const std::string& path, std::string& error);

}  // namespace fpeval
