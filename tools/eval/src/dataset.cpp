/*
 * Builds the list of prints an evaluation runs on, either from a folder of files named
 * finger_impression.ext or from generated fingers. FolderSet lists the folder's regular files in
 * sorted path order and merges an image and an ISO record with the same name into one Print. It
 * then attaches the .json truth found beside each image and records every skipped or unreadable
 * file as a problem line instead of failing. Prints end sorted by finger, then impression, so each
 * finger's impressions are adjacent. ForEachSyntheticPrint drives generation through a callback
 * that can stop it, and SyntheticSet keeps each print's truth and image in memory.
 */
#include "fpeval/dataset.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

namespace fpeval {
namespace {

namespace fs = std::filesystem;

// Nine digits at most, so std::stoi in ParseName cannot overflow an int; an empty string fails.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "101_3" -> finger "101", impression 3.
bool ParseName(const std::string& stem, std::string& finger, int& impression) {
  // The split is at the first underscore, so "101_3_a" leaves "3_a", which fails the digit check.
  const size_t cut = stem.find('_');
  if (cut == std::string::npos) return false;
  finger = stem.substr(0, cut);
  const std::string rest = stem.substr(cut + 1);
  if (!AllDigits(finger) || !AllDigits(rest)) return false;
  impression = std::stoi(rest);
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extensions of the image files the tools read.
bool IsImageExtension(const std::string& ext) {
  static const std::set<std::string> kImages = {".bmp", ".dib", ".jpg", ".jpeg", ".jpe", ".jp2", ".png", ".webp",
                                                 ".pbm", ".pgm", ".ppm", ".pnm", ".pxm", ".tif", ".tiff", ".ras",
                                                 ".sr"};
  // Extensions compare case-insensitively: ".PNG" counts as ".png".
  return kImages.count(Lower(ext)) != 0;
}

bool IsRecordExtension(const std::string& ext) { return Lower(ext) == ".iso"; }

// Fingers in numeric order ("9" before "10"), then impressions.
bool Before(const Print& a, const Print& b) {
  // Finger names are all digits, so a shorter name is the smaller number ("9" before "10"); at
  // equal length, text order is numeric order.
  if (a.finger.size() != b.finger.size()) return a.finger.size() < b.finger.size();
  if (a.finger != b.finger) return a.finger < b.finger;
  return a.impression < b.impression;
}

}  // namespace

PrintSet FolderSet(const std::string& folder) {
  PrintSet set;
  set.description = folder;
  std::error_code ec;
  // A missing folder gives this one problem and an empty set, without the "no prints" line added
  // at the end.
  if (!fs::is_directory(folder, ec)) {
    set.problems.push_back(folder + ": not a folder");
    return set;
  }
  std::vector<fs::path> files;
  // Listing stops at the first error; the files found before it are kept and the error is reported
  // below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  if (ec) set.problems.push_back(folder + ": " + ec.message());
  std::sort(files.begin(), files.end());

  // One print per name: its image and its record, whichever files it has.
  std::map<std::string, size_t> seen;
  std::set<std::string> truthOnly;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string(), ext = file.extension().string();
    Print print;
    if (!ParseName(stem, print.finger, print.impression)) {
      set.problems.push_back(file.filename().string() + ": name is not finger_impression.ext, skipped");
      continue;
    }
    // A .json file is only noted here; the pass below reads it for a print with an image, and any
    // left over are reported as truth without an image.
    if (Lower(ext) == ".json") {  // truth, read with its image
      truthOnly.insert(stem);
      continue;
    }
    const bool image = IsImageExtension(ext), record = IsRecordExtension(ext);
    if (!image && !record) {
      set.problems.push_back(file.filename().string() + ": neither an image nor an ISO record, skipped");
      continue;
    }
    // seen maps a name to its print's index. "101_3.png" then "101_3.iso" give one print with both
    // paths; a later "101_3.bmp" finds the image slot filled and is skipped.
    auto [at, added] = seen.try_emplace(stem, set.prints.size());
    if (added) {
      print.name = stem;
      set.prints.push_back(std::move(print));
    }
    Print& p = set.prints[at->second];
    std::string& slot = image ? p.path : p.recordPath;
    if (!slot.empty()) {
      set.problems.push_back(file.filename().string() + ": another file is already " + stem + ", skipped");
      continue;
    }
    slot = file.string();
  }
  for (Print& print : set.prints) {
    if (!print.HasImage()) continue;
    // Truth is looked for only beside the image, so a print with only a record never gets truth.
    const fs::path truthPath = fs::path(print.path).parent_path() / (print.name + ".json");
    if (!fs::exists(truthPath, ec)) continue;
    fpsynth::Truth truth;
    std::string error;
    if (fpsynth::ReadTruth(truthPath.string(), truth, error))
      print.truth = std::move(truth);
    else
      set.problems.push_back(error + "; evaluated without truth");
  }
  for (const std::string& stem : truthOnly) {
    const auto it = seen.find(stem);
    if (it == seen.end() || !set.prints[it->second].HasImage())
      set.problems.push_back(stem + ".json: truth without an image, skipped");
  }
  // A stable sort keeps the path order among equal keys, e.g. "101_3" and "101_03", which both
  // parse to finger "101", impression 3.
  std::stable_sort(set.prints.begin(), set.prints.end(), Before);
  if (set.prints.empty()) set.problems.push_back(folder + ": no prints named finger_impression.ext");
  return set;
}

void ForEachSyntheticPrint(
    const SyntheticOptions& o,
    const std::function<bool(const fpsynth::Finger&, fpsynth::Impression&, int finger, int impression)>& visit) {
  // Fingers and impressions count from 1. Each finger is made once and reused for all its
  // impressions, and visit returning false ends both loops.
  for (int f = 1; f <= o.fingers; ++f) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(fpsynth::FingerSeed(o.seed, f), o.print);
    for (int i = 1; i <= o.impressions; ++i) {
      fpsynth::Impression impression = fpsynth::MakeImpression(finger, fpsynth::RandomImpression(o.seed, f, i, o.variation));
      if (!visit(finger, impression, f, i)) return;
    }
  }
}

// made receives the count so far and fingers times impressions, computed in size_t so the product
// cannot overflow an int: 10 x 8 gives 1/80 up to 80/80.
PrintSet SyntheticSet(const SyntheticOptions& o, const std::function<void(size_t made, size_t total)>& made) {
  PrintSet set;
  set.description = "synthetic " + std::to_string(o.fingers) + " x " + std::to_string(o.impressions) + ", seed " +
                    std::to_string(o.seed);
  ForEachSyntheticPrint(o, [&](const fpsynth::Finger& finger, fpsynth::Impression& impression, int f, int i) {
    Print print;
    print.finger = std::to_string(f);
    print.impression = i;
    print.name = print.finger + "_" + std::to_string(i);
    // TruthOf runs before the image is moved out of the impression.
    print.truth = fpsynth::TruthOf(finger, impression);
    print.image = std::move(impression.image);
    set.prints.push_back(std::move(print));
    if (made) made(set.prints.size(), static_cast<size_t>(o.fingers) * static_cast<size_t>(o.impressions));
    return true;
  });
  return set;
}

}  // namespace fpeval
