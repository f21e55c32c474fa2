/*
 * Runs one step of a fingerprint capture and turns the sensor's answer into a return code plus a
 * status written back through `status`. A call with status 0 starts a new capture: it whitens the
 * images, resets the exposure state, checks the connection and checks that the family's library is
 * bound. A later call with a nonzero status continues that capture. The swipe family captures
 * through the swipe control, with its events forwarded to the user callback. The card and USB
 * families read a raw frame, then run auto exposure, the placement check or the cleaning, as the
 * flags select. All steps share the settings in `S()` and the work images in `Work()`.
 */
#include "senctl/capture.h"

#include <cstring>

#include "senctl/bindings.h"
#include "senctl/cleaning.h"
#include "senctl/families.h"
#include "senctl/feedback.h"
#include "senctl/firmware.h"
#include "senctl/params.h"
#include "senctl/state.h"

namespace senctl {
namespace {

// Captures one swipe image into `image`. On answer 0 it also keeps the image as the frame-to-frame
// image. Answer 1 gives a timeout, and so does any other answer except 102, which means the sensor
// is not connected.
int SwipeStep(SensorImage& image, int* status) {
  State& s = S();
  Images& w = Work();
  const SwipeEntries* sw = Swipe();
  const bool led = s.settings.ledMode == 1;
  // Both LED calls send the same value: 0 when the LED flag is set, otherwise 255. They are made
  // only in LED mode 1.
  const int ledValue = (s.flags & SENSOR_FLAG_LED) ? 0 : 255;
  if (led) sw->SetLED(ledValue, 0);
  // The wait comes from `s.timeoutMs`, and each swipe event goes through `SwipeEventAdapter` to
  // the user's callback.
  const int answer = sw->GetFPImageEx(&w.raw, static_cast<unsigned>(s.timeoutMs), &SwipeEventAdapter);
  // On any failed answer the raw buffer is whitened rather than left holding a partial frame.
  if (answer == 0)
    Orient(w.raw, image, (s.flags & SENSOR_FLAG_ROTATE_180) != 0);
  else
    Fill(w.raw, 255);
  if (led) sw->SetLED(ledValue, 0);
  switch (answer) {
    case 0:
      // This becomes `w.clean`, the image that later cleaning blends with.
      w.clean = image;
      *status = 0;
      return 0;
    case 1:
      // A call lock that could not be taken says nothing about the firmware.
      if (!SwipeLockFailed()) CheckSwipeFirmware(true);
      *status = -1;
      return kTimedOut;
    case 102:
      *status = 2;
      return kNotConnected;
    default:  // 104 and any answer the capture does not know: no image
      *status = -1;
      return kTimedOut;
  }
}

// Reads one frame from the card or USB chip, with the LED set to 0 around the read and to 2
// afterwards. The flags then choose one of three paths: auto exposure, the finger placement check,
// or a plain clean that reports in status whether a finger was found.
int ChipStep(SensorImage& image, int* status) {
  State& s = S();
  Images& w = Work();
  const SensorFlags f = s.flags;
  const bool led = (f & SENSOR_FLAG_LED) != 0;
  if (CurrentFamily() == Family::Card) {
    if (led) Card()->SetLED(0);
    Card()->GetFPImage(w.raw.pixels);
    // The card's rotation is the flag XOR `forceRotate`. With the flag set and `forceRotate` 1,
    // the frame is not rotated.
    const bool rotate = ((f & SENSOR_FLAG_ROTATE_180) != 0) != (s.settings.forceRotate != 0);
    Orient(w.raw, image, rotate);
    if (led) Card()->SetLED(2);
  } else {
    if (led) Usb()->SetLED(0);
    Usb()->GetFPImage(w.raw.pixels);
    Orient(w.raw, image, (f & SENSOR_FLAG_ROTATE_180) != 0);
    if (led) Usb()->SetLED(2);
  }
  const bool exposure = (f & SENSOR_FLAG_AUTO_EXPOSURE) != 0;
  const bool placement = (f & SENSOR_FLAG_FINGER_BY_MINUTIAE) != 0;
  if (exposure) {
    // A nonzero result from `AdjustExposure` is handed out as the status, so the caller captures
    // again with the new settings.
    if (const int r = AdjustExposure(image); r != 0) {
      *status = r;
      return kCaptureAgain;
    }
  }
  if (placement) {
    // Without exposure the frame is first cleaned in place in `w.clean`, so the placement check
    // sees a cleaned image.
    if (!exposure) CleanImage(image, w.clean, w.clean, nullptr);
    // The check starts in state 1 for a continuing capture, except when the previous status was 2
    // under auto exposure. For example, status 3 gives state 1, and status 2 with exposure gives
    // state 0.
    int state = (*status > 0 && !(*status == 2 && exposure)) ? 1 : 0;
    *status = CheckPlacement(exposure ? image : w.clean, state);
    s.exposure.state = 6;
    // The value of `state` after the check picks the result: negative means timed out, positive
    // means capture again, and zero means done.
    return state < 0 ? kTimedOut : state > 0 ? kCaptureAgain : 0;
  }
  if (exposure) {
    // State 6 marks that a frame was accepted. `AdjustExposure` reads it on the next frame to
    // accept an unsettled coverage.
    s.exposure.state = 6;
    *status = 0;
    return 0;
  }
  CleanResult cleaned;
  CleanImage(image, w.clean, w.clean, &cleaned);
  *status = cleaned.found ? 0 : 2;
  return 0;
}

}  // namespace

// Without `rotate`, raw row r goes to row H-1-r, so the frame is flipped top to bottom. With
// `rotate`, rows keep their place and each row is mirrored, so pixel c takes raw pixel W-1-c. When
// `raw` and `image` are the same object, nothing is changed.
void Orient(const SensorImage& raw, SensorImage& image, bool rotate) {
  if (&raw == &image) return;
  for (int r = 0; r < H; ++r) {
    if (rotate) {
      for (int c = 0; c < W; ++c) image.pixels[r * W + c] = raw.pixels[r * W + W - 1 - c];
    } else {
      std::memcpy(image.pixels + (H - 1 - r) * W, raw.pixels + r * W, W);
    }
  }
}

// A null `status` acts as 0, so each such call is a new single-step capture. A null `image`
// captures into the work query image.
int GetImage(SensorImage* image, int* status) {
  State& s = S();
  Images& w = Work();
  int localStatus = 0;
  if (!status) status = &localStatus;
  SensorImage& target = image ? *image : w.query;
  const Family family = CurrentFamily();
  if (*status == 0) {
    // A new capture: white images and a fresh exposure, whatever follows.
    if (image) Fill(*image, 255);
    Fill(w.raw, 255);
    // Each new capture drops the exposure state left by the previous one.
    s.exposure = ExposureState{};
    // With auto exposure, the chip is reset to the initial parameters. If they cannot be applied,
    // the call fails with `kNoFamily`.
    if ((s.flags & SENSOR_FLAG_AUTO_EXPOSURE) && (family == Family::Card || family == Family::Usb) &&
        ApplyParameters(s.initial) != 0)
      return kNoFamily;
    s.notConnected = false;
    if (const int r = ConnectionCheck(); r != 0) return r;
    if (family == Family::Card && !Card()) return kNoFamily;
    if (family == Family::Usb) {
      if (!Usb()) return kNoFamily;
      Fps200ChipInfo info{};
      Usb()->GetChipInfo(&info);
    }
    if (family == Family::Swipe && !Swipe()) return kNoFamily;
  }
  if (family == Family::None) return kNoFamily;
  // A continuing step after a status call that found no sensor.
  if (s.notConnected) {
    const int r = ConnectionCheck();
    return r != 0 ? r : kNotConnected;
  }
  if (family == Family::Swipe) {
    if (!Swipe()) return kNoFamily;
    return SwipeStep(target, status);
  }
  if ((family == Family::Card && !Card()) || (family == Family::Usb && !Usb())) return kNoFamily;
  return ChipStep(target, status);
}

}  // namespace senctl
