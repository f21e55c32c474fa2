/*
 * Drives the engine calls, each reading its inputs from and reporting into the parameter block:
 * image and feature packages are packed and unpacked at fixed byte offsets, samples are rated
 * against a criteria row picked by operation, kind and sensor class, and matcher scores are fused
 * across impressions. Enrolment keeps its state in an EnrollSession. EnrollBegin resets and
 * configures it, then each EnrollAddSample runs the pipeline on one image and calls BuildTemplate.
 * BuildTemplate either asks for another sample or picks the samples that agree and packs them into
 * a stored template. MatchGallery unpacks a feature package and scores it against each
 * concatenated stored template.
 */
#include "drivers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "big_endian.h"
#include "stored_template.h"

namespace hollis {
namespace {

// Angle tolerance passed to every MatchMinutiae call here, in pairwise enrolment checks and in
// gallery matching alike.
constexpr int kAngleTolerance = 45;
// Each impression's score is capped at this before fusion, so one outlying impression cannot raise
// the fused result without bound.
constexpr int kMaxImpressionScore = 3000;

// Classes accepted anywhere in the engine: 1 to 11 and 101 to 103; anything else is refused before
// criteria lookup.
bool KnownClass(int c) { return (c >= 1 && c <= 11) || (c >= 101 && c <= 103); }
// Group A picks the stricter verification rows, the A enrolment rows and the rating scale without
// the 0 and 4 grades in RateSample.
bool GroupA(int c) { return c == 1 || c == 10 || c == 101; }

// Criteria rows: enrolment by kind then verification by kind, group A then B.
constexpr QualityCriteria kEnrolA[3] = {{6, 10, 5, 20, 0, 30, 50, 70, 850, 950, 1200, 0, 1200, 0},
                                        {6, 14, 8, 25, 0, 35, 55, 75, 900, 1000, 1400, 0, 1450, 0},
                                        {6, 18, 10, 30, 0, 40, 60, 80, 900, 1000, 1600, 0, 1600, 0}};
// Same as kEnrolA except pAny and pLink, which are 100 higher in every row.
constexpr QualityCriteria kEnrolA10[3] = {{6, 10, 5, 20, 0, 30, 50, 70, 950, 1050, 1200, 0, 1200, 0},
                                          {6, 14, 8, 25, 0, 35, 55, 75, 1000, 1100, 1400, 0, 1450, 0},
                                          {6, 18, 10, 30, 0, 40, 60, 80, 1000, 1100, 1600, 0, 1600, 0}};
constexpr QualityCriteria kEnrolB[3] = {{6, 10, 5, 25, 0, 30, 50, 60, 850, 900, 1200, 0, 1330, 0},
                                        {6, 14, 8, 30, 0, 35, 55, 65, 900, 1000, 1400, 0, 1470, 0},
                                        {6, 20, 12, 35, 0, 40, 60, 70, 900, 1000, 1600, 0, 1600, 0}};
// Verification rows set only the histogram gate (good, minimum, minimumGood) and the match
// threshold; the rating and agreement fields stay 0.
constexpr QualityCriteria kVerifyA[3] = {{6, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1200, 0},
                                         {6, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1450, 0},
                                         {6, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1600, 0}};
constexpr QualityCriteria kVerifyB[3] = {{6, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1300, 0},
                                         {6, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1470, 0},
                                         {6, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1620, 0}};

// Fusion weights V[i], i = 0..1000, falling smoothly through these rows; V[0] is 0.
double FusionWeight(int i) {
  // Piecewise-linear table: between two knots the weight is interpolated, e.g. V(250) = 0.417537 +
  // (0.378456 − 0.417537) × 50 / 100 ≈ 0.3980.
  static constexpr int kAt[] = {1, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  static constexpr double kValue[] = {0.499573, 0.458063, 0.417537, 0.378456, 0.340936, 0.305133,
                                      0.271217, 0.239349, 0.209665, 0.182268, 0.157219};
  if (i <= 0) return 0;
  // Indexes at or past the last knot all get its value.
  if (i >= 1000) return kValue[10];
  for (int k = 0; k < 10; ++k)
    if (i <= kAt[k + 1]) return kValue[k] + (kValue[k + 1] - kValue[k]) * (i - kAt[k]) / (kAt[k + 1] - kAt[k]);
  return kValue[10];
}

// Class 101 takes mode 1 only outside enrolment; in enrolment it falls through to mode 0 below.
// Class 11 alone gets mode 5, and -1 marks a class the pipeline cannot run.
int PipelineMode(int sensorClass, bool enrolment) {
  if (sensorClass == 1 || (sensorClass == 101 && !enrolment)) return 1;
  if (sensorClass == 11) return 5;
  if ((sensorClass >= 2 && sensorClass <= 10) || (sensorClass >= 101 && sensorClass <= 103)) return 0;
  return -1;
}

// The pipeline on one image with the working geometry of the parameters.
int RunOn(const ImageDescriptor& image, const uint8_t* pixels, int mode, int resolution, int width, int height,
          uint8_t* minutiae, uint8_t histogram[16], int32_t blocks[3]) {
  // RunPipeline gets a copy of the descriptor bytes, so nothing it does to them reaches the
  // caller's descriptor.
  ImageDescriptor working = image;
  PipelineParams p;
  p.mode = mode;
  p.workingResolution = resolution;
  p.workingWidth = width;
  p.workingHeight = height;
  BlockCounts counts;
  // The return value is RunPipeline's own, negative on failure; blocks[] gets total, foreground
  // and good block counts in that order, the layout RateSample and WriteFeatures read.
  const int n = RunPipeline(working.bytes, pixels, minutiae, histogram, counts, p);
  blocks[0] = counts.total;
  blocks[1] = counts.foreground;
  blocks[2] = counts.good;
  return n;
}

// Value-initialises the whole session, so every count, flag and sample status returns to 0.
void ClearSession(EnrollSession* s) { *s = EnrollSession{}; }

// The largest group of samples that agree with each other; members marked.
int SelectConsistent(const EnrollSession& s, const std::vector<int>& chosen, int needed, const QualityCriteria& c,
                     std::vector<char>& members) {
  const int n = int(chosen.size());
  // Symmetric n × n score matrix over the chosen samples, read later to test a candidate against
  // each group member.
  std::vector<int> score(n * n, 0);
  int highest = -1, lowest = 1 << 30;
  struct Pair {
    int i, j, score;
  };
  std::vector<Pair> pairs;
  const MatchParams params{0, 0, kAngleTolerance};
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const int v = MatchMinutiae(s.samples[chosen[i]].minutiae, s.samples[chosen[j]].minutiae, params);
      // Any matcher failure aborts the whole selection with -1, which BuildTemplate turns into
      // code -35.
      if (v < 0) return -1;
      score[i * n + j] = score[j * n + i] = v;
      pairs.push_back({i, j, v});
      highest = std::max(highest, v);
      lowest = std::min(lowest, v);
    }
  members.assign(n, 0);
  // Shortcuts: if no pair reaches pAny, nothing agrees and 0 is returned; if every pair does, all
  // samples are members.
  if (highest < c.pAny) return 0;
  if (lowest >= c.pAny) {
    members.assign(n, 1);
    return n;
  }
  // Each qualifying pair (score at least pLink) seeds a group, tried in the order pairs were
  // listed (i ascending, then j). The group grows and the largest one is kept; the search stops
  // once a group reaches `needed`.
  auto run = [&](bool links, int agreement, std::vector<char>& best) {
    int bestSize = 0;
    for (const Pair& start : pairs) {
      if (start.score < c.pLink) continue;
      std::vector<char> group(n, 0);
      group[start.i] = group[start.j] = 1;
      int size = 2;
      if (links) {
        for (bool added = true; added;) {
          added = false;
          for (const Pair& p : pairs)
            if (p.score >= c.pLink && group[p.i] != group[p.j]) {
              group[p.i] = group[p.j] = 1;
              ++size;
              added = true;
            }
        }
      }
      for (bool added = true; added;) {
        added = false;
        for (int k = 0; k < n; ++k) {
          if (group[k]) continue;
          int agreeing = 0;
          for (int m = 0; m < n; ++m)
            if (group[m] && score[k * n + m] >= agreement) ++agreeing;
          // A sample joins only if it scores at least `agreement` against every current member,
          // since `size` counts the members.
          if (agreeing == size) {
            group[k] = 1;
            ++size;
            added = true;
          }
        }
      }
      if (size > bestSize) {
        bestSize = size;
        best = group;
      }
      if (bestSize >= needed) break;
    }
    return bestSize;
  };
  std::vector<char> first, second;
  // First try: chained pLink links plus pMember agreement (pMember is higher than pLink in every
  // enrolment row). If that falls short, a second pass drops the chaining and asks only pLink
  // agreement with all members.
  const int one = run(true, c.pMember, first);
  if (one >= needed) {
    members = first;
    return one;
  }
  const int two = run(false, c.pLink, second);
  // `members` stays all zero when the second pass finds no group.
  if (two > 0) members = second;
  return two;
}

// Heater score for the newest sample, centred on 16 and based on its centre contrast change
// against sample 0. A rise of 6 points or more gives 17 on equal ratings, or 18 if the newest
// rates better (lower, non-zero) or the first was unusable. A drop of 6 or more gives 15 or 14 the
// mirrored way.
int HeaterStep(const EnrollSession& s, int index) {
  constexpr int kBase = 16;
  if (index == 0) return kBase;
  const EnrollSample& a = s.samples[0];
  const EnrollSample& b = s.samples[index];
  const int d = b.contrast - a.contrast;
  const int first = a.rating, latest = b.rating;
  if (d >= 6) {
    if (first == latest) return kBase + 1;
    if ((latest != 0 && latest < first) || first == 0) return kBase + 2;
    return kBase;
  }
  if (d <= -6) {
    if (first == latest) return kBase - 1;
    if (latest == 0 || (first != 0 && first <= latest)) return kBase - 2;
    return kBase;
  }
  return kBase;
}

}  // namespace

ImageDescriptor ImageDescriptor::Make(int width, int height, int resolution, int tag) {
  ImageDescriptor d;
  // The three values go in host byte order through memcpy, matching the accessor layout; byte 6
  // stays 0 and byte 7 keeps the tag's low byte.
  const uint16_t g[3] = {uint16_t(width), uint16_t(height), uint16_t(resolution)};
  std::memcpy(d.bytes, g, sizeof g);
  d.bytes[7] = uint8_t(tag);
  return d;
}

const QualityCriteria* GetCriteria(int operation, int kind, int sensorClass) {
  if (kind < 1 || kind > 3 || !KnownClass(sensorClass)) return nullptr;
  const bool a = GroupA(sensorClass);
  if (operation == kEnrollOperation) {
    // Class 10 has its own enrolment rows; other group A classes share kEnrolA.
    if (sensorClass == 10) return &kEnrolA10[kind - 1];
    return a ? &kEnrolA[kind - 1] : &kEnrolB[kind - 1];
  }
  // Operations 5 and 6 read verification rows; any other operation, kind outside 1..3 or unknown
  // class gives null.
  if (operation == 5 || operation == 6) return a ? &kVerifyA[kind - 1] : &kVerifyB[kind - 1];
  return nullptr;
}

int RateSample(const uint8_t histogram[16], const int32_t blocks[3], const QualityCriteria& c, int sensorClass,
               int* quality) {
  // Histogram bins 0..c.good count as good minutiae; all 16 bins make the total.
  int good = 0, total = 0;
  for (int k = 0; k < 16; ++k) {
    total += histogram[k];
    if (k <= c.good) good += histogram[k];
  }
  // Too few minutiae or too few good ones rates the sample 0 without computing a quality.
  if (total < c.minimum || good < c.minimumGood) return 0;
  const int A = blocks[0], B = blocks[1], C = blocks[2];
  if (A < 1 || B < 0 || C < 0) return -1;
  const double cb = B == 0 ? 0 : double(C) / B;
  // Example: 100 blocks, 80 foreground, 60 good gives 0.382 × 0.75 + 0.618 × 0.8 ≈ 0.781, square
  // root ≈ 0.884. With 90 % good minutiae that is × 0.9 × 100 → 79.
  const int q = int(std::sqrt(0.382 * cb + 0.618 * (double(B) / A)) * (double(good) / total) * 100);
  if (quality) *quality = q;
  // Group A never grades 0 or 4 here: every sample past the count gate gets 1, 2 or 3 by r3 and
  // r2.
  if (GroupA(sensorClass)) return q >= c.r3 ? 1 : q >= c.r2 ? 2 : 3;
  if (q < c.r0) return 0;
  if (q < c.r1) return 4;
  return q >= c.r3 ? 1 : q >= c.r2 ? 2 : 3;
}

// Fuses by raising the best score with weights for the other scores above half of it. Example
// {600, 400, 200}: half 300, d 300. 400 maps to index 666 and weight ≈ 0.2502, 200 is dropped, so
// the result is 600 + int(600 / 2 × 0.2502) = 675.
int FuseScores(const int* scores, int count) {
  if (!scores || count < 1) return -1;
  int best = 0;
  for (int k = 1; k < count; ++k)
    if (scores[k] > scores[best]) best = k;
  const int top = scores[best];
  if (count == 1) return top;
  const int half = top / 2, d = top - half;
  double sum = 0;
  int counted = 0;
  for (int k = 0; k < count; ++k) {
    if (k == best || d <= 0) continue;
    // A score exactly at half still counts if it comes before the best index, but not after it.
    if (k < best ? scores[k] < half : scores[k] <= half) continue;
    sum += FusionWeight(int(double(top - scores[k]) / d * 1000));
    ++counted;
  }
  // A single score, or no others above half, returns the best score unchanged; -1 means no scores.
  if (counted == 0) return top;
  return top + int(double(top) / (counted + 1) * sum);
}

int FuseImpressionScores(const uint8_t* probe, const uint8_t* const* impressions, int count) {
  if (!probe || !impressions || count < 1) return -1;
  std::vector<int> s(count);
  for (int k = 0; k < count; ++k) {
    const int v = MatchMinutiae(probe, impressions[k], MatchParams{0, 0, kAngleTolerance});
    if (v < 0) return -1;
    // Any negative matcher result fails the whole fusion with -1.
    s[k] = std::min(v, kMaxImpressionScore);
  }
  return FuseScores(s.data(), count);
}

int CentreContrast(const uint8_t* pixels, int width, int height) {
  int hist[256] = {};
  // Samples the middle third of the image, both bounds inclusive and clipped to the image.
  for (int y = height / 3; y <= 2 * height / 3 && y < height; ++y)
    for (int x = width / 3; x <= 2 * width / 3 && x < width; ++x) ++hist[pixels[y * width + x]];
  // An eighth of the sampled area: low is the first grey level from black where the running count
  // reaches this, high the same from white. For example low 40, high 200 gives 160 × 100 / 255 =
  // 62. If the area yields 0, the ends stay at 0 and 255, giving 100.
  const int t = ((width / 3 + 1) * (height / 3 + 1)) / 8;
  int low = 0, high = 255;
  for (int c = 0; low < 255; ++low)
    if ((c += hist[low]) >= t) break;
  for (int c = 0; high > 0; --high)
    if ((c += hist[high]) >= t) break;
  return (high - low) * 100 / 255;
}

int PackImageInput(PackageHolder* holder, const ImageDescriptor* image, const uint8_t* pixels,
                   const SensorDescriptor* sensor) {
  if (!holder || !holder->bytes || !image || !pixels || !sensor) return -55;
  if (!KnownClass(sensor->sensorClass)) return -56;
  if (sensor->count < 0 || sensor->count > kSensorValues) return -65;
  const int w = image->Width(), h = image->Height();
  // Layout: geometry at 0..5, descriptor bytes 6..31, pixels from 32, then class, count and 4
  // bytes per sensor value after them. The 8 bytes of class and count plus the 32 header bytes
  // make the constant 40.
  const int length = w * h + 40 + 4 * sensor->count;
  // holder->length is read as capacity here and overwritten with the package length on success.
  if (holder->length < length) return -55;
  uint8_t* p = holder->bytes;
  Put16(p, w);
  Put16(p + 2, h);
  Put16(p + 4, image->Resolution());
  std::memcpy(p + 6, image->bytes + 6, 26);
  std::memcpy(p + 32, pixels, size_t(w) * h);
  uint8_t* q = p + 32 + size_t(w) * h;
  Put32(q, sensor->sensorClass);
  Put32(q + 4, sensor->count);
  for (int i = 0; i < sensor->count; ++i) Put32(q + 8 + 4 * i, sensor->values[i]);
  holder->kind = kImagePackage;
  holder->length = length;
  return length;
}

int UnpackImageInput(const PackageHolder* holder, ImageDescriptor* image, uint8_t* pixels, int pixelCapacity,
                     SensorDescriptor* sensor) {
  if (!holder || !holder->bytes || !image || !pixels || !sensor) return -57;
  // 40 bytes is the package with no pixels and no sensor values.
  if (holder->kind != kImagePackage || holder->length < 40) return -58;
  const uint8_t* p = holder->bytes;
  const int w = Get16(p), h = Get16(p + 2);
  const long pixelsBytes = long(w) * h;
  if (pixelsBytes > pixelCapacity || 40 + pixelsBytes > holder->length) return -58;
  const uint8_t* q = p + 32 + pixelsBytes;
  const int count = Get32(q + 4);
  if (count < 0 || count > kSensorValues) return -65;
  // The length must match exactly, so trailing or missing bytes reject the package with -58.
  if (40 + pixelsBytes + 4L * count != holder->length) return -58;
  *image = ImageDescriptor::Make(w, h, Get16(p + 4), 0);
  // Restores descriptor bytes 6..31 from the package, which brings back the tag that Make was
  // given as 0.
  std::memcpy(image->bytes + 6, p + 6, 26);
  std::memcpy(pixels, p + 32, size_t(pixelsBytes));
  *sensor = SensorDescriptor{};
  sensor->sensorClass = Get32(q);
  sensor->count = count;
  for (int i = 0; i < count; ++i) sensor->values[i] = Get32(q + 8 + 4 * i);
  return holder->length;
}

namespace {

int WriteFeatures(PackageHolder* holder, const ImageDescriptor& image, const uint8_t* minutiae,
                  const uint8_t histogram[16], const int32_t blocks[3], const SensorDescriptor& sensor) {
  if (!holder || !holder->bytes || holder->length < kFeaturePackageBytes) return -60;
  if (sensor.count < 0 || sensor.count > kSensorValues) return -65;
  uint8_t* p = holder->bytes;
  // Fixed 1614-byte layout with a length marker before each section. The marker is 32 for the
  // descriptor, the minutiae size, 16 for the histogram, 3 for the block counts and 520 for the
  // sensor section (8 header bytes plus 128 values of 4). Unused sensor slots stay zero.
  std::memset(p, 0, kFeaturePackageBytes);
  Put16(p, 32);
  Put16(p + 2, image.Width());
  Put16(p + 4, image.Height());
  Put16(p + 6, image.Resolution());
  std::memcpy(p + 8, image.bytes + 6, 26);
  Put16(p + 34, kMinutiaeBufferBytes);
  std::memcpy(p + 36, minutiae, kMinutiaeBufferBytes);
  Put16(p + 1060, 16);
  std::memcpy(p + 1062, histogram, 16);
  Put16(p + 1078, 3);
  // A zero total block count is replaced by the number of 12-pixel blocks, e.g. 300 × 400 pixels
  // gives 25 × 33 = 825.
  const int total = blocks[0] == 0 ? (image.Height() / 12) * (image.Width() / 12) : blocks[0];
  Put32(p + 1080, total);
  Put32(p + 1084, blocks[1]);
  Put32(p + 1088, blocks[2]);
  Put16(p + 1092, 520);
  Put32(p + 1094, sensor.sensorClass);
  Put32(p + 1098, sensor.count);
  for (int i = 0; i < sensor.count; ++i) Put32(p + 1102 + 4 * i, sensor.values[i]);
  holder->kind = kFeaturePackage;
  holder->length = kFeaturePackageBytes;
  return kFeaturePackageBytes;
}

}  // namespace

int UnpackFeatures(const PackageHolder* holder, ImageDescriptor* image, uint8_t* minutiae, uint8_t histogram[16],
                   int32_t blocks[3], SensorDescriptor* sensor) {
  if (!holder || !holder->bytes || !image || !minutiae || !histogram || !blocks || !sensor) return -60;
  if (holder->kind != kFeaturePackage || holder->length < kFeaturePackageBytes) return -61;
  const uint8_t* p = holder->bytes;
  // Every section marker WriteFeatures writes must be present, otherwise -61.
  if (Get16(p) != 32 || Get16(p + 34) != kMinutiaeBufferBytes || Get16(p + 1060) != 16 || Get16(p + 1078) != 3 ||
      Get16(p + 1092) != 520)
    return -61;
  *image = ImageDescriptor::Make(Get16(p + 2), Get16(p + 4), Get16(p + 6), 0);
  std::memcpy(image->bytes + 6, p + 8, 26);
  std::memcpy(minutiae, p + 36, kMinutiaeBufferBytes);
  std::memcpy(histogram, p + 1062, 16);
  for (int i = 0; i < 3; ++i) blocks[i] = Get32(p + 1080 + 4 * i);
  *sensor = SensorDescriptor{};
  sensor->sensorClass = Get32(p + 1094);
  sensor->count = Get32(p + 1098);
  // The class is stored before the count is checked, so a -65 return leaves the class filled in.
  if (sensor->count < 0 || sensor->count > kSensorValues) return -65;
  for (int i = 0; i < sensor->count; ++i) sensor->values[i] = Get32(p + 1102 + 4 * i);
  return kFeaturePackageBytes;
}

int EnrollBegin(EnrollSession* session, EngineParams* params) {
  if (!session || !params) return -1;
  ClearSession(session);
  int32_t* f = params->f;
  auto fail = [&](int code) {
    f[field::kCode] = code;
    return -1;
  };
  // Parameter slots: operation, ceiling, kind, capacity, working resolution, width and height,
  // selector, second capacity, sample limit, output format, and in f[11] the format's size.
  const int operation = f[0], ceiling = f[1], kind = f[2], capacity = f[3];
  const int resolution = f[4], width = f[5], height = f[6], selector = f[7], second = f[8], limit = f[9];
  const int format = f[10];
  if (operation != 1 && operation != 2 && operation != 3 && operation != 4 && operation != 8 && operation != 15)
    return fail(-18);
  if (kind < 1 || kind > 3) return fail(-22);
  if (limit < 0 || limit > kMaxSamples) return fail(-51);
  // The ceiling on required samples must lie in 0..4 and not exceed the sample limit; enrolment
  // itself needs a ceiling of at least 2.
  if (limit < ceiling || ceiling < 0 || ceiling > kMaxSamples) return fail(-67);
  if (operation == kEnrollOperation && ceiling < 2) return fail(-67);
  if (capacity < 0 || capacity > kTemplateCapacity) return fail(-20);
  if (second < 0 || second > kTemplateCapacity) return fail(-53);
  // Geometry is checked only when all three values are positive. Scaled to 500 ppi, each side must
  // reach 150 pixels, e.g. 80 pixels at 250 ppi counts as 160 and passes.
  if (resolution > 0 && width > 0 && height > 0) {
    if (resolution < 250) return fail(-43);
    if (int(500.0 / resolution * width) < 150) return fail(-44);
    if (int(500.0 / resolution * height) < 150) return fail(-45);
  }
  if (selector < 0 || selector > 2) return fail(-50);
  if (format != 0 && format != 1) return fail(-52);
  if (format == 1 && f[11] > 2048) return fail(-54);
  session->mode = operation;
  session->kind = kind;
  session->sampleLimit = limit;
  // Every session starts needing two agreeing samples; BuildTemplate's raise can lift this toward
  // the ceiling, never below the minimum of 2.
  session->required = 2;
  session->minimum = 2;
  session->ceiling = ceiling;
  session->capacity = capacity;
  session->resolution = resolution;
  session->width = width;
  session->height = height;
  session->outputFormat = format == 1 ? f[11] : 2;
  f[field::kCode] = 0;
  return 0;
}

int BuildTemplate(EnrollSession* session, EngineParams* params, uint8_t* out) {
  EnrollSession& s = *session;
  int32_t* f = params->f;
  // Criteria come from the first sample's class, which EnrollAddSample keeps the same for every
  // later sample.
  const QualityCriteria* c = GetCriteria(s.mode, s.kind, s.firstClass);
  if (!c) {
    f[field::kCode] = -23;
    return -1;
  }
  if (s.taken > s.sampleLimit || s.taken > kMaxSamples) {
    f[field::kCode] = -33;
    return -1;
  }
  // Marks a sample good; only the first sample admitted in a session gets selected = 100, since
  // accepted stays 1 until the session is cleared.
  auto admit = [&](EnrollSample& sample) {
    sample.status = 2;
    if (!s.accepted) {
      sample.selected = 100;
      s.accepted = 1;
    }
  };
  int good = 0;
  for (int i = 0; i < s.taken; ++i) {
    EnrollSample& sample = s.samples[i];
    // A new sample is rated once. Code 0 means unusable, 22 means rated worse than required and
    // rejected, 21 means admitted. The code reflects the last new sample in the loop.
    if (sample.status == 1) {
      int quality = 0;
      const int rating = RateSample(sample.histogram, sample.blocks, *c, s.firstClass, &quality);
      if (rating < 0) {
        f[field::kCode] = -34;
        return -1;
      }
      sample.rating = rating;
      sample.quality = quality;
      if (rating == 0) {
        sample.status = -1;
        f[field::kCode] = 0;
      } else if (rating > s.required) {
        sample.status = -1;
        f[field::kCode] = 22;
      } else {
        admit(sample);
        f[field::kCode] = 21;
      }
    } else if (sample.status == -1 && sample.rating >= 1 && sample.rating <= s.required) {
      admit(sample);
    }
    if (sample.status == 2) ++good;
  }
  // Each call that asks for more samples can relax the demand by one, but only once the samples
  // taken reach it and only up to the ceiling.
  auto raise = [&] {
    if (s.taken >= s.required && s.required < s.ceiling) ++s.required;
  };
  // Return 1 asks the caller for another sample while good samples are too few and the limit
  // allows.
  if (good < s.required && s.taken < s.sampleLimit) {
    raise();
    return 1;
  }
  std::vector<int> chosen;
  bool found = false;
  // Tries group sizes from required down to the minimum, each time using good samples rated no
  // worse than the level. The first level with a group at least that large wins.
  for (int level = s.required; level >= s.minimum && !found; --level) {
    std::vector<int> candidates;
    for (int i = 0; i < s.taken; ++i)
      if (s.samples[i].status == 2 && s.samples[i].rating <= level) candidates.push_back(i);
    if (int(candidates.size()) < level) continue;
    std::vector<char> members;
    const int size = SelectConsistent(s, candidates, level, *c, members);
    if (size < 0) {
      f[field::kCode] = -35;
      return -1;
    }
    if (size < level) continue;
    for (size_t k = 0; k < candidates.size(); ++k)
      if (members[k]) chosen.push_back(candidates[k]);
    found = true;
  }
  // No agreeing group: more samples are requested (code 23) while the limit allows, otherwise 3
  // with code 16 ends enrolment.
  if (!found) {
    if (s.taken < s.sampleLimit) {
      f[field::kCode] = 23;
      raise();
      return 1;
    }
    f[field::kCode] = 16;
    return 3;
  }
  if (chosen.size() > kMaxSamples) chosen.resize(kMaxSamples);

  // Build into a scratch buffer: the output is written only when the whole template stands.
  const int m = int(chosen.size());
  alignas(8) uint8_t tgm[kMaxSamples][kTgmBytes];
  uint8_t efs[kMaxSamples][kTgmBytes];
  const uint8_t* efsPointers[kMaxSamples];
  int efsLengths[kMaxSamples];
  uint8_t present[kMaxSamples];
  uint32_t stamps[kMaxSamples];
  char message[kMessageBytes];
  for (int k = 0; k < m; ++k) {
    const EnrollSample& sample = s.samples[chosen[k]];
    std::memset(tgm[k], 0, kTgmBytes);
    std::memcpy(tgm[k], sample.minutiae, kMinutiaeBufferBytes);
    int16_t count;
    // The count moves from the minutiae buffer's position to the TGM's position, and the 4 bytes
    // at the old position are zeroed.
    std::memcpy(&count, sample.minutiae + kMinutiaeCountOffset, 2);
    std::memset(tgm[k] + kMinutiaeCountOffset, 0, 4);
    std::memcpy(tgm[k] + kTgmCountOffset, &count, 2);
    ExFeatureSet set;
    set.Length = kEfsWriteLength;
    set.Line = uint16_t(sample.image.Height());
    set.Column = uint16_t(sample.image.Width());
    set.Resolution = uint16_t(sample.image.Resolution());
    set.Tgm = tgm[k];
    if (MakeSimpleEFS(&set, efs[k], sizeof efs[k], message) < 0) {
      f[field::kCode] = -72;
      return -1;
    }
    const int stripped = EfsStripe(efs[k], sizeof efs[k], message);
    if (stripped < 0) {
      f[field::kCode] = -72;
      return -1;
    }
    efsPointers[k] = efs[k];
    efsLengths[k] = stripped;
    present[k] = 1;
    // Every impression is stamped with the current wall-clock time.
    stamps[k] = uint32_t(std::time(nullptr));
  }
  uint8_t built[kStoredTemplateBytes] = {};
  // Room for the finger data after the 9 bytes at the head of the built buffer, bounded by both
  // the impression count and the buffer size.
  const int fingerCapacity = std::min(m * kEfsWriteLength - 11, kStoredTemplateBytes - 11);
  const int finger = PackFingerData(built + 9, fingerCapacity, uint8_t(s.firstClass), uint8_t(s.kind), m, present,
                                    efsPointers, efsLengths, stamps, message);
  if (finger < 0) {
    f[field::kCode] = -73;
    return -1;
  }
  const int length = PackPersonData(built, finger);
  // Only after packing succeeds are the used samples marked 3 and the output written, so a failure
  // leaves `out` and sample statuses as they were.
  for (int k = 0; k < m; ++k) s.samples[chosen[k]].status = 3;
  std::memcpy(out, built, kStoredTemplateBytes);
  f[field::kCount] = length;
  // On success the code slot holds the impression count and the count slot the template length
  // from PackPersonData.
  f[field::kCode] = m;
  f[field::kHeater] = 0;
  return 2;
}

int EnrollAddSample(const PackageHolder* holder, EnrollSession* session, uint8_t* templateOut, uint8_t* workArea,
                    EngineParams* params) {
  if (!session || !params || !templateOut || !workArea) return -1;
  EnrollSession& s = *session;
  int32_t* f = params->f;
  auto fail = [&](int code) {
    f[field::kCode] = code;
    ClearSession(&s);
    return -1;
  };
  if (s.mode != 1 && s.mode != 2 && s.mode != 3 && s.mode != 4 && s.mode != 8 && s.mode != 15) {
    f[field::kCode] = -18;
    return -1;
  }
  // Four samples fill the session; further calls fail with -33 without clearing it.
  if (s.taken >= kMaxSamples) {
    f[field::kCode] = -33;
    return -1;
  }
  EnrollSample& sample = s.samples[s.taken];
  sample = EnrollSample{};
  // The pixels land in the caller's work area, which the pipeline and CentreContrast then read.
  const int unpacked = UnpackImageInput(holder, &sample.image, workArea, kEngineWorkAreaBytes, &sample.sensor);
  if (unpacked < 0) return fail(unpacked);
  const int sensorClass = sample.sensor.sensorClass;
  const int mode = PipelineMode(sensorClass, true);
  if (mode < 0) return fail(-46);
  // The first sample fixes the session's class, and a later sample of another class ends the
  // session with -37.
  if (s.taken == 0) s.firstClass = sensorClass;
  else if (sensorClass != s.firstClass) return fail(-37);
  const int n = RunOn(sample.image, workArea, mode, s.resolution, s.width, s.height, sample.minutiae, sample.histogram,
                      sample.blocks);
  if (n < 0) return fail(-30);
  sample.contrast = CentreContrast(workArea, sample.image.Width(), sample.image.Height());
  if (s.taken == 0) s.firstTag = sample.image.Tag();
  // These checks run after the pipeline: the parameter block must still carry the mode, kind and
  // capacity given to EnrollBegin, and the tag must match the first sample's.
  if (f[0] != s.mode) return fail(-24);
  if (s.required < 2 || s.required > 4) return fail(-17);
  if (f[2] != s.kind) return fail(-25);
  if (f[3] != s.capacity) return fail(-28);
  if (sample.image.Tag() != s.firstTag) return fail(-26);
  sample.status = 1;
  // The sample counts as taken only once every check passed; any earlier failure clears the
  // session instead.
  const int index = s.taken++;
  const int result = BuildTemplate(&s, params, templateOut);
  switch (result) {
    case 1: {
      // The selected list can hold at most one index, because only the first admitted sample is
      // ever marked 100.
      f[field::kCount] = s.accepted;
      int k = field::kSampleList;
      for (int i = 0; i < s.taken; ++i)
        if (s.samples[i].selected == 100) f[k++] = i;
      // The heater score is reported only for sessions of class 1.
      if (s.firstClass == 1) f[field::kHeater] = HeaterStep(s, index);
      return 1;
    }
    case 2:
      // Result 2 means the template was written; the session is cleared and 0 returned. Result 3
      // means samples ran out without agreement and returns 2.
      ClearSession(&s);
      return 0;
    case 3:
      ClearSession(&s);
      return 2;
    default: {
      // A template that could not be written keeps its own code.
      const int code = f[field::kCode] == -72 || f[field::kCode] == -73 ? f[field::kCode] : -32;
      return fail(code);
    }
  }
}

int ExtractFeatures(const ImageDescriptor* image, const uint8_t* pixels, const SensorDescriptor* sensor,
                    EngineParams* params, PackageHolder* holder) {
  if (!image || !pixels || !sensor || !params || !holder) return -1;
  int32_t* f = params->f;
  auto fail = [&](int code) {
    f[field::kCode] = code;
    return -1;
  };
  // Extraction runs in the non-enrolment pipeline mode and takes its working geometry from
  // f[2..4], its operation and kind from f[0] and f[1].
  const int mode = PipelineMode(sensor->sensorClass, false);
  if (mode < 0) return fail(-46);
  alignas(8) uint8_t minutiae[kSampleMinutiaeBytes] = {};
  uint8_t histogram[16] = {};
  int32_t blocks[3] = {};
  const int n = RunOn(*image, pixels, mode, f[2], f[3], f[4], minutiae, histogram, blocks);
  if (n < 0) return fail(-30);
  f[field::kCount] = n;
  const QualityCriteria* c = GetCriteria(f[0], f[1], sensor->sensorClass);
  if (!c) return fail(-23);
  if (blocks[0] < 1 || blocks[1] < 0 || blocks[2] < 0) return fail(-34);
  int good = 0, total = 0;
  for (int k = 0; k < 16; ++k) {
    total += histogram[k];
    if (k <= c->good) good += histogram[k];
  }
  // Code 1 when the histogram passes the criteria's count gate, 2 when it does not; the package is
  // written in both cases.
  f[field::kCode] = total >= c->minimum && good >= c->minimumGood ? 1 : 2;
  ImageDescriptor marked = *image;
  // Only the copy stored in the package gets these two bytes set; the caller's descriptor is left
  // as passed.
  marked.bytes[13] = 8;
  marked.bytes[15] = 0x55;
  const int written = WriteFeatures(holder, marked, minutiae, histogram, blocks, *sensor);
  if (written < 0) return fail(written);
  return 1;
}

int MatchGallery(const PackageHolder* probe, const GalleryDescriptor* gallery, MatchResults* results,
                 uint8_t* workArea, EngineParams* params) {
  if (!params) return -1;
  int32_t* f = params->f;
  auto fail = [&](int code) {
    f[field::kCode] = code;
    return -1;
  };
  if (!probe || probe->kind != kFeaturePackage) return fail(-47);
  ImageDescriptor image;
  alignas(8) uint8_t minutiae[kMinutiaeBufferBytes];
  uint8_t histogram[16];
  int32_t blocks[3];
  SensorDescriptor sensor;
  const int unpacked = UnpackFeatures(probe, &image, minutiae, histogram, blocks, &sensor);
  if (unpacked < 0) return fail(unpacked);
  if (!KnownClass(sensor.sensorClass)) return fail(-46);
  // Gallery matching always uses operation 6's rows, with the kind taken from f[0].
  const QualityCriteria* c = GetCriteria(6, f[0], sensor.sensorClass);
  if (!c) return fail(-23);
  if (!results || results->capacity <= 0 || !results->decisions || !results->scores || !results->impressions ||
      !gallery || !gallery->lengths || !gallery->templates || gallery->count <= 0 || !workArea)
    return fail(-16);
  if (results->capacity < gallery->count) return fail(-38);
  // Every slot up to capacity is reset first, so slots past the processed templates read decision
  // 0xFF, score -1 and no impressions.
  for (int t = 0; t < results->capacity; ++t) {
    results->decisions[t] = 0xFF;
    results->scores[t] = -1;
    results->impressions[t] = 0;
  }
  char message[kMessageBytes];
  // One decoded template on the heap is reused for each gallery entry.
  auto decodedTemplate = std::make_unique<DecodedTemplate>();
  bool any = false;
  int processed = 0;
  long offset = 0;
  // Templates lie back to back in gallery->templates; each length advances the offset, and the
  // loop also stops when the bytes run out before count.
  for (int t = 0; t < gallery->count && offset < gallery->totalBytes; ++t) {
    const uint8_t* templ = gallery->templates + offset;
    const int32_t length = gallery->lengths[t];
    // A non-positive length or one running past totalBytes fails the whole call with -74, even
    // after earlier templates were scored.
    if (length <= 0 || offset + length > gallery->totalBytes) return fail(-74);
    offset += length;
    const int decoded = DecodeStoredTemplate(templ, uint32_t(length), *decodedTemplate, message);
    if (decoded < 0) return fail(decoded);
    const uint8_t* buffers[kMaxImpressions];
    for (int k = 0; k < decodedTemplate->impressions; ++k) {
      // Each impression gets its own minutiae-buffer slot in the work area, its count moved back
      // from the TGM position and capped at kMaxMinutiae.
      uint8_t* slot = workArea + k * kMinutiaeBufferBytes;
      std::memcpy(slot, decodedTemplate->tgm[k], kMinutiaeBufferBytes);
      int16_t count;
      std::memcpy(&count, decodedTemplate->tgm[k] + kTgmCountOffset, 2);
      count = std::min<int16_t>(count, kMaxMinutiae);
      std::memcpy(slot + kMinutiaeCountOffset, &count, 2);
      buffers[k] = slot;
    }
    const int impressionCount = decodedTemplate->impressions;
    results->impressions[t] = impressionCount;
    // A template with no impressions scores 0 rather than failing.
    const int score = impressionCount > 0 ? FuseImpressionScores(minutiae, buffers, impressionCount) : 0;
    if (score < 0) return fail(-41);
    results->scores[t] = score;
    results->decisions[t] = score >= c->match ? 1 : 0;
    any = any || score >= c->match;
    ++processed;
  }
  // capacity is overwritten with the number of templates scored; the return is 1 if any of them
  // reached the match threshold, else 0.
  results->capacity = processed;
  return any ? 1 : 0;
}

}  // namespace hollis
