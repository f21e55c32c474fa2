// Stands in for the swipe sensor itself, behind the simulated driver: it
// takes the numbered commands written to the command pipes and answers each
// on the reply pipe (sequence number echoed, reply status at offset 6), keeps
// its parameters (ids 0..121) and a small memory for Peek and Poke, and on
// "GetPrint" delivers 292-byte print lines on the print pipe, cut from its
// fingerprint image as a swipe at a scripted speed would, scrambled with the
// request's sequence number when the request carries a scrambling key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zyndriver/nav_swipe.h"
#include "zyndriver/simulated_driver.h"

namespace zyndriver {

inline constexpr uint32_t kReplyPipe = 1;
inline constexpr uint32_t kPrintPipe = 2;
inline constexpr size_t kLineBytes = 292;
inline constexpr size_t kLineColumns = 288;
// Columns of the ZYN131 layout: image 2..241, rate data 242..267, gains 268
// and 269, offset low and high bytes 270 and 271.
inline constexpr size_t kImageFirstColumn = 2;
inline constexpr size_t kImageColumns = 240;
inline constexpr size_t kRateFirstColumn = 242;
inline constexpr size_t kRateColumns = 26;
inline constexpr uint32_t kMaxPrintLines = 10000;

// Reply statuses of the sensor.
enum : uint16_t { kReplyOk = 0, kReplyBadCommand = 1, kReplyShortCommand = 2, kReplyBadParameter = 3,
                  kReplyBadValue = 4, kReplyBusy = 5, kReplyOptionRefused = 10 };

// A grey image, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// A synthetic print (concentric ridges) for when no image is given.
GreyImage syntheticPrint(int width, int height);

// The finger's edge in the rate columns: the columns before it read high,
// the ones it covers low; without a finger they all read 128.
inline constexpr size_t kFingerEdgeColumn = 10;

// The print lines of a swipe over `image`: line i shows image row
// i * rowsPerLine (clipped to the last row), resampled to the image columns;
// the rate columns show the finger when one lies on the sensor.
std::vector<uint8_t> printLines(const GreyImage& image, uint32_t lineCount, double rowsPerLine, bool finger = false);
// The rate columns' values.
uint8_t rateValue(size_t column, bool finger);

// A recorded swipe: per line its 240 image columns and its 26 rate columns.
struct RecordedSwipe {
  uint32_t lines = 0;
  std::vector<uint8_t> image;  // lines x kImageColumns
  std::vector<uint8_t> rates;  // lines x kRateColumns
};
// The print lines of a recorded swipe: its lines, then lines without a finger
// (white image, rate columns at the no-finger level) up to `lineCount`.
std::vector<uint8_t> printLines(const RecordedSwipe& swipe, uint32_t lineCount);

// Scrambles line data in place so that the host's descrambling with the same
// seed (the little-endian sequence number of the print request) restores it.
void scrambleLineData(std::span<uint8_t> data, uint32_t seed);

// The same scrambling of one print's data a part at a time, its key carried
// from part to part: every part but the last holds whole 16-byte blocks.
class LineScrambler {
 public:
  explicit LineScrambler(uint32_t seed);
  void apply(std::span<uint8_t> part, bool last);

 private:
  uint16_t key_;
};

struct SwipeScript;
struct AntiSpoofScript;

class SimulatedSwipeSensor : public std::enable_shared_from_this<SimulatedSwipeSensor> {
 public:
  // A sensor that answers the commands written to `driver` for as long as it lives.
  static std::shared_ptr<SimulatedSwipeSensor> attach(std::shared_ptr<SimulatedDriver> driver);
  explicit SimulatedSwipeSensor(std::shared_ptr<SimulatedDriver> driver);

  void setImage(GreyImage image);
  // Print reads deliver this swipe instead of rows of the image (none: the image again).
  void setSwipe(RecordedSwipe swipe);
  void setSwipeSpeed(double rowsPerLine);
  void setFinger(bool on);
  // A "busy" reply to the next n commands.
  void setBusy(int commands);
  // An "option refused" reply to the next n print requests (-1: to every one).
  void refusePrintOptions(int requests);
  int16_t parameter(uint16_t id) const;
  void setParameter(uint16_t id, int16_t value);
  // A "bad parameter" reply to the next n reads (GetParam) of parameter `id`.
  void refuseParameterReads(uint16_t id, int reads);
  // The seed of the last print request (0 before any).
  uint32_t lastSeed() const;
  // Print requests with the line-status option (pointing-device mode) take
  // their lines from this script.
  void setNavScript(std::shared_ptr<NavSwipeScript> script);
  // How a ZYN201 (parameter 17 = 8) streams a print (zyndriver/swipe_stream.h).
  void setSwipeScript(const SwipeScript& script);
  // How a ZYN201's anti-spoof measurement answers (zyndriver/anti_spoof.h).
  void setAntiSpoof(const AntiSpoofScript& script);
  // A byte of its memory (Peek and Poke).
  uint8_t memory(uint32_t address) const;
  // Lines still on their way after an "AbortPrint" (0: none; the lines of a
  // print cut short by it are dropped in any case).
  void setLinesAfterAbort(uint32_t lines);

 private:
  // A print request taken: the lines are sent after its reply.
  struct PrintOrder {
    uint32_t lines = 0;  // 0: none
    bool lineStatus = false;
    bool calibrationRead = false;
    bool scrambled = false;
    uint32_t seed = 0;
  };
  void onCommand(const std::vector<uint8_t>& command);
  std::vector<uint8_t> answer(const std::vector<uint8_t>& command, PrintOrder& print);
  void sendPrint(const PrintOrder& order);

  std::shared_ptr<SimulatedDriver> driver_;
  mutable std::mutex m_;
  GreyImage image_;
  RecordedSwipe swipe_;
  double rowsPerLine_ = 1.0;
  bool finger_ = false;
  int busy_ = 0;
  int refusePrints_ = 0;
  uint16_t refusedParameter_ = 0;
  int refusedReads_ = 0;
  int16_t parameters_[122] = {};
  std::map<uint32_t, uint8_t> memory_;
  uint32_t lastSeed_ = 0;
  uint32_t linesAfterAbort_ = 0;
  std::shared_ptr<NavSwipeScript> navScript_;
  std::shared_ptr<SwipeScript> script_;
  std::shared_ptr<AntiSpoofScript> antiSpoof_;
};

}  // namespace zyndriver
