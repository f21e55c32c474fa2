// Constants of sensor control, in one table.
#pragma once

#include <cstdint>

namespace senctl {

inline constexpr int kNoFamily = -99;
inline constexpr int kNotConnected = -1;
inline constexpr int kTimedOut = -4;
inline constexpr int kCaptureAgain = -5;

struct FamilyDefaults {
  uint8_t settingA, settingB, gain;
};
inline constexpr FamilyDefaults kCardDefaults{14, 2, 12};
inline constexpr FamilyDefaults kUsbDefaults{14, 2, 11};

inline constexpr int kCaptureModeS1 = 6;
inline constexpr int kCaptureModeS2 = 10;
inline constexpr int kDefaultSwipeTimeoutMs = 10000;
inline constexpr int kDriverTextSize = 512;   // buffer the drivers write their version into
inline constexpr int kSensorInfoSize = 512;
inline constexpr unsigned kQueryTimeoutMs = 300;

// Finger-on test of the card and USB families.
inline constexpr int kQueryBandFirstRow = 64;
inline constexpr int kQueryBandLastRow = 235;
inline constexpr int kQueryMaxPasses = 10;
inline constexpr int kQueryStableDelta = 20;

// Firmware refresh.
inline constexpr int kFirmwareMinVersion = 370;  // 3.70
inline constexpr uint32_t kUpdaterPollMs = 500;
inline constexpr uint32_t kUpdaterLimitMs = 120000;  // the updater is given up on after this
inline constexpr int kConnectPolls = 10;

}  // namespace senctl
