/*
 * Formats one evaluation result in two ways: WriteText writes an aligned, readable report, and
 * WriteCsv writes a header line and one data row with the same columns. Both decide, for each kind
 * of comparison, whether rates exist. FMR needs impostor comparisons and FNMR needs genuine ones,
 * with failed comparisons counting as present. MissingPairs names whichever kind is absent. Where
 * the text prints a "cannot be computed" line, a tie or a "-", the CSV leaves the matching field
 * empty, so a missing figure never reads as 0.
 */
#include <cstdio>

#include "fpeval/report.h"

namespace fpeval {

// Takes a fraction and prints it as a percentage with two decimals: 0.225 gives "22.50%" and 1.0 /
// 9 gives "11.11%".
std::string Percent(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f%%", 100 * v);
  return buffer;
}

namespace {

// FMR needs impostor comparisons, FNMR genuine ones (failed ones count).
bool HasFmr(const Scores& s) { return !s.impostor.empty() || s.impostorFailed; }
bool HasFnmr(const Scores& s) { return !s.genuine.empty() || s.genuineFailed; }

// The "*" precision takes the decimal count at run time. Fixed(0.225, 6) gives "0.225000", the
// form every CSV number uses.
std::string Fixed(double v, int decimals) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// A score as short as it reads exactly enough: 0, 0.5, 12.25.
std::string Score(double v) {
  char buffer[32];
  // %g keeps up to six significant digits and drops trailing zeros, so a tie at score 0 reads "0"
  // and one at 0.5 reads "0.5".
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// CSV fields are quoted when they hold a separator or a quote.
std::string Field(const std::string& s) {
  // A newline also forces quoting, and inner quotes are doubled: a"b becomes "a""b".
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Used only by the text report; the CSV writes the shorter "all" or "first" for the same flag.
const char* ImpostorProtocol(bool all) {
  return all ? "every two impressions of different fingers" : "first impressions of every two fingers";
}

}  // namespace

// Returns an empty string when both kinds are present, and WriteText tests for exactly that.
// Failed comparisons count as present: zero scores with two failed impostor pairs still gives "no
// genuine pairs".
std::string MissingPairs(const Scores& s) {
  if (HasFmr(s) && HasFnmr(s)) return {};
  if (HasFnmr(s)) return "no impostor pairs";
  return HasFmr(s) ? "no genuine pairs" : "no genuine and no impostor pairs";
}

// Each level rate depends on only one kind. An FMR is shown whenever impostor pairs exist, even if
// genuine pairs are missing, and "-" marks the side that cannot be computed.
std::string LevelFmr(const EvalResult& r, const LevelRates& l) { return HasFmr(r.scores) ? Percent(l.fmr) : "-"; }
std::string LevelFnmr(const EvalResult& r, const LevelRates& l) { return HasFnmr(r.scores) ? Percent(l.fnmr) : "-"; }

// Labels are padded to one width so that the values line up in a column. The problems section
// comes last so that every reported problem appears in the report itself.
void WriteText(std::ostream& out, const EvalResult& r, const EvalOptions& options) {
  const Scores& s = r.scores;
  out << "engine " << r.engine << " on " << r.set << "\n";
  for (const std::string& warning : r.engineWarnings) out << "warning           " << warning << "\n";
  out << "prints            " << r.prints << " of " << r.fingers << " fingers";
  // The unreadable count appears only when it is nonzero.
  if (r.unreadable) out << " (" << r.unreadable << " unreadable, left out)";
  out << "\n";
  if (r.prints) out << "read from         " << r.fromImages << " images, " << r.fromRecords << " ISO records\n";
  // The guard keeps an empty set from dividing by zero; it prints 0.00% instead. One failure in 9
  // prints gives 11.11%.
  out << "failure to extract " << r.failedToExtract << " (" << Percent(r.prints ? double(r.failedToExtract) / r.prints : 0)
      << ")\n";
  // Totals include the failed comparisons, and the count in brackets says how many of them failed.
  out << "genuine pairs     " << s.genuine.size() + s.genuineFailed << " (" << s.genuineFailed
      << " failed, counted as non-matches)\n";
  out << "impostor pairs    " << s.impostor.size() + s.impostorFailed << " (" << s.impostorFailed << " failed), "
      << ImpostorProtocol(r.allImpostors) << "\n";
  const std::string missing = MissingPairs(s);
  if (!missing.empty()) {
    // FMR needs impostor pairs and FNMR genuine ones; EER and the FMR limits need both.
    const std::string none = "cannot be computed: " + missing + "\n";
    out << "EER               " << none << "FMR100            " << none << "FMR1000           " << none
        << "FMRzero           " << none;
  } else if (!r.rates.HasEer()) {
    const ScoreTie& tie = r.rates.tie;
    out << "EER               none: " << tie.genuine << " genuine and " << tie.impostor << " impostor pairs tie at score "
        << Score(tie.score) << ", which no threshold splits; accepting them gives FMR " << Percent(tie.accepted.fmr)
        << " at FNMR " << Percent(tie.accepted.fnmr) << ", refusing them FMR " << Percent(tie.refused.fmr) << " at FNMR "
        << Percent(tie.refused.fnmr) << "\n";
  } else {
    out << "EER               " << Percent(r.rates.eer) << " [" << Percent(r.rates.eerLow) << ", "
        << Percent(r.rates.eerHigh) << "]\n";
  }
  // FMR100, FMR1000 and FMRzero need only both kinds of pairs, so they print even when there is no
  // EER because of a tie.
  if (missing.empty()) {
    out << "FMR100            " << Percent(r.rates.fmr100) << "\n";
    out << "FMR1000           " << Percent(r.rates.fmr1000) << "\n";
    out << "FMRzero           " << Percent(r.rates.fmrZero) << " (FNMR at FMR 0)\n";
  }
  if (!r.levels.empty()) {
    out << "security level    FMR       FNMR\n";
    for (const LevelRates& l : r.levels) {
      char line[160];
      // Level names are left-aligned in 15 columns and FMR in 9. Longer names push the next column
      // right, and the 160-byte buffer truncates very long lines.
      std::snprintf(line, sizeof line, "  %-15s %-9s %s\n", l.level.c_str(), LevelFmr(r, l).c_str(),
                    LevelFnmr(r, l).c_str());
      out << line;
    }
    // The footnote explains the "-" entries and appears only when a kind of pair is missing.
    if (!missing.empty()) out << "  (-: cannot be computed, " << missing << ")\n";
  }
  // Timings are the median and the 95th percentile from Quantile, in milliseconds with three
  // decimals.
  out << "extraction ms     median " << Fixed(Quantile(r.extractMs, 0.5), 3) << ", 95th percentile "
      << Fixed(Quantile(r.extractMs, 0.95), 3) << "\n";
  out << "comparison ms     median " << Fixed(Quantile(r.compareMs, 0.5), 3) << ", 95th percentile "
      << Fixed(Quantile(r.compareMs, 0.95), 3) << "\n";
  // The minutiae line prints only when at least one print had usable truth.
  if (r.minutiaPrints) {
    // "Positions only" is added when every detected minutia lacked a direction and at least one
    // was detected; an empty detection list gets no note.
    out << "minutiae          precision " << Percent(r.minutiae.Precision()) << ", recall " << Percent(r.minutiae.Recall())
        << " (" << r.minutiae.matched << " matched of " << r.minutiae.detected << " found and " << r.minutiae.truth
        << " true, " << r.minutiaPrints << " prints, radius " << Fixed(options.matchRadius, 1) << " px, angle "
        << Fixed(options.matchAngle, 0) << " deg"
        << (r.minutiae.undirected == r.minutiae.detected && r.minutiae.detected ? ", positions only: the engine gives no directions"
                                                                                : "")
        << ")\n";
  }
  if (!r.problems.empty()) {
    out << "problems          " << r.problems.size() << "\n";
    for (const std::string& problem : r.problems) out << "  " << problem << "\n";
  }
}

// Writes one header line and one row. The fixed columns come first, followed by an fmr_ and an
// fnmr_ column for each security level, in the order of r.levels, so the header and the row always
// have the same number of fields.
void WriteCsv(std::ostream& out, const EvalResult& r) {
  out << "engine,set,prints,fingers,unreadable,failed_to_extract,fte,genuine_pairs,genuine_failed,impostor_pairs,"
         "impostor_failed,impostor_protocol,eer,eer_low,eer_high,fmr100,fmr1000,fmrzero,extract_ms_median,"
         "extract_ms_p95,compare_ms_median,compare_ms_p95,minutia_prints,minutia_precision,minutia_recall,"
         "eer_tie_score,eer_tie_genuine,eer_tie_impostor";
  // Level names become part of the column names and are quoted through Field in case they hold a
  // comma.
  for (const LevelRates& l : r.levels) out << "," << Field("fmr_" + l.level) << "," << Field("fnmr_" + l.level);
  out << "\n";
  const Scores& s = r.scores;
  auto num = [](double v) { return Fixed(v, 6); };
  const ScoreTie& tie = r.rates.tie;
  // Left empty where the text report gives no EER, or no rates at all.
  auto eer = [&](double v) { return r.rates.HasEer() ? num(v) : std::string(); };
  // Unlike eer, this is empty only when the rates were not computed at all. A tie leaves the EER
  // columns empty but still fills fmr100, fmr1000 and fmrzero.
  auto rate = [&](double v) { return r.rates.computed ? num(v) : std::string(); };
  // Field values follow the header order exactly; failure to extract is a fraction here
  // (0.111111), not a percentage.
  out << Field(r.engine) << "," << Field(r.set) << "," << r.prints << "," << r.fingers << "," << r.unreadable << ","
      << r.failedToExtract << "," << num(r.prints ? double(r.failedToExtract) / r.prints : 0) << ","
      << s.genuine.size() + s.genuineFailed << "," << s.genuineFailed << "," << s.impostor.size() + s.impostorFailed
      << "," << s.impostorFailed << "," << (r.allImpostors ? "all" : "first") << "," << eer(r.rates.eer) << ","
      << eer(r.rates.eerLow) << "," << eer(r.rates.eerHigh) << "," << rate(r.rates.fmr100) << ","
      << rate(r.rates.fmr1000) << "," << rate(r.rates.fmrZero) << "," << num(Quantile(r.extractMs, 0.5)) << "," << num(Quantile(r.extractMs, 0.95))
      << "," << num(Quantile(r.compareMs, 0.5)) << "," << num(Quantile(r.compareMs, 0.95)) << "," << r.minutiaPrints
      << "," << num(r.minutiae.Precision()) << "," << num(r.minutiae.Recall()) << ","
      << (tie.present ? num(tie.score) : "") << "," << (tie.present ? tie.genuine : 0) << ","
      << (tie.present ? tie.impostor : 0);
  // Per-level fields follow the same rule as LevelFmr and LevelFnmr: each side is empty when its
  // kind of pair is missing.
  const bool fmr = HasFmr(s), fnmr = HasFnmr(s);
  for (const LevelRates& l : r.levels)
    out << "," << (fmr ? num(l.fmr) : "") << "," << (fnmr ? num(l.fnmr) : "");
  out << "\n";
}

}  // namespace fpeval
