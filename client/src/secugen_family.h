// The SecuGen family of the scan dialog: up to four devices of the outside
// SecuGen library sgfu03m.dll, bound by name. A device with a finger on it
// posts WM_SECUGEN_EVENT to the dialog's window; the dialog then captures
// from the device that the event's record names, on its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plat/window.h"
#include "scanner_families.h"

struct SgSensor;

namespace palvex {

inline constexpr uint32_t WM_SECUGEN_EVENT = 0x8100;
inline constexpr int kMaxSecuGenDevices = 4;
inline constexpr int kSecuGenWidth = 260;
inline constexpr int kSecuGenHeight = 300;
inline constexpr int kSecuGenResolution = 500;

bool SecuGenPresent();

// The devices' decimal identifier texts, as the main frame lists them; a
// library that cannot make a sensor object has none (`failed` then true).
std::vector<std::string> SecuGenScannerList(bool* failed = nullptr);

class SecuGenScanners {
 public:
  SecuGenScanners() = default;
  ~SecuGenScanners();  // closes
  SecuGenScanners(const SecuGenScanners&) = delete;
  SecuGenScanners& operator=(const SecuGenScanners&) = delete;

  // Makes a sensor object for each of the first four devices and opens it,
  // then turns their finger events on to `window`. Returns how many devices
  // are open. A library that cannot make its sensor object, or a device that
  // cannot be made or opened, stops the opening with no device in use:
  // `fault` then holds the box text ("" when none).
  int Open(plat::Hwnd window, std::string& fault);
  // Turns the finger events off and destroys the objects.
  void Close();
  int Count() const { return count_; }

  // A finger event: when it is a finger-on event of an open device, that
  // device's image into `image` (false, counted as refused, otherwise). The
  // capture's answer is not examined: the image is what the capture left in
  // a buffer that is blank for each capture. `threw` tells a capture that
  // threw.
  bool Capture(plat::WParam wParam, plat::LParam lParam, CapturedImage& image, bool* threw = nullptr);
  int Refused() const { return refused_; }

 private:
  std::array<SgSensor*, kMaxSecuGenDevices> sensors_{};
  int count_ = 0;
  int refused_ = 0;
  plat::Hwnd window_ = 0;
};

}  // namespace palvex
