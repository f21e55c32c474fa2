// Capture processing: the image checks, the quality verdict and the
// three-capture enrolment, with the client engine on real prints.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "capture_processing.h"
#include "capture_test_support.h"
#include "client_test_support.h"
#include "image_files.h"
#include "private_files.h"

namespace palvex {
namespace {

using testing::LoadPrint;

// The cases mark the borders: 14 minutiae is still Poor, 15 is Good, 29 is still Good, 30 is
// Great, and a negative count falls to Poor like zero.
TEST(CaptureQuality, ThresholdsByMinutiaCount) {
  struct Case {
    int minutiae;
    CaptureQuality quality;
  };
  const Case cases[] = {{0, CaptureQuality::Poor},   {14, CaptureQuality::Poor},  {15, CaptureQuality::Good},
                        {29, CaptureQuality::Good},  {30, CaptureQuality::Great}, {200, CaptureQuality::Great},
                        {-3, CaptureQuality::Poor}};
  for (const Case& c : cases) EXPECT_EQ(QualityOf(c.minutiae), c.quality) << c.minutiae << " minutiae";
}

TEST(CaptureImage, PaddingSizeAndFit) {
  struct Case {
    int width, height;
    int padding;
    int64_t size;
    bool fits;
  };
  // A row is three bytes per pixel padded to a multiple of four: 257 wide gives 771 bytes plus 1
  // of padding, so 772 × 300 = 231600. 140597 × 1 needs 421792 bytes and fits, while 140598 needs
  // 421796 and does not, which bounds the image block's room. The 2^30 square gives 3 × 2^60, so
  // the size must be computed in 64 bits.
  const Case cases[] = {
      {256, 300, 0, 230400, true},  {260, 300, 0, 234000, true},   {257, 300, 1, 231600, true},
      {258, 2, 2, 1552, true},      {1, 1, 1, 4, true},            {388, 374, 0, 435336, false},  // FVC DB1
      {0, 300, 0, -1, false},       {256, 0, 0, -1, false},        {-5, 10, 1, -1, false},
      {140597, 1, 1, 421792, true}, {140598, 1, 2, 421796, false}, {1 << 30, 1 << 30, 0, 3458764513820540928, false},
  };
  // Every size is checked with a one-byte buffer, so CaptureFits answers from the dimensions and
  // from the pointer being non-null alone.
  const std::vector<uint8_t> some(1, 0);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    // RowPadding is only asked of positive widths; the size of the others is -1.
    if (c.width > 0) EXPECT_EQ(RowPadding(c.width), c.padding) << name;
    EXPECT_EQ(ImageByteSize(c.width, c.height), c.size) << name;
    EXPECT_EQ(CaptureFits(c.width, c.height, some.data()), c.fits) << name;
  }
  EXPECT_FALSE(CaptureFits(256, 300, nullptr));
}

TEST(CaptureImage, PublishedBottomUpAsBlueGreenRed) {
  auto block = std::make_unique<serverlink::ControlImageBlock>();
  // Filling the block with 0xEE first shows which bytes PublishImage leaves untouched.
  std::memset(block.get(), 0xEE, sizeof *block);
  const uint8_t pixels[] = {1, 2, 3, 4, 5, 6};  // 3 wide, 2 high: a row of 9 bytes and 3 of padding
  ASSERT_TRUE(PublishImage(*block, 3, 2, pixels));
  const uint8_t bottomRow[] = {4, 4, 4, 5, 5, 5, 6, 6, 6};
  const uint8_t topRow[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  // The first stored row is the image's last, and each grey value fills blue, green and red alike.
  EXPECT_EQ(0, std::memcmp(block->pixels, bottomRow, 9));
  // The second row starts at offset 12: 9 bytes of pixels plus 3 of padding, so byteSize is 12 × 2
  // = 24.
  EXPECT_EQ(0, std::memcmp(block->pixels + 12, topRow, 9));
  EXPECT_EQ(block->pixels[9], 0xEE) << "padding bytes are not written";
  EXPECT_EQ(block->width, 3);
  EXPECT_EQ(block->height, 2);
  EXPECT_EQ(block->rowPadding, 3);
  EXPECT_EQ(block->byteSize, 24);
  // Too large for the mapping: nothing written.
  std::vector<uint8_t> big(388 * 374, 9);
  EXPECT_FALSE(PublishImage(*block, 388, 374, big.data()));
  // The refused publish left the header of the earlier one, width 3, in place.
  EXPECT_EQ(block->width, 3);
}

class Processing : public ::testing::Test {
 protected:
  CaptureVerdict Judge(int finger, int impression) {
    const testing::GreyImage print = LoadPrint(finger, impression);
    // EXPECT rather than ASSERT: with the print missing, Judge still runs on an empty vector and
    // fails in its own verdict.
    EXPECT_FALSE(print.pixels.empty()) << "missing print " << finger << "_" << impression;
    return processor_.Judge(print.width, print.height, print.pixels.data(), 500);
  }
  CaptureProcessor processor_;
};

TEST_F(Processing, RealPrintGivesAGoodSmallTemplate) {
  const CaptureVerdict v = Judge(101, 1);
  EXPECT_EQ(v.fault, CaptureFault::None) << FaultName(v.fault) << " engine " << v.engineResult;
  EXPECT_TRUE(v.Good()) << v.minutiae << " minutiae";
  EXPECT_GT(v.templateBytes.size(), 0u);
  EXPECT_LT(v.templateBytes.size(), static_cast<size_t>(kMaxCaptureTemplate));
  EXPECT_EQ(v.quality, QualityOf(v.minutiae));
}

TEST_F(Processing, ImagesWithoutAPrintAreRefusedWithTheirVerdict) {
  std::vector<uint8_t> white(256 * 300, 255), smudge = testing::Smudge(), big(388 * 374, 128);
  struct Case {
    const char* name;
    int width, height;
    const uint8_t* pixels;
    bool faultExpected;
    CaptureFault fault;
  };
  const Case cases[] = {
      {"null pixels", 256, 300, nullptr, true, CaptureFault::NoImage},
      {"no width", 0, 300, white.data(), true, CaptureFault::NoImage},
      {"larger than the mapping", 388, 374, big.data(), true, CaptureFault::TooLarge},
      {"white", 256, 300, white.data(), false, CaptureFault::None},
      {"smudge", 256, 300, smudge.data(), false, CaptureFault::None},
  };
  // Only the cases with a known fault check it; the others only have to come out not Good.
  for (const Case& c : cases) {
    const CaptureVerdict v = processor_.Judge(c.width, c.height, c.pixels, 500);
    EXPECT_FALSE(v.Good()) << c.name;
    if (c.faultExpected) EXPECT_EQ(v.fault, c.fault) << c.name;
    // An image that passes every check but holds no print is judged Poor by its minutia count.
    if (v.fault == CaptureFault::None) EXPECT_EQ(v.quality, CaptureQuality::Poor) << c.name << ": " << v.minutiae;
  }
}

TEST_F(Processing, ThreeCapturesOfOneFingerGeneraliseAndMatchAFourth) {
  EnrolmentCaptures enrolment;
  EXPECT_EQ(enrolment.Add(processor_, Judge(102, 1)), EnrolmentCaptures::Step::NeedMore);
  // A poor capture in between changes nothing.
  EXPECT_EQ(enrolment.Add(processor_, CaptureVerdict{}), EnrolmentCaptures::Step::Rejected);
  EXPECT_EQ(enrolment.Count(), 1);
  EXPECT_EQ(enrolment.Add(processor_, Judge(102, 2)), EnrolmentCaptures::Step::NeedMore);
  ASSERT_EQ(enrolment.Add(processor_, Judge(102, 3)), EnrolmentCaptures::Step::Done);
  // The reference is the index of one of the three captures.
  EXPECT_GE(enrolment.Reference(), 0);
  EXPECT_LE(enrolment.Reference(), 2);
  ASSERT_FALSE(enrolment.Result().empty());
  EXPECT_LT(enrolment.Result().size(), static_cast<size_t>(kMaxCaptureTemplate));
  // The enrolled template matches the finger's other impressions (one of
  // five may be too far off, as with any single reference) and no other finger.
  int matched = 0;
  for (int impression = 4; impression <= 8; ++impression)
    matched += processor_.Verify(enrolment.Result(), Judge(102, impression).templateBytes) == 0;
  EXPECT_GE(matched, 4);
  EXPECT_NE(processor_.Verify(enrolment.Result(), Judge(107, 1).templateBytes), 0);
}

TEST_F(Processing, CapturesOfDifferentFingersDoNotGeneralise) {
  EnrolmentCaptures enrolment;
  enrolment.Add(processor_, Judge(103, 1));
  enrolment.Add(processor_, Judge(105, 1));
  // The third capture finds the three inconsistent, and the collected captures are all dropped:
  // the count is back to 0 and there is no result.
  EXPECT_EQ(enrolment.Add(processor_, Judge(108, 1)), EnrolmentCaptures::Step::Inconsistent);
  EXPECT_EQ(enrolment.Count(), 0);
  EXPECT_TRUE(enrolment.Result().empty());
}

TEST_F(Processing, SingleCaptureEnrolmentTakesTheFirstGoodOne) {
  // Constructed with true, the enrolment is done after its first good capture.
  EnrolmentCaptures enrolment(true);
  const CaptureVerdict v = Judge(104, 1);
  ASSERT_EQ(enrolment.Add(processor_, v), EnrolmentCaptures::Step::Done);
  EXPECT_EQ(enrolment.Result(), v.templateBytes);
  // A good capture that comes before the dialog has closed counts on as the
  // second of three; the first stays the result.
  EXPECT_EQ(enrolment.Add(processor_, Judge(104, 2)), EnrolmentCaptures::Step::NeedMore);
  EXPECT_EQ(enrolment.Count(), 2);
  EXPECT_EQ(enrolment.Result(), v.templateBytes);
}

// An enrolment capture is kept as <prefix>L.jpg in the image folder, over the
// last one, and nowhere else: a prefix that is no plain file name writes nothing.
TEST(CaptureImageFiles, KeptOnlyInsideTheirFolder) {
  testing::TempFolder dir;
  const std::filesystem::path folder = dir / "program";
  std::filesystem::create_directories(folder);
  CapturedImage image;
  image.width = 32;
  image.height = 40;
  image.pixels.assign(32 * 40, 128);
  const std::string absolute = (dir / "abs").string();
  // Parent references, the current folder, an empty prefix, either path separator and this last
  // prefix are each refused.
  const char* refused[] = {"../x", "../../x", "..", ".", "", "a/b", "a\\b", "4||||2"};
  for (const char* prefix : refused) EXPECT_FALSE(KeepCaptureImage(folder, prefix, "L", image)) << prefix;
  EXPECT_FALSE(KeepCaptureImage(folder, absolute, "L", image));
  auto files = [](const std::filesystem::path& where) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(where))
      names.push_back(std::filesystem::relative(e.path(), where).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // After all the refusals the temporary folder holds only the program folder, so nothing was
  // written next to it or above it.
  EXPECT_EQ(files(dir.Path()), std::vector<std::string>{"program"});

  ASSERT_TRUE(KeepCaptureImage(folder, "42", "L", image));
  // A second image of value 40 is written under the same name, replacing the 128 grey.
  image.pixels.assign(image.pixels.size(), 40);
  ASSERT_TRUE(KeepCaptureImage(folder, "42", "L", image));  // replaces the last one
  ASSERT_TRUE(KeepCaptureImage(folder, "42", "R", image));
  EXPECT_EQ(files(folder), (std::vector<std::string>{"42L.jpg", "42R.jpg"}));
  const cv::Mat kept = cv::imread((folder / "42L.jpg").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(kept.cols, 32);
  // JPEG is lossy, so the kept pixel is compared within 4 of the value written.
  EXPECT_NEAR(kept.at<uint8_t>(5, 5), 40, 4) << "the second capture replaced the first";
}

// A kept capture is the user's alone, made new: in a folder others may
// write, a name that another user made first keeps its file.
TEST(CaptureImageFiles, KeptOnlyInNewFilesOfTheUsersOwn) {
  const std::filesystem::path folder = fp_testing::FreshFolder("images");
  // 01777 makes the folder writable by anyone, with the sticky bit, as a shared folder is.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  CapturedImage image;
  image.width = 32;
  image.height = 40;
  image.pixels.assign(32 * 40, 128);
  // With the umask at 0, the 0600 mode must come from KeepCaptureImage itself rather than from the
  // process.
  const mode_t umask = ::umask(0);
  // The second round writes over a file that the user already owns, and it must stay 0600.
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    ASSERT_TRUE(KeepCaptureImage(folder, "42", "L", image));
    EXPECT_EQ(fp_testing::ModeOf(folder / "42L.jpg"), 0600u);
  }
  ::umask(umask);
  // Handing a file to another user needs root, so the rest of the test is skipped without it.
  if (!fp_testing::MakeAnotherUsersFile(folder / "7L.jpg")) GTEST_SKIP() << "needs root to give a file to another user";
  EXPECT_FALSE(KeepCaptureImage(folder, "7", "L", image));
  // The refused write leaves the other user's file in place, still owned by that user.
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "7L.jpg"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the two named files remain, so a refused or finished write leaves no temporary file in
  // the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"42L.jpg", "7L.jpg"})) << "nothing left beside them";
}

}  // namespace
}  // namespace palvex
