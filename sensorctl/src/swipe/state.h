// Per-process state of the swipe control and its settings (".\FPSZYN.INI").
#pragma once

#include <cstdint>

#include "swipe/reconstruct.h"
#include "swipe/swipe_check.h"
#include "swipectl.h"
#include "zynTANDEM_Sensor.h"

namespace swipe {

// The field defaults equal the fallbacks Load passes to GetInt.
struct SwipeSettings {
  int debug = 0, debugIr = 0, bkgClrS1 = 1, swipeChk = 0, deffThreshold = 800, zeroThreshold = 15;
  int skipFrame = 40, swipeChkFilter = 2, tiFilter = 0, sensor = 0, predict = 1, negaPosi = 0, effectImg = 1;
  int log1 = 0, log2 = 0;

  static SwipeSettings Load();
  ReconstructOptions Reconstruct() const;
  SwipeCheckOptions Check() const;
};

// One kind of the captured data, fetched from the API.
struct DataEntry {
  uint32_t kind = 0;
  void* data = nullptr;
  uint32_t size = 0;  // kind 0: raw lines; others: bytes
  uint32_t extra = 0;
  int32_t result = -2;
};

// The output buffer and both work areas are held inline, which makes the object large; State()
// keeps it on the heap.
struct SwipeState {
  SwipeSettings settings;
  int osCode = -1;
  bool apiInitialized = false;
  uint32_t stateWord = 0;
  // The sensor link code treats 0 as no open link.
  ZynSensorHandle handle = 0;
  int openMode = 0;
  // Bit 0 selects the API capture mode, bit 1 the raw query path, and bit 3 zynCapture on that
  // path.
  int captureMode = 0;
  SwipeCaptureCallback captureCallback = nullptr;
  SwipeCaptureCallback queryCallback = nullptr;
  // In the queries, record serves the raw path and queryRecord the other; position1 and position2
  // hold the readings of RawQuery's two phases.
  SwipeCaptureRecord record{};
  SwipeCaptureRecord queryRecord{};
  FingerPositionRecord position1{};
  FingerPositionRecord position2{};
  DataEntry table[ZYN_DATA_KINDS];
  char info[SWIPECTL_INFO_SIZE] = {};
  char config[SWIPECTL_INFO_SIZE] = {};
  uint8_t out[kMaxOutLines * kLineWidth] = {};
  ReconstructWork reconstruct;
  SwipeCheckWork check;
};

SwipeState& State();
void ResetRecord(SwipeCaptureRecord& record);
void ResetPositions();

}  // namespace swipe
