// The engine's drivers: image and feature packages, the quality criteria,
// enrolment sessions of up to four samples with the selection of samples that
// agree, the template build and gallery matching. Every call passes the
// engine parameter block, which carries its parameters in and its results out
// (field 32 the engine code, 33 a count or length, 34 the heater score, 35 on
// a list of sample indexes).
//
// Records here that hold pointers use the native 64-bit layout; they never
// leave the process.
#pragma once

#include <cstdint>

#include "matcher.h"
#include "pipeline.h"

namespace hollis {

inline constexpr int kEngineWorkAreaBytes = 400000;
inline constexpr int kSensorValues = 128;
inline constexpr int kImagePackageExtra = 552;  // bytes beyond width x height
inline constexpr int kFeaturePackageBytes = 1614;
inline constexpr int kTemplateCapacity = 8192;
inline constexpr int kMaxSamples = 4;
inline constexpr int kMaxGallery = 10;
inline constexpr int kSampleMinutiaeBytes = 2048;

namespace field {
inline constexpr int kCode = 32;
inline constexpr int kCount = 33;
inline constexpr int kHeater = 34;
inline constexpr int kSampleList = 35;
}  // namespace field

struct EngineParams {
  int32_t f[64] = {};
};

// {engine sensor class, value count, values}; the values are carried along unread.
struct SensorDescriptor {
  int32_t sensorClass = 0;
  int32_t count = 0;
  int32_t values[kSensorValues] = {};
};

// The engine image descriptor: u16 width, height, resolution (host order),
// a zero byte, the sample tag's low byte, 24 more bytes.
struct ImageDescriptor {
  uint8_t bytes[32] = {};
  int Width() const { return bytes[0] | bytes[1] << 8; }
  int Height() const { return bytes[2] | bytes[3] << 8; }
  int Resolution() const { return bytes[4] | bytes[5] << 8; }
  int Tag() const { return bytes[7]; }
  static ImageDescriptor Make(int width, int height, int resolution, int tag);
};

enum PackageKind : uint8_t { kImagePackage = 1, kFeaturePackage = 2 };
// `length`: the buffer's capacity when it is written, the package length after.
struct PackageHolder {
  uint8_t kind = 0;
  uint8_t* bytes = nullptr;
  int32_t length = 0;
};

struct EnrollSample {
  uint8_t histogram[16];
  alignas(8) uint8_t minutiae[kSampleMinutiaeBytes];
  int32_t blocks[3];
  SensorDescriptor sensor;
  ImageDescriptor image;
  int32_t rating;
  int32_t quality;
  int32_t status;  // 1 new, 2 good, -1 rejected, 3 used in the template
  int32_t selected;
  int32_t contrast;
};

struct EnrollSession {
  EnrollSample samples[kMaxSamples];
  int32_t mode, kind, sampleLimit, taken, required, minimum, ceiling, capacity;
  int32_t resolution, width, height, outputFormat;
  int32_t firstClass, firstTag, accepted;
};

struct GalleryDescriptor {
  int32_t totalBytes = 0;
  int32_t count = 0;
  const int32_t* lengths = nullptr;
  const uint8_t* templates = nullptr;
};

struct MatchResults {
  int32_t capacity = 0;  // in: slots; out: templates processed
  uint8_t* decisions = nullptr;
  int32_t* scores = nullptr;
  int32_t* impressions = nullptr;
};

struct QualityCriteria {
  int32_t good, minimum, minimumGood, r0, unused0, r1, r2, r3, pAny, pLink, pMember, unused1, match, unused2;
};

// The operation code of enrolment (extraction and verification have their own).
inline constexpr int kEnrollOperation = 2;

// The criteria row for (operation, kind) and the sensor class, or null.
const QualityCriteria* GetCriteria(int operation, int kind, int sensorClass);
// Enrolment rating: 1 best .. 4, 0 unusable, -1 failure; `quality` gets the quality value.
int RateSample(const uint8_t histogram[16], const int32_t blocks[3], const QualityCriteria& c, int sensorClass,
               int* quality);
// The scores of a probe against each impression of one template, fused into one.
int FuseScores(const int* scores, int count);
// Probe against the impressions of one template (each a minutiae buffer).
int FuseImpressionScores(const uint8_t* probe, const uint8_t* const* impressions, int count);
// Grey-level spread of the image's centre, in percent.
int CentreContrast(const uint8_t* pixels, int width, int height);

int PackImageInput(PackageHolder* holder, const ImageDescriptor* image, const uint8_t* pixels,
                   const SensorDescriptor* sensor);
int UnpackImageInput(const PackageHolder* holder, ImageDescriptor* image, uint8_t* pixels, int pixelCapacity,
                     SensorDescriptor* sensor);
int UnpackFeatures(const PackageHolder* holder, ImageDescriptor* image, uint8_t* minutiae, uint8_t histogram[16],
                   int32_t blocks[3], SensorDescriptor* sensor);

int EnrollBegin(EnrollSession* session, EngineParams* params);
int EnrollAddSample(const PackageHolder* holder, EnrollSession* session, uint8_t* templateOut, uint8_t* workArea,
                    EngineParams* params);
int BuildTemplate(EnrollSession* session, EngineParams* params, uint8_t* out);
int ExtractFeatures(const ImageDescriptor* image, const uint8_t* pixels, const SensorDescriptor* sensor,
                    EngineParams* params, PackageHolder* holder);
int MatchGallery(const PackageHolder* probe, const GalleryDescriptor* gallery, MatchResults* results,
                 uint8_t* workArea, EngineParams* params);

}  // namespace hollis
