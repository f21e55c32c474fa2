// What drvsetup is asked to do: from its command line ("/"-separated tokens)
// or, when the command line is empty, from drvsetup.ini.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drvsetup {

// Device bits of the sensor models.
inline constexpr uint8_t kDeviceKPC = 0x01;  // card sensor
inline constexpr uint8_t kDeviceKUS = 0x02;  // USB sensor
inline constexpr uint8_t kDeviceDUO = 0x04;  // combined sensor and card reader
inline constexpr uint8_t kDeviceS1 = 0x08;   // swipe sensor S1
inline constexpr uint8_t kDeviceS2 = 0x10;   // swipe sensor S2
inline constexpr uint8_t kAllDevices = 0x1F;

inline constexpr int kServiceNone = 0;
inline constexpr int kServiceInstall = 1;
inline constexpr int kServiceRemove = 2;

struct Settings {
  int messages = 1;
  int reboot = 1;
  uint8_t devices = 0;
  int library = 0;
  int service = kServiceNone;
  bool operator==(const Settings&) const = default;
};

struct ParseResult {
  bool valid = false;
  Settings settings;
  std::string error;  // why the command line is invalid, in words
};

// The command line as one text ("/separately kpc,s1/library").
ParseResult ParseCommandLine(std::string_view commandLine);

// drvsetup.ini at `iniPath` (missing file or keys give the defaults).
Settings ReadSettingsFile(const std::string& iniPath);

}  // namespace drvsetup
