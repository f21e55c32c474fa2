/*
 * Holds the legacy extractor's parameters and a pointer to a caller-owned ProcWorkRecord, both
 * behind one mutex. RegisterProcWork stores the pointer, and SetProcWork and GetProcWork do
 * nothing until one is registered. They exchange ten 32-bit words, of which words 4-5 and 6-7 each
 * carry a double. Extraction takes a copy through CurrentLegacyParameters, and
 * ResetLegacyBinarisation afterwards restores the fields that SetProcWork and the pre-filter
 * choice overwrite.
 */
#include "ext/legacy_parameters.h"

#include <cstring>
#include <mutex>

#include "legacy/extractor.h"

namespace ridge::ext {
namespace {

std::mutex g_mutex;
ProcWorkRecord* g_record = nullptr;
LegacyParameters g_parameters;

// memcpy moves the two words into a double without aliasing them as one.
double DoubleAt(const int32_t* words) {
  double d;
  std::memcpy(&d, words, sizeof d);
  return d;
}

void PutDouble(int32_t* words, double d) { std::memcpy(words, &d, sizeof d); }

}  // namespace

void RegisterProcWork(ProcWorkRecord* record) {
  std::lock_guard lock(g_mutex);
  g_record = record;
}

void SetProcWork(const int32_t values[10]) {
  std::lock_guard lock(g_mutex);
  if (!g_record) return;
  g_record->words[0] = values[0];
  g_record->words[1] = values[1];
  LegacyParameters& p = g_parameters;
  // Words 2 and 3 set both the current offsets and the pre-filter ones.
  p.lowOffset = p.prefilterLow = values[2];
  p.highOffset = p.prefilterHigh = values[3];
  // A radius whose run or retry would read outside the extractor's tables is
  // refused; the current one stays.
  const double radius = DoubleAt(values + 4);
  if (legacy::RadiusServed(radius)) p.radius = radius;
  p.deviation = p.prefilterDeviation = DoubleAt(values + 6);
  p.minLabelled = values[8];
  p.minQualitySum = values[9];
}

void GetProcWork(int32_t values[10]) {
  std::lock_guard lock(g_mutex);
  if (!g_record) return;
  const LegacyParameters& p = g_parameters;
  values[0] = g_record->words[0];
  values[1] = g_record->words[1];
  // Get reports the pre-filter values, which survive ResetLegacyBinarisation, rather than the
  // current ones.
  values[2] = p.prefilterLow;
  values[3] = p.prefilterHigh;
  PutDouble(values + 4, p.radius);
  PutDouble(values + 6, p.prefilterDeviation);
  values[8] = p.minLabelled;
  values[9] = p.minQualitySum;
}

LegacyParameters CurrentLegacyParameters() {
  std::lock_guard lock(g_mutex);
  return g_parameters;
}

void ResetLegacyBinarisation() {
  std::lock_guard lock(g_mutex);
  const LegacyParameters defaults;
  g_parameters.lowOffset = defaults.lowOffset;
  g_parameters.highOffset = defaults.highOffset;
  g_parameters.deviation = defaults.deviation;
}

bool LegacyViewsOn() {
  std::lock_guard lock(g_mutex);
  // With no record registered, views stay off.
  return g_record && g_record->words[0] != 0;
}

}  // namespace ridge::ext
