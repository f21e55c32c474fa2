/*
 * Turns one scan into a verdict and three good scans into an enrolment template. Judge checks the
 * image against the control's image mapping, extracts a template from a copy with the client
 * engine, rejects templates that are too large, and reads the minutia count through
 * CStoredTemplate to grade quality. All engine calls go through one process-wide mutex, including
 * setup and teardown in each processor's constructor and destructor. EnrolmentCaptures keeps good
 * verdicts and, on the third, calls Generalize, which reports the reference capture.
 */
#include "capture_processing.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "clientengine/engine.h"
#include "clientengine/template.h"

namespace palvex {
namespace {

// The engine's entry points must not run in two threads at once.
std::mutex& EngineLock() {
  // A function-local static, built on first use and shared by every CaptureProcessor.
  static std::mutex lock;
  return lock;
}

}  // namespace

// For example, 14 minutiae is Poor, 15 and 29 are Good, and 30 is Great.
CaptureQuality QualityOf(int minutiae) {
  if (minutiae < kGoodMinutiae) return CaptureQuality::Poor;
  if (minutiae < kGreatMinutiae) return CaptureQuality::Good;
  return CaptureQuality::Great;
}

std::string_view QualityName(CaptureQuality quality) {
  switch (quality) {
    case CaptureQuality::Poor: return "POOR";
    case CaptureQuality::Good: return "GOOD";
    case CaptureQuality::Great: return "GREAT";
  }
  return "POOR";
}

std::string_view FaultName(CaptureFault fault) {
  switch (fault) {
    case CaptureFault::None: return "none";
    case CaptureFault::NoImage: return "no image";
    case CaptureFault::TooLarge: return "image too large";
    case CaptureFault::Extraction: return "extraction failed";
    case CaptureFault::TemplateTooLarge: return "template too large";
  }
  return "none";
}

// Width 257 gives a 771-byte row, and 771 % 4 = 3, so 1 padding byte; width 256 gives 768 and 0,
// since the outer % 4 turns 4 into 0.
int RowPadding(int width) {
  const int64_t row = 3 * static_cast<int64_t>(width);
  return static_cast<int>((4 - row % 4) % 4);
}

int64_t ImageByteSize(int width, int height) {
  if (width < 1 || height < 1) return -1;
  const int64_t stride = 3 * static_cast<int64_t>(width) + RowPadding(width);
  // Checked before multiplying, so the product cannot overflow; 257 x 200 gives 772 x 200 =
  // 154400.
  if (stride > std::numeric_limits<int64_t>::max() / height) return -1;
  return stride * height;
}

bool CaptureFits(int width, int height, const uint8_t* pixels) {
  const int64_t size = ImageByteSize(width, height);
  return pixels && size > 0 && size <= static_cast<int64_t>(serverlink::kImagePixelBytes);
}

bool PublishImage(serverlink::ControlImageBlock& block, int width, int height, const uint8_t* pixels) {
  // Checked first, so nothing reaches the block when the image does not fit.
  return CaptureFits(width, height, pixels) && serverlink::PublishImage(block, pixels, width, height);
}

CaptureProcessor::CaptureProcessor() {
  // Each processor initialises the engine once and finalises it in its destructor, both under the
  // shared lock.
  std::lock_guard lock(EngineLock());
  EngineInitialize();
}

CaptureProcessor::~CaptureProcessor() {
  std::lock_guard lock(EngineLock());
  EngineFinalize();
}

CaptureVerdict CaptureProcessor::Judge(int width, int height, const uint8_t* pixels, int resolution) const {
  CaptureVerdict v;
  if (!pixels || width < 1 || height < 1) {
    v.fault = CaptureFault::NoImage;
    return v;
  }
  if (!CaptureFits(width, height, pixels)) {
    v.fault = CaptureFault::TooLarge;
    return v;
  }
  // The engine may write its processed image back: work on a copy.
  std::vector<uint8_t> image(pixels, pixels + static_cast<size_t>(width) * height);
  std::vector<uint8_t> out(ENGINE_TEMPLATE_CAPACITY, 0);
  int size = 0;
  {
    std::lock_guard lock(EngineLock());
    v.engineResult = EngineExtract(width, height, image.data(), resolution, out.data(), &size, nullptr);
  }
  // A low-quality warning still leaves a template; anything else negative is a failure.
  if ((v.engineResult < 0 && v.engineResult != ENGINE_W_LOWQUALITY) || size <= 0 ||
      size > ENGINE_TEMPLATE_CAPACITY) {
    v.fault = CaptureFault::Extraction;
    return v;
  }
  if (size >= kMaxCaptureTemplate) {
    v.fault = CaptureFault::TemplateTooLarge;
    return v;
  }
  v.templateBytes.assign(out.begin(), out.begin() + size);
  clientengine::CStoredTemplate holder;
  // Loading the template validates it and gives the minutia count; on failure the bytes are
  // dropped so the verdict carries no template.
  if (holder.Load(v.templateBytes.data(), static_cast<unsigned>(size)) < 0) {
    v.fault = CaptureFault::Extraction;
    v.templateBytes.clear();
    return v;
  }
  v.minutiae = holder.GetMinutiaCount();
  v.quality = QualityOf(v.minutiae);
  return v;
}

int CaptureProcessor::Verify(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
  // Empty input is answered without taking the engine lock.
  if (a.empty() || b.empty()) return ENGINE_E_NULLARGUMENT;
  std::lock_guard lock(EngineLock());
  return EngineVerifySized(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), nullptr,
                           nullptr);
}

int CaptureProcessor::Generalize(const std::array<std::vector<uint8_t>, 3>& captures,
                                 std::vector<uint8_t>& result) const {
  result.clear();
  const unsigned char* templates[3];
  int lengths[3];
  for (int i = 0; i < 3; ++i) {
    if (captures[i].empty()) return ENGINE_E_NULLARGUMENT;
    templates[i] = captures[i].data();
    lengths[i] = static_cast<int>(captures[i].size());
  }
  std::vector<uint8_t> out(ENGINE_TEMPLATE_CAPACITY, 0);
  int size = 0;
  int rc;
  {
    std::lock_guard lock(EngineLock());
    rc = EngineGeneralizeSized(3, templates, lengths, out.data(), &size, nullptr);
  }
  if (rc < 0) return rc;
  // result was cleared on entry, so it stays empty on every error path.
  if (size <= 0 || size >= kMaxCaptureTemplate) return ENGINE_E_OUTOFRANGE;
  result.assign(out.begin(), out.begin() + size);
  return rc;
}

EnrolmentCaptures::Step EnrolmentCaptures::Add(const CaptureProcessor& processor, const CaptureVerdict& verdict) {
  if (!verdict.Good()) return Step::Rejected;
  // A fourth good capture after Done clears the old set and becomes the first of a new one.
  if (count_ >= 3) Restart();  // a finished enrolment starts over
  captures_[count_++] = verdict.templateBytes;
  // With `single` the first good capture is the result; one that comes
  // before the dialog has closed counts on as a capture of three.
  if (single_ && count_ == 1) {
    result_ = captures_[0];
    reference_ = 0;
    return Step::Done;
  }
  if (count_ < 3) return Step::NeedMore;
  const int rc = processor.Generalize(captures_, result_);
  if (rc < 0) {
    Restart();
    return Step::Inconsistent;
  }
  // A non-negative result from Generalize is the index of the reference capture.
  reference_ = rc;
  return Step::Done;
}

void EnrolmentCaptures::Restart() {
  count_ = 0;
  reference_ = -1;
  for (auto& c : captures_) c.clear();
  result_.clear();
}

}  // namespace palvex
