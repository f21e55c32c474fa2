// What the tests of the C interface share: a window that records the read
// messages it gets, a session that ends with the test, a print as a caller
// hands it over, and polling a read.
#pragma once

#include <algorithm>
#include <vector>

#include "hollissdk.h"
#include "message_pump.h"
#include "plat/window.h"
#include "prints.h"
#include "session.h"

namespace hollis {

// Messages that reached the test window.
struct Window {
  plat::Hwnd hwnd = 0;
  std::vector<uint32_t> messages;
  std::vector<int64_t> lParams;
  Window() {
    hwnd = plat::CreateWindow({"HollisTest", "reads"}, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m >= HOBIO_WM_READDONE && m <= HOBIO_WM_READCLAIMED) {
        messages.push_back(m);
        lParams.push_back(l);
        return plat::LResult(0);
      }
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~Window() { plat::DestroyWindow(hwnd); }
  bool Got(uint32_t m) const { return std::find(messages.begin(), messages.end(), m) != messages.end(); }
};

struct Session {
  HoBioSession handle = nullptr;
  int32_t error = 1;
  Session(int32_t type, int32_t imageOnly, int32_t kind = 2) { handle = HoBioSDK_Init(type, imageOnly, kind, &error); }
  ~Session() { HoBioSDK_Terminate(handle); }
  SdkSession* Record() const { return static_cast<SdkSession*>(handle); }
  void Inject(int code) const { Record()->sensor->InjectResult(code); }
};

// A loaded print as a caller hands it to the interface.
inline HoBioImage Caller(PrintImage& p, int32_t resolution = 500) {
  return HoBioImage{p.record.width, p.record.height, resolution, p.pixels.data()};
}

// Polls the read until it is no longer running.
inline int32_t ReadResult(HoBioSession session, HoBioImage& image) {
  int32_t result = -13;
  if (!fp_testing::PumpUntil([&] { return (result = HoBioSDK_ReadImage(session, &image)) != -13; })) return -13;
  return result;
}

}  // namespace hollis
