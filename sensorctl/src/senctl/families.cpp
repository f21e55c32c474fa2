/*
 * Picks the sensor family from the flags (card before USB before swipe) and holds the family-level
 * calls. `Init` binds the family's library once, depending on the OS code, and trims the flags to
 * one family. It also sets the parameter state. The other calls check the connection first and
 * then dispatch through the bound entry tables, returning `kNoFamily` when the family is unset or
 * its library absent. A status answer of 1 sets the shared `notConnected` flag, which the next
 * opening call clears.
 */
#include "senctl/families.h"

#include <cstdio>
#include <cstring>

#include "common/os_code.h"
#include "senctl/bindings.h"
#include "senctl/firmware.h"
#include "senctl/params.h"
#include "senctl/state.h"

namespace senctl {
namespace {

// Binding the swipe control is allowed only for OS codes above 10.
bool SwipeOsAllowed(int os) { return os > 10; }

// With auto exposure, the current parameters start at the family defaults with gain 0, and only
// the initial copy gets the default gain. Otherwise the caller's current parameters are kept, with
// a default gain only if the gain is 0 and the window reset to the full frame.
void SetFamilyParameters(SensorFlags flags, const FamilyDefaults& d) {
  State& s = S();
  if (flags & SENSOR_FLAG_AUTO_EXPOSURE) {
    s.current = SensorParameters{d.settingA, d.settingB, 0, 0, 0, 0, H - 1, W - 1};
    s.initial = s.current;
    s.initial.gain = d.gain;
  } else {
    if (s.current.gain == 0) s.current.gain = d.gain;
    s.current.reserved = 0;
    s.current.firstRow = s.current.firstColumn = 0;
    s.current.lastRow = H - 1;
    s.current.lastColumn = W - 1;
    s.initial = s.current;
  }
}

int SwipeCaptureMode(SensorFlags flags) {
  // Raw mode 1 picks the S1 or S2 capture mode by flag. Any other raw mode gives 0.
  if (S().settings.rawMode != 1) return 0;
  return (flags & SENSOR_FLAG_SWIPE_S1) ? kCaptureModeS1 : kCaptureModeS2;
}

void SwipeLed(bool around) {
  const SwipeEntries* sw = Swipe();
  if (!sw || S().settings.ledMode != 1 || !around) return;
  // Sends 0 when the LED flag is set and 255 otherwise, but only in LED mode 1.
  sw->SetLED((S().flags & SENSOR_FLAG_LED) ? 0 : 255, 0);
}

}  // namespace

// If several family flags are set, the first match wins: card, then USB, then swipe.
Family CurrentFamily() {
  const SensorFlags f = S().flags;
  if (f & SENSOR_FLAG_CARD) return Family::Card;
  if (f & SENSOR_FLAG_USB) return Family::Usb;
  if (f & (SENSOR_FLAG_SWIPE_S1 | SENSOR_FLAG_SWIPE_S2)) return Family::Swipe;
  return Family::None;
}

int Init(SensorFlags flags) {
  State& s = S();
  // Flags 0 only query the accepted flags from the last `Init`.
  if (flags == 0) return s.flags;
  // Binding the extractor on every call does no harm, because a bound library reports true again.
  BindExtractor();
  SensorFlags accepted;
  if (flags & SENSOR_FLAG_CARD) {
    if (!Card()) {
      s.osCode = sensorctl::GetOsCode();
      // The OS code is read only while the family's library is unbound. Code 1 skips the card
      // binding, and codes 1 and 10 skip the USB binding.
      if (s.osCode != 1) BindCardSensorDriver();
    }
    accepted = flags & ~(SENSOR_FLAG_USB | SENSOR_FLAG_SWIPE_S1 | SENSOR_FLAG_SWIPE_S2);
    SetFamilyParameters(accepted, kCardDefaults);
  } else if (flags & SENSOR_FLAG_USB) {
    if (!Usb()) {
      s.osCode = sensorctl::GetOsCode();
      if (s.osCode != 1 && s.osCode != 10) BindUsbSensorDriver();
    }
    if (const UsbEntries* usb = Usb()) {
      Fps200ChipInfo info{};
      usb->GetChipInfo(&info);
    }
    accepted = flags & ~(SENSOR_FLAG_CARD | SENSOR_FLAG_SWIPE_S1 | SENSOR_FLAG_SWIPE_S2);
    SetFamilyParameters(accepted, kUsbDefaults);
  } else if (flags & (SENSOR_FLAG_SWIPE_S1 | SENSOR_FLAG_SWIPE_S2)) {
    if (!Swipe()) {
      s.osCode = sensorctl::GetOsCode();
      if (SwipeOsAllowed(s.osCode)) BindSwipeControl();
    }
    // If both swipe flags are given, S1 is kept and S2 dropped. For example, S1|S2|LED is accepted
    // as S1|LED.
    const SensorFlags other = (flags & SENSOR_FLAG_SWIPE_S1) ? SENSOR_FLAG_SWIPE_S2 : SENSOR_FLAG_SWIPE_S1;
    accepted = flags & ~(SENSOR_FLAG_CARD | SENSOR_FLAG_USB | other);
    if (const SwipeEntries* sw = Swipe()) sw->SetCaptureMode(SwipeCaptureMode(accepted));
  } else {
    return kNoFamily;
  }
  // The family is recorded even if its library could not be bound. Later calls then return
  // `kNoFamily`.
  s.flags = accepted;
  return accepted;
}

int CheckSensorConnect() {
  State& s = S();
  int answer;
  switch (CurrentFamily()) {
    case Family::Card:
      if (!Card()) return kNoFamily;
      answer = Card()->CheckCardStatus();
      break;
    case Family::Usb:
      if (!Usb()) return kNoFamily;
      answer = Usb()->CheckSensorStatus();
      break;
    case Family::Swipe:
      if (!Swipe()) return kNoFamily;
      answer = Swipe()->CheckSensorStatus();
      break;
    default:
      return kNoFamily;
  }
  // The swipe control answers 1 also when another process's call kept its
  // lock past the wait: the sensor is busy, not gone.
  if (answer == 1 && CurrentFamily() == Family::Swipe && SwipeLockFailed()) return kTimedOut;
  if (answer == 1) {
    s.notConnected = true;
    return kNotConnected;
  }
  return 0;
}

int ConnectionCheck() {
  // With `NO_CONNECT_CHECK` set, every connection check passes.
  if (S().flags & SENSOR_FLAG_NO_CONNECT_CHECK) return 0;
  return CheckSensorConnect();
}

int ApplyParameters(const SensorParameters& p) {
  Fps200Parameters chip;
  // The two records have the same size and are copied byte for byte, so their field layouts must
  // match.
  static_assert(sizeof(chip) == sizeof(p));
  std::memcpy(&chip, &p, sizeof(chip));
  // The result is 0 whatever `SetInitParam` answers. The swipe family, or an unbound library,
  // gives `kNoFamily`.
  if (CurrentFamily() == Family::Card && Card()) return Card()->SetInitParam(&chip), 0;
  if (CurrentFamily() == Family::Usb && Usb()) return Usb()->SetInitParam(&chip), 0;
  return kNoFamily;
}

int OpenSensor() {
  State& s = S();
  Images& w = Work();
  // Every byte of the work images is set to 255, so all of them start white.
  std::memset(&w, 255, sizeof(w));
  s.notConnected = false;
  if (const int r = ConnectionCheck(); r != 0) return r;
  const SensorFlags f = s.flags;
  const bool led = (f & SENSOR_FLAG_LED) != 0;
  switch (CurrentFamily()) {
    case Family::Card: {
      const CardEntries* card = Card();
      if (!card) return kNoFamily;
      // The card and USB parameters are applied before power on. With auto exposure and gain 0,
      // the default gain is then set directly.
      ApplyParameters(s.current);
      card->SensorPowerOn();
      if (led) card->SetLED(2);
      if ((f & SENSOR_FLAG_AUTO_EXPOSURE) && s.current.gain == 0) card->SetGainCtrl(kCardDefaults.gain);
      return 0;
    }
    case Family::Usb: {
      const UsbEntries* usb = Usb();
      if (!usb) return kNoFamily;
      Fps200ChipInfo info{};
      usb->GetChipInfo(&info);
      ApplyParameters(s.current);
      usb->SensorPowerOn();
      if (led) usb->SetLED(2);
      if ((f & SENSOR_FLAG_AUTO_EXPOSURE) && s.current.gain == 0) usb->SetGainCtrl(kUsbDefaults.gain);
      return 0;
    }
    case Family::Swipe: {
      const SwipeEntries* sw = Swipe();
      if (!sw) return kNoFamily;
      // The force flag counts only together with open mode 1. It selects open mode 3 and a forced
      // firmware check. Mode 1 alone gets an unforced check. Mode 0 checks the firmware only when
      // `firmUpdate` is 1.
      const bool mode1 = (f & SENSOR_FLAG_SWIPE_OPEN_MODE1) != 0;
      const bool force = mode1 && (f & SENSOR_FLAG_SWIPE_FORCE_FIRMWARE);
      if (force) {
        sw->SetOpenMode(3);
        CheckSwipeFirmware(true);
      } else if (mode1) {
        sw->SetOpenMode(1);
        CheckSwipeFirmware(false);
      } else {
        sw->SetOpenMode(0);
        if (s.settings.firmUpdate == 1) CheckSwipeFirmware(false);
      }
      sw->SensorPowerOn();
      SwipeLed(true);
      return 0;
    }
    default:
      return kNoFamily;
  }
}

int CloseSensor() {
  State& s = S();
  s.notConnected = false;
  if (const int r = ConnectionCheck(); r != 0) return r;
  const bool led = (s.flags & SENSOR_FLAG_LED) != 0;
  switch (CurrentFamily()) {
    case Family::Card:
      if (!Card()) return kNoFamily;
      if (led) Card()->SetLED(0);
      Card()->SensorPowerOff();
      return 0;
    case Family::Usb:
      if (!Usb()) return kNoFamily;
      if (led) Usb()->SetLED(0);
      Usb()->SensorPowerOff();
      return 0;
    case Family::Swipe:
      if (!Swipe()) return kNoFamily;
      // The swipe LED is set before power off.
      SwipeLed(true);
      Swipe()->SensorPowerOff();
      return 0;
    default:
      return kNoFamily;
  }
}

int GetSensorInformation(::SensorInformation* info) {
  if (!info) return kNoFamily;
  // The record is zeroed first, so any failure leaves it empty.
  std::memset(info, 0, sizeof(*info));
  S().notConnected = false;
  if (const int r = ConnectionCheck(); r != 0) return r;
  // The drivers write their text without a bound: they get a large buffer, the
  // record takes at most 9 characters of it.
  char text[kDriverTextSize] = {};
  switch (CurrentFamily()) {
    case Family::Card:
      if (!Card()) return kNoFamily;
      Card()->GetDriverVersion(text);
      break;
    case Family::Usb:
      if (!Usb()) return kNoFamily;
      Usb()->GetDriverVersion(text);
      break;
    case Family::Swipe:
      if (!Swipe()) return kNoFamily;
      Swipe()->GetDriverVersion(text);
      break;
    default:
      return kNoFamily;
  }
  text[sizeof(text) - 1] = '\0';
  // At most `sizeof(version)` - 1 characters are copied, and the record is always terminated.
  const size_t n = strnlen(text, sizeof(info->version) - 1);
  std::memcpy(info->version, text, n);
  info->version[n] = '\0';
  info->height = H;
  info->width = W;
  return 0;
}

int ZynSensorInformation(void* info, void* config) {
  S().notConnected = false;
  if (const int r = ConnectionCheck(); r != 0) return r;
  // Only the swipe family supports this call, and its answer is returned unchanged.
  if (CurrentFamily() != Family::Swipe || !Swipe()) return kNoFamily;
  return Swipe()->GetSensorInfo(info, config);
}

void SetParameter(const SensorParameters* p) {
  if (!p) return;
  // The parameters are stored for every family but sent only to a card or USB chip. `s.initial` is
  // left as it is.
  S().current = *p;
  const Family family = CurrentFamily();
  if (family == Family::Card || family == Family::Usb) ApplyParameters(*p);
}

int SetLed(int value) {
  S().notConnected = false;
  if (const int r = ConnectionCheck(); r != 0) return r;
  switch (CurrentFamily()) {
    case Family::Card:
      if (!Card()) return kNoFamily;
      Card()->SetLED(value);
      return 0;
    case Family::Usb:
      if (!Usb()) return kNoFamily;
      Usb()->SetLED(value);
      return 0;
    case Family::Swipe:
      if (!Swipe()) return kNoFamily;
      // The swipe control gets 0 and the low 6 bits of the value, and only in LED mode 1. The call
      // returns 0 either way.
      if (S().settings.ledMode == 1) Swipe()->SetLED(0, value & 0x3F);
      return 0;
    default:
      return kNoFamily;
  }
}

int SetEventFunction(SensorEventCallback callback, int user, int timeoutMs) {
  State& s = S();
  if (CurrentFamily() != Family::Swipe || !Swipe() || s.osCode == 1 || s.osCode == 10) return kNoFamily;
  // A null callback or a user value of 0 keeps the earlier values. A negative timeout, such as -1,
  // selects `kDefaultSwipeTimeoutMs`.
  if (callback) s.callback = callback;
  if (user) s.user = user;
  s.timeoutMs = timeoutMs < 0 ? kDefaultSwipeTimeoutMs : timeoutMs;
  return 0;
}

int SetUsbDeviceId(int id) {
  State& s = S();
  if (CurrentFamily() != Family::Usb || !Usb() || s.osCode == 1 || s.osCode == 10) return kNoFamily;
  s.notConnected = false;
  // A driver answer of -1 is reported as `kNoFamily`. The new device is then checked for presence
  // even when `NO_CONNECT_CHECK` is set.
  if (Usb()->SetDeviceID(id) == -1) return kNoFamily;
  if (Usb()->CheckSensorStatus() == 1) {
    s.notConnected = true;
    return kNotConnected;
  }
  return 0;
}

int CardDb(int which, int32_t a, int32_t b) {
  State& s = S();
  if (CurrentFamily() != Family::Card || !Card()) return kNoFamily;
  if (!(s.flags & SENSOR_FLAG_NO_CONNECT_CHECK) && Card()->CheckCardStatus() == 1) {
    s.notConnected = true;
    return kNotConnected;
  }
  switch (which) {
    // A failed read returns -3, and a failed write or clear returns -2.
    case 0: return Card()->GetEEPROM(a, b) == 0 ? 0 : -3;
    case 1: return Card()->SetEEPROM(a, b) == 0 ? 0 : -2;
    default: return Card()->ClearEEPROM() == 0 ? 0 : -2;
  }
}

int SwipeEventAdapter(int code, const void* data) {
  const State& s = S();
  // With no callback stored, the answer is 1. Otherwise the stored user value is passed along with
  // the event.
  return s.callback ? s.callback(code, data, s.user) : 1;
}

}  // namespace senctl
