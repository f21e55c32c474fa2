// The engine's drivers: parameter checks, the criteria table, the rating of
// samples, the fusion of impression scores, the enrolment session's choice of
// samples and gallery matching.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "drivers.h"
#include "prints.h"
#include "stored_template.h"

namespace hollis {
namespace {

// Each position in this array is one parameter field, as the range test below shows: 0 operation,
// 1 ceiling, 2 kind, 3 capacity, 4 resolution, 5 width, 6 height, 7 selector, 8 second capacity, 9
// sample limit, 10 output format, 11 the field that output format 1 reads.
EngineParams EnrolParams(int kind = 1) {
  EngineParams p;
  const int32_t fields[] = {2, 4, kind, 8192, 500, 300, 300, 0, 0, 4, 0, 2, 1};
  std::memcpy(p.f, fields, sizeof fields);
  return p;
}

TEST(Drivers, EnrollBeginRefusesParametersOutOfRange) {
  struct Case {
    const char* name;
    int field, value, code;
  };
  const Case cases[] = {
      {"the enrolment parameters", 0, 2, 0},
      {"operation 5", 0, 5, -18},
      {"operation 15", 0, 15, 0},
      {"kind 0", 2, 0, -22},
      {"kind 4", 2, 4, -22},
      {"sample limit 5", 9, 5, -51},
      {"sample limit below the ceiling", 9, 3, -67},
      {"ceiling 1", 1, 1, -67},
      {"capacity 8193", 3, 8193, -20},
      {"second capacity 8193", 8, 8193, -53},
      {"resolution 249", 4, 249, -43},
      {"width 140 at 500 dpi", 5, 140, -44},
      {"height 149 at 500 dpi", 6, 149, -45},
      {"resolution 0 leaves the size unchecked", 4, 0, 0},
      {"selector 3", 7, 3, -50},
      {"output format 2", 10, 2, -52},
  };
  // Each case starts again from the valid parameters and changes one field, so a refusal can only
  // come from that field.
  for (const Case& c : cases) {
    EngineParams p = EnrolParams();
    p.f[c.field] = c.value;
    // Width 140 is refused at 500 dpi, so an accepted begin here shows that resolution 0 skips the
    // size checks altogether.
    if (c.field == 4 && c.value == 0) p.f[5] = 140;
    EnrollSession session;
    // EnrollBegin reports only 0 or -1, and the reason for a refusal goes into the code field,
    // which is why both are checked.
    EXPECT_EQ(EnrollBegin(&session, &p), c.code == 0 ? 0 : -1) << c.name;
    EXPECT_EQ(p.f[field::kCode], c.code) << c.name;
  }
  // Output format 1 takes the next field, at most 2048.
  EngineParams p = EnrolParams();
  p.f[10] = 1;
  p.f[11] = 2049;
  EnrollSession session;
  EXPECT_EQ(EnrollBegin(&session, &p), -1);
  EXPECT_EQ(p.f[field::kCode], -54);
}

TEST(Drivers, CriteriaRowsByOperationKindAndSensorGroup) {
  struct Case {
    int operation, kind, sensorClass;
    int minimum, r0, pAny, pLink, match;
  };
  const Case cases[] = {
      {2, 1, 1, 10, 20, 850, 950, 1200},  {2, 1, 10, 10, 20, 950, 1050, 1200}, {2, 1, 2, 10, 25, 850, 900, 1330},
      {2, 2, 101, 14, 25, 900, 1000, 1450}, {2, 3, 103, 20, 35, 900, 1000, 1600}, {6, 1, 2, 8, 0, 0, 0, 1300},
      {5, 3, 10, 10, 0, 0, 0, 1600},      {6, 3, 11, 8, 0, 0, 0, 1620},
  };
  for (const Case& c : cases) {
    // A row is looked up by operation, kind and sensor class together; a null result means that
    // combination has no criteria.
    const QualityCriteria* row = GetCriteria(c.operation, c.kind, c.sensorClass);
    ASSERT_NE(row, nullptr) << c.operation << "/" << c.kind << "/" << c.sensorClass;
    EXPECT_EQ(row->minimum, c.minimum) << c.sensorClass;
    EXPECT_EQ(row->r0, c.r0) << c.sensorClass;
    EXPECT_EQ(row->pAny, c.pAny) << c.sensorClass;
    EXPECT_EQ(row->pLink, c.pLink) << c.sensorClass;
    EXPECT_EQ(row->match, c.match) << c.sensorClass;
  }
  // Operation 3, kind 4 and sensor class 12 have no rows.
  EXPECT_EQ(GetCriteria(3, 1, 2), nullptr);
  EXPECT_EQ(GetCriteria(2, 4, 2), nullptr);
  EXPECT_EQ(GetCriteria(6, 1, 12), nullptr);
}

// Histograms whose share of good minutiae is exact in binary, with full block
// counts, give the quality value 100 x that share.
TEST(Drivers, RatingOfSamplesByQualityAndSensorGroup) {
  struct Case {
    const char* name;
    int good, poor;  // minutiae of quality 0 and of quality 10
    int32_t blocks[3];
    int groupA, groupB, quality;  // ratings for classes 1 and 2 (kind 1)
  };
  const Case cases[] = {
      {"q 100", 40, 0, {100, 100, 100}, 1, 1, 100}, {"q 75", 30, 10, {100, 100, 100}, 1, 1, 75},
      {"q 62", 25, 15, {100, 100, 100}, 2, 1, 62},  {"q 50", 20, 20, {100, 100, 100}, 2, 2, 50},
      {"q 37", 15, 25, {100, 100, 100}, 3, 3, 37},  {"q 25", 10, 30, {100, 100, 100}, 3, 4, 25},
      {"q 12", 5, 35, {100, 100, 100}, 3, 0, 12},   {"no foreground", 20, 20, {100, 0, 0}, 3, 0, 0},
      {"too few minutiae", 9, 0, {100, 100, 100}, 0, 0, -1}, {"too few good", 4, 20, {100, 100, 100}, 0, 0, -1},
  };
  // With 40 minutiae the share is exact; for example, 30 good and 10 poor give 30 / 40 = 0.75, so
  // the quality is 75, and 25 / 40 = 0.625 gives 62 because the value is truncated.
  for (const Case& c : cases) {
    uint8_t histogram[16] = {};
    histogram[0] = uint8_t(c.good);
    histogram[10] = uint8_t(c.poor);
    int quality = -1;
    // The same sample is rated against the rows for classes 1 and 2, so one histogram can fall
    // into different groups depending on the sensor.
    EXPECT_EQ(RateSample(histogram, c.blocks, *GetCriteria(2, 1, 1), 1, &quality), c.groupA) << c.name;
    EXPECT_EQ(quality, c.quality) << c.name;
    EXPECT_EQ(RateSample(histogram, c.blocks, *GetCriteria(2, 1, 2), 2, &quality), c.groupB) << c.name;
  }
  // Only the first bin is filled, so all 40 minutiae count as good; the refusal can then come only
  // from the block counts.
  uint8_t histogram[16] = {40};
  const int32_t broken[3] = {0, 10, 10};
  // Block counts with a zero total are refused, and the call accepts a null quality pointer.
  EXPECT_EQ(RateSample(histogram, broken, *GetCriteria(2, 1, 2), 2, nullptr), -1);
}

TEST(Drivers, FusionOfImpressionScores) {
  struct Case {
    const char* name;
    std::vector<int> scores;
    int fused;
  };
  const Case cases[] = {
      {"one impression", {1700}, 1700},
      {"2000, 1500 and 900", {2000, 1500, 900}, 2305},  // 2000 + 2000 / 2 x V[500]
      {"half before the best counts", {1000, 2000}, 2157},  // V[1000] = 0.157219
      {"half after the best does not", {2000, 1000}, 2000},
      {"a tie with the best adds V[0] = 0", {2000, 2000}, 2000},
      {"nothing matched", {0, 0, 0}, 0},
      {"V near its start", {2000, 1999}, 2499},  // V[1] = 0.499573
  };
  // Each list gives its own length, so a one-score list is fused on its own.
  for (const Case& c : cases) EXPECT_EQ(FuseScores(c.scores.data(), int(c.scores.size())), c.fused) << c.name;
}

TEST(Drivers, CentreContrastSpansTheCentreThird) {
  std::vector<uint8_t> pixels(90 * 90, 128);
  // A uniform image has no spread of grey levels, so its contrast is 0.
  EXPECT_EQ(CentreContrast(pixels.data(), 90, 90), 0);
  // Dark and light halves inside the centre third: the full range.
  for (int y = 30; y <= 60; ++y)
    for (int x = 30; x <= 60; ++x) pixels[y * 90 + x] = x < 45 ? 0 : 255;
  // Pixels 0 and 255 inside the window span the whole grey range, which gives 100.
  EXPECT_EQ(CentreContrast(pixels.data(), 90, 90), 100);
  // Outside the centre third nothing counts.
  std::vector<uint8_t> frame(90 * 90, 0);
  for (int y = 30; y <= 60; ++y)
    for (int x = 30; x <= 60; ++x) frame[y * 90 + x] = 100;
  // The inside is a constant 100 and only the border outside the centre third is dark, so the
  // result is 0.
  EXPECT_EQ(CentreContrast(frame.data(), 90, 90), 0);
}

// --- Enrolment sessions of synthetic samples ---------------------------------

void PutMinutiae(EnrollSample& sample, unsigned seed, int count) {
  // The generator is seeded, so the same seed always gives the same minutiae, and that is how two
  // samples stand for one print.
  std::mt19937 random(seed);
  // The whole buffer is cleared first, so slots past `count` and the unused bytes of each record
  // stay zero.
  std::memset(sample.minutiae, 0, sizeof sample.minutiae);
  // Records start at index 1 and are 8 bytes each; only the first 6 bytes are written, as row,
  // column and a direction in 0..503.
  for (int i = 1; i <= count; ++i) {
    const int16_t v[3] = {int16_t(40 + random() % 300), int16_t(40 + random() % 300), int16_t(random() % 504)};
    std::memcpy(sample.minutiae + 8 * i, v, 6);
  }
  const int16_t n = int16_t(count);
  std::memcpy(sample.minutiae + kMinutiaeCountOffset, &n, 2);
  std::memset(sample.histogram, 0, 16);
  // Every minutia goes into quality bin 0, the good bin, so the rating depends only on `count`;
  // the uint8_t limits it to 255.
  sample.histogram[0] = uint8_t(count);
}

// Adds a sample of `count` minutiae drawn with `seed` (same seed, same print)
// and runs the template build as EnrollAddSample does.
int AddSample(EnrollSession& s, EngineParams& p, uint8_t* out, unsigned seed, int count = 40) {
  EnrollSample& sample = s.samples[s.taken];
  sample = EnrollSample{};
  PutMinutiae(sample, seed, count);
  // Full block counts keep the foreground checks of the rating from refusing the sample.
  sample.blocks[0] = sample.blocks[1] = sample.blocks[2] = 100;
  sample.sensor.sensorClass = 2;
  sample.image = ImageDescriptor::Make(400, 400, 500, 0);
  sample.status = 1;
  // The session's sensor class is set from the first sample only, as later samples must agree with
  // it.
  if (s.taken == 0) s.firstClass = 2;
  ++s.taken;
  return BuildTemplate(&s, &p, out);
}

// A session begun for enrolment of kind 1.
class EnrolmentSession : public ::testing::Test {
 protected:
  // Every test in this fixture starts from a session that has begun successfully.
  void SetUp() override { ASSERT_EQ(EnrollBegin(&s, &p), 0); }
  EngineParams p = EnrolParams();
  EnrollSession s;
  // BuildTemplate writes the stored template into this buffer, so it has to be a full template in
  // size.
  std::vector<uint8_t> out = std::vector<uint8_t>(kStoredTemplateBytes, 0);
};

TEST_F(EnrolmentSession, TwoAgreeingSamplesMakeATemplateOfTwoImpressions) {
  // A single sample returns 1 with code 21, and it is marked as selected with 100.
  EXPECT_EQ(AddSample(s, p, out.data(), 7), 1);
  EXPECT_EQ(p.f[field::kCode], 21);
  EXPECT_EQ(s.samples[0].selected, 100);
  // A second sample from the same seed agrees with the first, so the build completes with 2 and
  // code 2.
  EXPECT_EQ(AddSample(s, p, out.data(), 7), 2);
  EXPECT_EQ(p.f[field::kCode], 2);
  EXPECT_EQ(p.f[field::kCount], 482);  // 2 x 40 minutiae: E 203, impressions 225, finger 471
  // Both samples that went into the template are given status 3.
  EXPECT_EQ(s.samples[0].status, 3);
  EXPECT_EQ(s.samples[1].status, 3);

  char message[kMessageBytes];
  auto decoded = std::make_unique<DecodedTemplate>();
  // Decoding the output proves that the build wrote a complete stored template with both
  // impressions.
  ASSERT_EQ(DecodeStoredTemplate(out.data(), kStoredTemplateBytes, *decoded, message), 0) << message;
  EXPECT_EQ(decoded->impressions, 2);

  // The template matches a probe of the same print and refuses another.
  for (unsigned seed : {7u, 8u}) {
    EnrollSample probe{};
    PutMinutiae(probe, seed, 40);
    const uint8_t* buffers[2] = {decoded->tgm[0], decoded->tgm[1]};
    std::vector<uint8_t> copies(2 * kMinutiaeBufferBytes);
    for (int k = 0; k < 2; ++k) {
      std::memcpy(&copies[k * kMinutiaeBufferBytes], buffers[k], kMinutiaeBufferBytes);
      // The stored buffers keep their count at kTgmCountOffset, but the matcher reads it at
      // kMinutiaeCountOffset, so the count is copied across into private copies.
      std::memcpy(&copies[k * kMinutiaeBufferBytes + kMinutiaeCountOffset], buffers[k] + kTgmCountOffset, 2);
      buffers[k] = &copies[k * kMinutiaeBufferBytes];
    }
    const int score = FuseImpressionScores(probe.minutiae, buffers, 2);
    // Seed 7 is the enrolled print and must reach the match threshold of the row for operation 6,
    // kind 1 and class 2; seed 8 is a different scatter and must stay below it.
    if (seed == 7)
      EXPECT_GE(score, GetCriteria(6, 1, 2)->match);
    else
      EXPECT_LT(score, GetCriteria(6, 1, 2)->match);
  }
}

TEST_F(EnrolmentSession, SamplesThatDoNotAgreeRaiseTheRequiredCountUntilTheLimit) {
  // Every sample uses a different seed, so no two of them agree.
  EXPECT_EQ(AddSample(s, p, out.data(), 1), 1);
  EXPECT_EQ(s.required, 2);
  EXPECT_EQ(AddSample(s, p, out.data(), 2), 1);
  // With no agreement, code 23 is reported and the required count goes up by one each time: 2, 3,
  // then 4.
  EXPECT_EQ(p.f[field::kCode], 23);
  EXPECT_EQ(s.required, 3);
  EXPECT_EQ(AddSample(s, p, out.data(), 3), 1);
  EXPECT_EQ(s.required, 4);
  // The fourth sample reaches the sample limit of 4 from EnrolParams, and the session ends with 3
  // and code 16.
  EXPECT_EQ(AddSample(s, p, out.data(), 4), 3);
  EXPECT_EQ(p.f[field::kCode], 16);
}

TEST_F(EnrolmentSession, ASampleWithTooFewMinutiaeIsNeverAdmitted) {
  // Nine minutiae are below the rating's minimum of 10, so the sample is rated -1 even though the
  // call returns 1 with code 0.
  EXPECT_EQ(AddSample(s, p, out.data(), 5, 9), 1);
  EXPECT_EQ(p.f[field::kCode], 0);
  EXPECT_EQ(s.samples[0].status, -1);
  EXPECT_EQ(s.accepted, 0);
  // The next good sample takes the marker; the required count rises, and the
  // first sample stays out.
  EXPECT_EQ(AddSample(s, p, out.data(), 6), 1);
  // The selection mark of 100 goes to the first admitted sample, not to the first sample taken.
  EXPECT_EQ(s.samples[1].selected, 100);
  EXPECT_EQ(AddSample(s, p, out.data(), 9), 1);
  EXPECT_EQ(s.samples[0].status, -1);
}

// Image packages through EnrollAddSample: the heater score of a first sample
// of class 1, then a sample of another class, which ends the session.
TEST(Drivers, EnrolmentOfImagePackagesKeepsToOneSensorClass) {
  PrintImage print = LoadPrint("DB1_B", "101_1");
  const int w = print.record.width, h = print.record.height;
  EngineParams p = EnrolParams();
  // The print's own size is set as the expected width and height, so the size checks pass for this
  // image.
  p.f[5] = w;
  p.f[6] = h;
  EnrollSession s;
  ASSERT_EQ(EnrollBegin(&s, &p), 0);
  const ImageDescriptor image = ImageDescriptor::Make(w, h, 500, 3);
  // Each image package holds the pixels plus kImagePackageExtra bytes.
  std::vector<uint8_t> package(size_t(w) * h + kImagePackageExtra), out(kStoredTemplateBytes), work(kEngineWorkAreaBytes);
  auto add = [&](int sensorClass) {
    SensorDescriptor sensor;
    sensor.sensorClass = sensorClass;
    PackageHolder holder{kImagePackage, package.data(), int32_t(package.size())};
    EXPECT_GT(PackImageInput(&holder, &image, print.pixels.data(), &sensor), 0);
    return EnrollAddSample(&holder, &s, out.data(), work.data(), &p);
  };
  ASSERT_EQ(add(1), 1) << p.f[field::kCode];
  // The first sample is of class 1, and it reports a heater score of 16 in its field.
  EXPECT_EQ(p.f[field::kHeater], 16);
  // The count field holds the number of accepted samples.
  EXPECT_EQ(p.f[field::kCount], s.accepted);
  EXPECT_EQ(s.taken, 1);
  // A sample of class 2 does not match the session's first class, so it is refused with -37 and
  // the session is cleared.
  EXPECT_EQ(add(2), -1);
  EXPECT_EQ(p.f[field::kCode], -37);
  EXPECT_EQ(s.taken, 0);  // the session is cleared
  // Once cleared, the session refuses another sample with -18, the same code that EnrollBegin
  // gives for operation 5.
  EXPECT_EQ(add(1), -1);
  EXPECT_EQ(p.f[field::kCode], -18);
}

// --- Gallery matching ---------------------------------------------------------

TEST(Drivers, GalleryMatchingRefusesBadArguments) {
  PrintImage print = LoadPrint("DB1_B", "101_1");
  const int w = print.record.width, h = print.record.height;
  const ImageDescriptor image = ImageDescriptor::Make(w, h, 500, 0);
  SensorDescriptor sensor;
  sensor.sensorClass = 2;
  EngineParams extract;
  const int32_t fields[] = {6, 1, 500, w, h, 0, 0, 2};
  std::memcpy(extract.f, fields, sizeof fields);
  std::vector<uint8_t> package(kFeaturePackageBytes);
  PackageHolder probe{0, package.data(), kFeaturePackageBytes};
  // One real probe is extracted once, and each refusal case reuses it.
  ASSERT_EQ(ExtractFeatures(&image, print.pixels.data(), &sensor, &extract, &probe), 1);

  // One template more than the 10 result slots is needed for the overflow case; every template
  // byte is zero.
  std::vector<uint8_t> templates(11 * kStoredTemplateBytes, 0);
  std::vector<int32_t> lengths(11, kStoredTemplateBytes);
  uint8_t decisions[10];
  int32_t scores[10], impressions[10];
  std::vector<uint8_t> work(kEngineWorkAreaBytes);
  struct Case {
    const char* name;
    int kind, count, capacity;
    uint8_t packageKind;
    int code;
  };
  const Case cases[] = {
      {"image package as probe", 1, 1, 10, kImagePackage, -47}, {"kind 4", 4, 1, 10, kFeaturePackage, -23},
      {"no template", 1, 0, 10, kFeaturePackage, -16},            {"no result slot", 1, 1, 0, kFeaturePackage, -16},
      {"11 templates in 10 slots", 1, 11, 10, kFeaturePackage, -38},
      {"an empty template", 1, 1, 10, kFeaturePackage, -74},
  };
  for (const Case& c : cases) {
    EngineParams p;
    // For matching, field 0 carries the kind, and this is the field that the "kind 4" case
    // changes.
    p.f[0] = c.kind;
    p.f[2] = 6;
    PackageHolder holder = probe;
    holder.kind = c.packageKind;
    // The gallery's byte total is always count × kStoredTemplateBytes, so the per-template lengths
    // agree with it until the loop below changes them.
    GalleryDescriptor gallery{c.count * kStoredTemplateBytes, c.count, lengths.data(), templates.data()};
    MatchResults results{c.capacity, decisions, scores, impressions};
    // Every case fails with -1, and the code field tells the cases apart.
    EXPECT_EQ(MatchGallery(&holder, &gallery, &results, work.data(), &p), -1) << c.name;
    EXPECT_EQ(p.f[field::kCode], c.code) << c.name;
  }
  // Lengths that do not fit the gallery's bytes are refused before a byte is read.
  for (int32_t length : {0, -4096, kStoredTemplateBytes + 1}) {
    EngineParams p;
    p.f[0] = 1;
    p.f[2] = 6;
    // Only the first length is changed; the loop leaves its last value there.
    lengths[0] = length;
    GalleryDescriptor gallery{kStoredTemplateBytes, 1, lengths.data(), templates.data()};
    MatchResults results{10, decisions, scores, impressions};
    EXPECT_EQ(MatchGallery(&probe, &gallery, &results, work.data(), &p), -1) << length;
    EXPECT_EQ(p.f[field::kCode], -74) << length;
  }
}

}  // namespace
}  // namespace hollis
