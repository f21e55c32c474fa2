// The finger-on test: the swipe sensor's finger reports, or repeated capture
// steps of the card and USB sensors measured in a band of rows.
#include <cstring>

#include "senctl/bindings.h"
#include "senctl/capture.h"
#include "senctl/families.h"
#include "senctl/params.h"
#include "senctl/state.h"
#include "zynTANDEM_Sensor.h"

namespace senctl {
namespace {

struct Band {
  int mean = 255;
  int coverage = 0;
};

// Returns the mean and the percentage of non-white pixels over the band's rows, both ends
// included.
Band MeasureBand(const SensorImage& image) {
  int64_t sum = 0;
  int covered = 0;
  const int size = (kQueryBandLastRow - kQueryBandFirstRow + 1) * W;
  for (int i = kQueryBandFirstRow * W; i < (kQueryBandLastRow + 1) * W; ++i) {
    sum += image.pixels[i];
    covered += image.pixels[i] != 255;
  }
  return Band{static_cast<int>(sum / size), 100 * covered / size};
}

int SwipeQuery(SensorImage& image) {
  Fill(image, 255);
  S().queryCounter = 0;
  const SwipeEntries* sw = Swipe();
  if (!sw) return kNoFamily;
  const int answer = sw->GetQueryFPImageEx(kQueryTimeoutMs, &FingerQueryCallback);
  if (answer == 1) return kTimedOut;
  if (answer == 102) return kNotConnected;
  // The callback counts finger-on reports in queryCounter, and two or more mean a finger.
  return S().queryCounter > 1 ? 1 : 0;
}

int ChipQuery(SensorImage* callerImage) {
  State& s = S();
  Images& w = Work();
  const SensorFlags saved = s.flags;
  s.flags &= ~SENSOR_FLAG_FINGER_BY_MINUTIAE;
  // Restores the caller's flags on every return, since the minutiae finger test is off only during
  // this query.
  struct Restore {
    State& s;
    SensorFlags flags;
    ~Restore() { s.flags = flags; }
  } restore{s, saved};
  SensorImage& target = callerImage ? *callerImage : w.query;
  int status = 0, passes = 0, goodRun = 0;
  int previous = MeasureBand(w.clean).coverage;
  for (;;) {
    const int r = GetImage(&target, &status);
    if (r != 0 && r != kCaptureAgain) return r;
    // Without automatic exposure, the cleaned image is measured rather than the capture.
    const SensorImage& measured = (s.flags & SENSOR_FLAG_AUTO_EXPOSURE) ? target : w.clean;
    const Band band = MeasureBand(measured);
    // Coverage going from 50 to 60 is stable, but 50 to 75 is not.
    const bool stable = band.coverage - previous < kQueryStableDelta && previous - band.coverage < kQueryStableDelta;
    previous = band.coverage;
    const int passesBefore = passes++;
    // A reset status skips the stability test, and past kQueryMaxPasses it answers with no finger.
    if (status == 2) {
      if (passesBefore > kQueryMaxPasses) return 0;
      if (callerImage) return band.mean <= 240 ? 1 : 0;
      if (band.mean > 240) return 0;
      continue;
    }
    if (passesBefore > kQueryMaxPasses) return 1;
    if (callerImage) return band.mean <= 250 && band.coverage > 10 && stable ? 1 : 0;
    Fill(w.clean, 255);
    if (band.mean > 250 || band.coverage <= 10) {
      goodRun = 0;
      continue;
    }
    if (!stable) continue;
    passes = 0;
    // A pass too bright or too sparse resets the run, while an unstable pass only waits for the
    // next one.
    if (++goodRun == 2) return 1;
  }
}

}  // namespace

int FingerQueryCallback(int code, const void* data) {
  int& counter = S().queryCounter;
  switch (code) {
    case 0: {
      uint32_t state = 0;
      // The finger state is read as 32 bits at byte offset 8 of the report.
      if (data) std::memcpy(&state, static_cast<const uint8_t*>(data) + 8, sizeof(state));
      if (state != ZYN_FINGER_ON) {
        counter = 0;
        return 1;
      }
      ++counter;
      break;
    }
    case 2:
    case 5:
      counter = 0;
      return 1;
    case 4:
      // Code 4 counts as a finger at once.
      counter = 2;
      return 0;
    default:
      break;
  }
  // Returns 0 once two finger-on reports are counted, and 1 otherwise. Codes 2 and 5 start the
  // count over.
  return counter >= 2 ? 0 : 1;
}

int QueryFingerprintImage(SensorImage* image) {
  switch (CurrentFamily()) {
    case Family::Swipe: return SwipeQuery(image ? *image : Work().query);
    case Family::Card:
    case Family::Usb: return ChipQuery(image);
    default: return kNoFamily;
  }
}

}  // namespace senctl
