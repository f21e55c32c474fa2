// The processing facade: the one object through which the SDK's exports reach
// the engine. It keeps one enrolment in progress, turns a caller's image into
// the engine's descriptors, calls the drivers with fixed parameter sets and
// turns their results into a state, an error code, a progress and best-match
// outputs. One caller thread at a time; the engine's calls must not overlap
// within a process (the exports hold the engine lock around them).
#pragma once

#include <cstdint>
#include <vector>

#include "bio_image.h"
#include "drivers.h"
#include "stored_template.h"

namespace hollis {

// State codes of the operations.
enum ProcState : int32_t {
  kStateNone = 0,
  kStateOpen = 1,     // enrolment open / image good / (verification start)
  kStateMore = 2,     // more samples needed / image poor / matched
  kStateDone = 3,     // template ready / quality check failed / no match
  kStateNoTemplate = 4,
  kStateFailed = 5,
};

inline constexpr int kErrNotAllowed = -10000;
inline constexpr int kErrSampleCount = -10001;
inline constexpr int kErrKind = -10004;
inline constexpr int kErrImage = -37;
inline constexpr int kSpkMinimumBytes = 8192;
inline constexpr int kMaxVerifyTemplates = kMaxGallery;

// Engine sensor class of a sensor type code, or 0 for a code the engine refuses.
int EngineSensorClass(int typeCode);

class CBioProcWrap {
 public:
  CBioProcWrap();
  virtual ~CBioProcWrap() = default;

  int OpenEnroll(BioImage* image, int sampleCount, int kind, int32_t* error);
  int DoEnroll(BioImage* image, float* progress, int32_t* hint, int32_t* error);
  int CloseEnroll(const uint8_t** templateOut);
  // `templates`: `count` consecutive kStoredTemplateBytes buffers. More than
  // kMaxVerifyTemplates are refused (kErrSampleCount); none is the matcher's
  // failure (its code, -16).
  int Verify(BioImage* image, const uint8_t* templates, int count, int kind, int32_t* bestScore, int32_t* bestIndex,
             int32_t* error);
  int CheckQuality(BioImage* image, int32_t* error);
  // Writes a 12-byte header {u8 kind, three 0, u32 offset 12, i32 package length}
  // and the feature package; `length` in: the buffer's size, out: bytes written.
  // A buffer below kSpkMinimumBytes gives 3 and nothing is written, not even
  // `length` or `error`.
  int ExtractSPK(BioImage* image, uint8_t* output, int32_t* length, int32_t* error);

  int State() const { return state_; }
  int Error() const { return error_; }

  // An image record for sessions without a sensor: 280 x 400 for type 1007,
  // else 500 x 500, at 500 dpi, with a 250,000-byte pixel buffer; null on failure.
  static BioImage* MakeImageOnlyRecord(int typeCode);
  static void FreeImageRecord(BioImage* image);

 private:
  bool Describe(const BioImage* image, ImageDescriptor& engineImage, SensorDescriptor& sensor) const;
  void FillEnrolParams(const BioImage& image);
  void ResetMatching();
  // Describes the image and extracts its features for `operation` into
  // `holder` (into the object's own package when the holder has no buffer):
  // 1 extracted (the engine's verdict in field 32), -1 the extraction failed,
  // 0 the image was refused (error -37, state 5).
  int Extract(BioImage* image, int operation, PackageHolder* holder);
  void HeaterCheckStep(BioImage* image);
  // The engine's code (field 32) as the error, also to the caller; the state given.
  int EngineFailure(int state, int32_t* error);
  // `code` as the error, also to the caller; the state given.
  int Refuse(int state, int code, int32_t* error);

  std::vector<uint8_t> work_;  // the engine's work area
  std::vector<uint8_t> package_;  // the feature package of the current image
  EnrollSession session_{};
  EngineParams params_{};
  int32_t state_ = 0, hint_ = 0, error_ = 0, sampleTag_ = 0, accepted_ = 0;
  float progress_ = 0;
  int32_t steps_ = 0, kind_ = 2, heaterCount_ = 0, heaterScore1_ = 0, heaterScore2_ = 0;
  alignas(8) uint8_t template_[kStoredTemplateBytes + 16] = {};
  alignas(8) uint8_t output_[kStoredTemplateBytes] = {};
  GalleryDescriptor gallery_;
  int32_t lengths_[kMaxGallery] = {};
  uint8_t decisions_[kMaxGallery] = {};
  int32_t scores_[kMaxGallery] = {};
  int32_t impressions_[kMaxGallery] = {};
  int32_t heaterFlag_ = 0;
};

}  // namespace hollis
