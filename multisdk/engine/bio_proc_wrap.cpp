/*
 * Wraps the matching engine's enrolment, verification, quality and extraction calls behind a small
 * state machine: each call returns a state code, and an error code goes out through an optional
 * pointer. Enrolment runs OpenEnroll, then DoEnroll while it returns kStateMore, then CloseEnroll
 * once it has returned kStateDone. Verify, CheckQuality and ExtractSPK each start with
 * ResetMatching and then call Extract, which checks the image with Describe, fills params_ and
 * calls the engine. The state, error, parameters, work area and heater fields are members shared
 * by every call, so calls on one object affect one another.
 */
#include "bio_proc_wrap.h"

#include <cstring>
#include <new>

namespace hollis {
namespace {

// Operation code placed in the engine parameters both for the extraction and for the matching step
// of Verify and CheckQuality.
constexpr int kVerifyOperation = 6;
// Operation code ExtractSPK passes to Extract.
constexpr int kExtractOperation = 5;
// Written to fields 1 and 9 of the enrolment parameters.
constexpr int kSampleLimit = 4;
// Largest width or height that Describe passes to the engine.
constexpr int kMaxSide = 512;
// Size of the pixel buffer MakeImageOnlyRecord allocates: 500 x 500, the larger of its two image
// sizes.
constexpr int kImageOnlyPixels = 250000;
// Bytes in front of the feature package in ExtractSPK's output: a tag byte, three zero bytes, a
// 4-byte offset and a 4-byte length.
constexpr int kSpkHeader = 12;

}  // namespace

// Maps the image's type code to the engine's sensor class; any unlisted code gives 0, which
// Describe refuses.
int EngineSensorClass(int typeCode) {
  switch (typeCode) {
    case 1000:
    case 1001: return 1;
    case 1002: return 2;
    case 1003:
    case 1008:
    case 1009: return 9;
    case 1004: return 5;
    case 1005: return 3;
    case 1006: return 10;
    case 1007: return 11;
    default: return 0;
  }
}

// Scratch area allocated once and passed to every enrolment and matching call; Describe also
// bounds width x height by its size.
CBioProcWrap::CBioProcWrap() : work_(kEngineWorkAreaBytes) {}

// Returns false for a missing image or pixels, an unknown type code, or sides outside 1..512 or
// too large for the work area. Sensor slots 0..5 take info[0..5] and slot 8 takes info[6], so
// slots 6 and 7 stay zero.
bool CBioProcWrap::Describe(const BioImage* image, ImageDescriptor& engineImage, SensorDescriptor& sensor) const {
  if (!image || !image->pixels) return false;
  const int sensorClass = EngineSensorClass(image->typeCode);
  if (sensorClass == 0) return false;
  // The work area bounds the image; the engine takes sides up to 512.
  const int w = image->width, h = image->height;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kEngineWorkAreaBytes) return false;
  // sampleTag_ is the sample count given to OpenEnroll, passed to every image descriptor
  // unchanged.
  engineImage = ImageDescriptor::Make(w, h, image->dpi, sampleTag_);
  sensor = SensorDescriptor{};
  sensor.sensorClass = sensorClass;
  sensor.count = kSensorValues;
  for (int i = 0; i < 6; ++i) sensor.values[i] = image->info[i];
  sensor.values[8] = image->info[6];
  return true;
}

// Rebuilds the enrolment parameters from scratch on each call, taking kind_ from OpenEnroll and
// the requested dpi and size from the image; fields that are not set stay zero.
void CBioProcWrap::FillEnrolParams(const BioImage& image) {
  params_ = EngineParams{};
  int32_t* f = params_.f;
  f[0] = kEnrollOperation;
  f[1] = kSampleLimit;
  f[2] = kind_;
  f[3] = kTemplateCapacity;
  f[4] = image.requestedDpi;
  f[5] = image.requestedWidth;
  f[6] = image.requestedHeight;
  f[9] = kSampleLimit;
  f[10] = 0;
  f[11] = 2;
  f[12] = 1;
}

// Accepts 1..10 samples and kinds 1..3. Valid input clears the session, progress, heater fields
// and template, then asks the engine to begin; on failure state and error come from the engine's
// code.
int CBioProcWrap::OpenEnroll(BioImage* image, int sampleCount, int kind, int32_t* error) {
  // Reports the code but leaves state_ and error_ untouched, so a bad call does not end an
  // enrolment that is already under way.
  auto refuse = [&](int code) {
    if (error) *error = code;
    return int(kStateFailed);
  };
  if (sampleCount < 1 || sampleCount > 10) return refuse(kErrSampleCount);
  if (kind < 1 || kind > 3) return refuse(kErrKind);
  if (!image) return refuse(kErrImage);
  session_ = EnrollSession{};
  progress_ = 0;
  state_ = hint_ = error_ = accepted_ = steps_ = 0;
  heaterCount_ = heaterScore1_ = heaterScore2_ = heaterFlag_ = 0;
  std::memset(template_, 0, sizeof template_);
  kind_ = kind;
  sampleTag_ = sampleCount;
  FillEnrolParams(*image);
  if (EnrollBegin(&session_, &params_) < 0) {
    error_ = params_.f[field::kCode];
    state_ = kStateFailed;
  } else {
    error_ = 0;
    state_ = kStateOpen;
  }
  if (error) *error = error_;
  return state_;
}

// Accepted only while an enrolment is open or wants more samples. Each call packs the image into a
// buffer of width x height plus the package extra and adds it to the session. It copies the
// engine's output into template_ whatever the outcome, then turns the engine's count and code into
// progress and a hint.
int CBioProcWrap::DoEnroll(BioImage* image, float* progress, int32_t* hint, int32_t* error) {
  if (state_ != kStateOpen && state_ != kStateMore) return Refuse(kStateFailed, kErrNotAllowed, error);
  const float previousProgress = progress_;
  const int previousAccepted = accepted_;
  params_ = EngineParams{};
  error_ = 0;
  ImageDescriptor engineImage;
  SensorDescriptor sensor;
  if (!Describe(image, engineImage, sensor)) return Refuse(kStateFailed, kErrImage, error);
  std::vector<uint8_t> package;
  try {
    package.assign(size_t(image->width) * image->height + kImagePackageExtra, 0);
  } catch (const std::bad_alloc&) {
    return Refuse(kStateFailed, kErrImage, error);
  }
  PackageHolder holder{kImagePackage, package.data(), int32_t(package.size())};
  if (PackImageInput(&holder, &engineImage, image->pixels, &sensor) < 0) return Refuse(kStateFailed, kErrImage, error);
  FillEnrolParams(*image);
  const int result = EnrollAddSample(&holder, &session_, output_, work_.data(), &params_);
  std::memcpy(template_, output_, kStoredTemplateBytes);
  const int code = params_.f[field::kCode];
  // A result of -1 from the engine ends the enrolment with hint 2 and the engine's code.
  if (result == -1) {
    accepted_ = 0;
    error_ = code;
    hint_ = 2;
    state_ = kStateFailed;
  } else {
    accepted_ = params_.f[field::kCount];
    error_ = code;
    // A newly accepted sample sets progress to 25 per accepted sample, so 3 accepted gives 75.
    if (accepted_ > previousAccepted) {
      progress_ = 25.0f * accepted_;
      ++steps_;
      hint_ = 0;
    } else if (code == 21 || code == 22 || code == 23) {
      hint_ = 0;
      progress_ += steps_ < 2 ? 25.0f : steps_ < 4 ? 12.5f : 6.25f;
      ++steps_;
    } else {
      hint_ = 2;
    }
    // While more samples are needed progress is held below 100 (4 accepted gives 100, reported as
    // 95); on completion it is capped at 100.
    if (result == 1) {
      if (progress_ >= 100) progress_ = 95;
      state_ = kStateMore;
    } else if (result == 0) {
      if (progress_ > 100) progress_ = 100;
      state_ = kStateDone;
    } else {
      if (progress_ >= 100) progress_ = 95;
      state_ = kStateNoTemplate;
    }
    // For type 1001 the heater scores of the first two samples that ask for more are compared: the
    // preference is 1 after the first, and after the second it stays 1 only if the score rose.
    if (result == 1) {
      if (image->typeCode == 1001) {
        if (heaterCount_ == 0) {
          heaterScore1_ = params_.f[field::kHeater];
          heaterFlag_ = 1;
        } else if (heaterCount_ == 1) {
          heaterScore2_ = params_.f[field::kHeater];
          heaterFlag_ = heaterScore1_ < heaterScore2_ ? 1 : 0;
        }
        image->heaterPreference = heaterFlag_ ? 1 : 0;
      }
      ++heaterCount_;
    }
  }
  // Reported progress never falls: a drop from 50 to 25, for example when an accepted sample
  // follows two code-driven steps, becomes 55.
  if (progress_ < previousProgress) progress_ = previousProgress + 5;
  if (progress) *progress = progress_;
  if (hint) *hint = hint_;
  if (error) *error = error_;
  return state_;
}

// Succeeds only after DoEnroll has returned kStateDone, and any other state becomes kStateFailed
// with kErrNotAllowed. The pointer refers to template_ inside this object, which the next
// OpenEnroll clears.
int CBioProcWrap::CloseEnroll(const uint8_t** templateOut) {
  if (state_ != kStateDone) {
    error_ = kErrNotAllowed;
    state_ = kStateFailed;
    return state_;
  }
  if (templateOut) *templateOut = template_;
  return kStateDone;
}

// Clears the gallery, the result arrays and the parameters before each matching call, restarts the
// heater count, sets kind_ to 1 and the state to open.
void CBioProcWrap::ResetMatching() {
  gallery_ = GalleryDescriptor{};
  std::memset(lengths_, 0, sizeof lengths_);
  std::memset(decisions_, 0, sizeof decisions_);
  std::memset(scores_, 0, sizeof scores_);
  std::memset(impressions_, 0, sizeof impressions_);
  params_ = EngineParams{};
  heaterCount_ = heaterScore1_ = heaterScore2_ = heaterFlag_ = 0;
  kind_ = 1;
  state_ = kStateOpen;
  error_ = 0;
}

// Takes kinds 1..3 and at most kMaxVerifyTemplates templates, each kStoredTemplateBytes long and
// laid end to end in templates.
int CBioProcWrap::Verify(BioImage* image, const uint8_t* templates, int count, int kind, int32_t* bestScore,
                         int32_t* bestIndex, int32_t* error) {
  ResetMatching();
  if (kind < 1 || kind > 3) return Refuse(kStateFailed, kErrKind, error);
  // The length table and the result arrays hold kMaxVerifyTemplates entries;
  // a gallery without templates is the matcher's to refuse, with its own code.
  if (count > kMaxVerifyTemplates) return Refuse(kStateFailed, kErrSampleCount, error);
  for (int i = 0; i < count; ++i) lengths_[i] = kStoredTemplateBytes;
  gallery_ = GalleryDescriptor{count > 0 ? count * kStoredTemplateBytes : 0, count, lengths_, templates};
  if (error) *error = 0;
  error_ = 0;
  kind_ = kind;
  PackageHolder holder;
  // A result of 0 means the image was refused before the engine ran; a negative result means the
  // engine failed and left its code in the parameters.
  const int extracted = Extract(image, kVerifyOperation, &holder);
  if (extracted == 0) return Refuse(kStateFailed, kErrImage, error);
  // ResetMatching has just zeroed the heater count, so for type 1001 every call records the score
  // and sets the preference to 1.
  HeaterCheckStep(image);
  int32_t* f = params_.f;
  if (extracted < 0) {
    return EngineFailure(kStateFailed, error);
  }
  // Extraction code 2 ends the call with kStateNoTemplate and no error, before any matching.
  if (f[field::kCode] == 2) {
    state_ = kStateNoTemplate;
    error_ = 0;
    return state_;
  }
  // params_ is reset in place, so f still points at its fields.
  params_ = EngineParams{};
  f[0] = kind_;
  f[2] = kVerifyOperation;
  if (bestScore) *bestScore = 0;
  if (bestIndex) *bestIndex = 0;
  MatchResults results{kMaxGallery, decisions_, scores_, impressions_};
  const int matched = MatchGallery(&holder, &gallery_, &results, work_.data(), &params_);
  if (matched < 0) {
    return EngineFailure(kStateFailed, error);
  }
  // A match result of 1 or 3 gives kStateMore, 0 gives kStateDone, and any other non-negative
  // result gives kStateNoTemplate.
  state_ = matched == 1 || matched == 3 ? kStateMore : matched == 0 ? kStateDone : kStateNoTemplate;
  int best = 0, index = 0;
  // The first highest score wins ties; with every score at 0 both outputs stay 0.
  for (int t = 0; t < results.capacity; ++t)
    if (scores_[t] > best) {
      best = scores_[t];
      index = t;
    }
  if (bestScore) *bestScore = best;
  if (bestIndex) *bestIndex = index;
  return state_;
}

// Runs extraction only: code 2 gives kStateMore and anything else kStateOpen. An engine failure
// returns kStateDone with the engine's code, and a refused image returns kStateFailed.
int CBioProcWrap::CheckQuality(BioImage* image, int32_t* error) {
  ResetMatching();
  PackageHolder holder;
  const int extracted = Extract(image, kVerifyOperation, &holder);
  if (extracted == 0) return Refuse(kStateFailed, kErrImage, error);
  HeaterCheckStep(image);
  int32_t* f = params_.f;
  if (extracted < 0) {
    return EngineFailure(kStateDone, error);
  }
  state_ = f[field::kCode] == 2 ? kStateMore : kStateOpen;
  error_ = 0;
  return state_;
}

// Writes the package into the caller's buffer after a 12-byte header whose offset and length are
// copied in native byte order. On success *length becomes payload plus 12: 1000 bytes of room
// leave 988 for the engine, and a 400-byte payload reports 412.
int CBioProcWrap::ExtractSPK(BioImage* image, uint8_t* output, int32_t* length, int32_t* error) {
  // A buffer without room for the package fails and changes nothing.
  if (!output || !length || *length < kSpkMinimumBytes) return kStateDone;
  output[0] = kFeaturePackage;
  output[1] = output[2] = output[3] = 0;
  const uint32_t offset = kSpkHeader;
  std::memcpy(output + 4, &offset, 4);
  std::memset(output + 8, 0, 4);
  ResetMatching();
  // The success path returns its state without storing it, so the object stays in kStateNone
  // unless a refusal sets a state.
  state_ = kStateNone;
  PackageHolder holder{kFeaturePackage, output + kSpkHeader, *length - kSpkHeader};
  const int extracted = Extract(image, kExtractOperation, &holder);
  if (extracted == 0) return Refuse(kStateFailed, kErrImage, error);
  int32_t* f = params_.f;
  if (extracted < 0) {
    return EngineFailure(kStateDone, error);
  }
  // The payload length goes into bytes 8..11 only here, so a failed extraction leaves them zero.
  std::memcpy(output + 8, &holder.length, 4);
  *length = holder.length + kSpkHeader;
  error_ = 0;
  return f[field::kCode] == 2 ? kStateMore : kStateOpen;
}

// Returns 0 when Describe refuses the image or the buffer cannot be allocated, and otherwise the
// engine's result. When the holder brings no buffer, package_ is sized to width x height plus the
// package extra and kept as a member, so it outlives this call for the matching step.
int CBioProcWrap::Extract(BioImage* image, int operation, PackageHolder* holder) {
  ImageDescriptor engineImage;
  SensorDescriptor sensor;
  if (!Describe(image, engineImage, sensor)) {
    error_ = kErrImage;
    state_ = kStateFailed;
    return 0;
  }
  int32_t* f = params_.f;
  f[0] = operation;
  f[1] = kind_;
  f[2] = image->requestedDpi;
  f[3] = image->requestedWidth;
  f[4] = image->requestedHeight;
  f[7] = 2;
  if (!holder->bytes) {
    try {
      package_.assign(size_t(image->width) * image->height + kImagePackageExtra, 0);
    } catch (const std::bad_alloc&) {
      error_ = kErrImage;
      state_ = kStateFailed;
      return 0;
    }
    *holder = PackageHolder{kFeaturePackage, package_.data(), int32_t(package_.size())};
  }
  return ExtractFeatures(&engineImage, image->pixels, &sensor, &params_, holder);
}

// Refuses with the code the engine left in its parameters.
int CBioProcWrap::EngineFailure(int state, int32_t* error) { return Refuse(state, params_.f[field::kCode], error); }

// Records the code in error_ and in the optional out pointer, sets the state and returns it.
int CBioProcWrap::Refuse(int state, int code, int32_t* error) {
  error_ = code;
  if (error) *error = error_;
  state_ = state;
  return state_;
}

// Type 1001 only: the first call after a reset records the heater score and sets the preference to
// 1; later calls only count.
void CBioProcWrap::HeaterCheckStep(BioImage* image) {
  if (image->typeCode != 1001) return;
  if (heaterCount_ == 0) {
    heaterScore1_ = params_.f[field::kHeater];
    heaterFlag_ = 1;
    image->heaterPreference = 1;
  }
  ++heaterCount_;
}

// Builds a blank record at 500 dpi: 280 x 400 for type 1007 and 500 x 500 otherwise. The
// 250000-byte buffer fits either size, but only width x height bytes are zeroed (112000 for 1007).
// Returns null if either allocation fails; release the record with FreeImageRecord.
BioImage* CBioProcWrap::MakeImageOnlyRecord(int typeCode) {
  BioImage* image = new (std::nothrow) BioImage{};
  if (!image) return nullptr;
  const uint16_t w = typeCode == 1007 ? 280 : 500, h = typeCode == 1007 ? 400 : 500;
  image->width = image->requestedWidth = w;
  image->height = image->requestedHeight = h;
  image->dpi = image->requestedDpi = 500;
  image->pixels = new (std::nothrow) uint8_t[kImageOnlyPixels];
  if (!image->pixels) {
    delete image;
    return nullptr;
  }
  std::memset(image->pixels, 0, size_t(w) * h);
  image->typeCode = typeCode;
  return image;
}

// Frees the pixels with delete[] and then the record; null is ignored.
void CBioProcWrap::FreeImageRecord(BioImage* image) {
  if (!image) return;
  delete[] image->pixels;
  delete image;
}

}  // namespace hollis
