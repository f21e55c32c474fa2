// What the scan dialog makes of one capture: the image checked against what the
// browser control's image mapping can hold, an engine template with its quality
// verdict by minutia count, and the three-capture enrolment that generalises
// three good captures of one finger into one template.
//
// Pure: no window, no scanner, no server. Engine calls are serialised inside,
// so a processor may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverlink/layouts.h"

namespace palvex {

enum class CaptureQuality { Poor, Good, Great };

// Fewer than 15 minutiae is poor, 15 to 29 good, 30 or more great.
inline constexpr int kGoodMinutiae = 15;
inline constexpr int kGreatMinutiae = 30;
CaptureQuality QualityOf(int minutiae);
std::string_view QualityName(CaptureQuality quality);  // "POOR", "GOOD", "GREAT"

// Templates of this many bytes or more do not fit the server's frames or the
// control's template area: such a capture is a bad scan.
inline constexpr int kMaxCaptureTemplate = 500;

// Bytes that end each row of the control's bottom-up 24-bit image so that a
// row is a multiple of 4 bytes long.
int RowPadding(int width);
// Bytes the image takes in the control's image mapping: (3 x width + padding) x height;
// -1 when width or height is below 1 or the size overflows.
int64_t ImageByteSize(int width, int height);
// True when the image has pixels and fits the control's image mapping.
bool CaptureFits(int width, int height, const uint8_t* pixels);

// Writes the grey image into the control's image block, bottom row first, each
// grey value as blue, green and red; false (nothing written) when it does not fit.
bool PublishImage(serverlink::ControlImageBlock& block, int width, int height, const uint8_t* pixels);

enum class CaptureFault {
  None,
  NoImage,          // no pixels, or a width or height below 1
  TooLarge,         // more than the control's image mapping holds
  Extraction,       // the engine refused the image
  TemplateTooLarge  // a template of kMaxCaptureTemplate bytes or more
};
std::string_view FaultName(CaptureFault fault);

struct CaptureVerdict {
  CaptureFault fault = CaptureFault::None;
  int engineResult = 0;  // what the extraction answered
  std::vector<uint8_t> templateBytes;
  int minutiae = 0;
  CaptureQuality quality = CaptureQuality::Poor;

  // A template the client may use: extracted, small enough and not poor.
  bool Good() const { return fault == CaptureFault::None && quality != CaptureQuality::Poor; }
};

// Extracts a template from a copy of the image with the client engine (which
// holds one reference to the engine while it lives) and judges it.
class CaptureProcessor {
 public:
  CaptureProcessor();
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  CaptureVerdict Judge(int width, int height, const uint8_t* pixels, int resolution) const;

  // Compares two templates; 0 match, -1 no match, another negative value an error.
  int Verify(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const;
  // Generalises three templates into one; the index of the reference capture
  // (0..2) or a negative engine result.
  int Generalize(const std::array<std::vector<uint8_t>, 3>& captures, std::vector<uint8_t>& result) const;
};

// The enrolment of one finger: good captures are kept until three are there
// (one with `single`), then generalised. Poor and faulty captures change nothing.
class EnrolmentCaptures {
 public:
  enum class Step {
    Rejected,      // poor or faulty: capture again
    NeedMore,      // kept; more captures wanted
    Done,          // Result() holds the template
    Inconsistent   // three captures that do not generalise: start again
  };

  explicit EnrolmentCaptures(bool single = false) : single_(single) {}
  Step Add(const CaptureProcessor& processor, const CaptureVerdict& verdict);
  int Count() const { return count_; }
  // The generalised template (or the one capture with `single`).
  const std::vector<uint8_t>& Result() const { return result_; }
  // Which of the three captures the generalisation took as reference; -1 before.
  int Reference() const { return reference_; }
  void Restart();

 private:
  bool single_;
  int count_ = 0;
  int reference_ = -1;
  std::array<std::vector<uint8_t>, 3> captures_;
  std::vector<uint8_t> result_;
};

}  // namespace palvex
