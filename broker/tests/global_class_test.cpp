// The broker's image, file and date helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

#include "global_class.h"
#include "plat/prompt.h"
#include "private_files.h"
#include "test_folder.h"

namespace devbroker {
namespace {

namespace fs = std::filesystem;
using namespace GlobalClass;

// Reads one greyscale print from the shared test data. EXPECT_FALSE is used rather than ASSERT
// because ASSERT cannot stop a function that returns a value; an unreadable file gives an empty
// Mat, and the caller's own checks then fail.
cv::Mat SamplePrint() {
  cv::Mat print = cv::imread(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/101_1.tif", cv::IMREAD_GRAYSCALE);
  EXPECT_FALSE(print.empty());
  return print;
}

TEST(GlobalClassImages, FitSizeKeepsTheAspectRatio) {
  struct Case {
    int boxW, boxH, w, h;
    FittedSize expected;
  } cases[] = {{90, 103, 256, 300, {88, 103}}, {300, 100, 256, 300, {85, 100}}, {256, 300, 256, 300, {256, 300}},
               {10, 10, 0, 300, {0, 0}},       {0, 10, 256, 300, {0, 0}}};
  // Streams both sizes on failure, so a failed check names its case.
  for (const auto& c : cases)
    EXPECT_EQ(FitSize(c.boxW, c.boxH, c.w, c.h), c.expected) << c.boxW << "x" << c.boxH << " " << c.w << "x" << c.h;
}

TEST(GlobalClassImages, FittedAndCroppedPrints) {
  const cv::Mat print = SamplePrint();
  // FitImageToBox must produce exactly the size FitSize computes for the same box, and an empty
  // input gives an empty output.
  const cv::Mat fitted = FitImageToBox(print, 90, 103);
  const FittedSize size = FitSize(90, 103, print.cols, print.rows);
  EXPECT_EQ(fitted.cols, size.width);
  EXPECT_EQ(fitted.rows, size.height);
  EXPECT_TRUE(FitImageToBox(cv::Mat(), 90, 103).empty());

  // The grey crop must match the source region pixel for pixel; a NORM_INF of 0 means no pixel
  // differs.
  const cv::Mat grey = CropImage(print, 10, 20, 100, 50, 0);
  ASSERT_EQ(grey.size(), cv::Size(100, 50));
  EXPECT_EQ(cv::norm(grey, print(cv::Rect(10, 20, 100, 50)), cv::NORM_INF), 0);
  // The last argument sets the output channels whatever the input has: 1 gives three channels, and
  // cropping that colour result with 0 gives one channel back.
  const cv::Mat colour = CropImage(print, 0, 0, 8, 8, 1);
  EXPECT_EQ(colour.channels(), 3);
  EXPECT_EQ(CropImage(colour, 0, 0, 8, 8, 0).channels(), 1);
  // Each rectangle crosses an edge by one pixel: left of the image, one column too wide, or one
  // row past the bottom (rows - 4 + 5). The crop is refused with an empty Mat, never clamped.
  for (auto r : {cv::Rect(-1, 0, 5, 5), cv::Rect(0, 0, print.cols + 1, 5), cv::Rect(0, print.rows - 4, 5, 5)})
    EXPECT_TRUE(CropImage(print, r.x, r.y, r.width, r.height, 0).empty());
}

// The frame over a 10 x 8 window, 2 pixels wide: the colour along the edges, clear inside.
TEST(GlobalClassImages, WindowFrameIsAHollowRectangleInsideTheBounds) {
  const cv::Mat frame = WindowFrameImage({10, 8}, 0x00FF8000, 2);  // 0x00BBGGRR: blue 0xFF, green 0x80, red 0
  // The frame is a four-channel image whose alpha marks what is drawn.
  ASSERT_EQ(frame.type(), CV_8UC4);
  ASSERT_EQ(frame.size(), cv::Size(10, 8));
  // Channels are stored blue, green, red, alpha, so the pen is the requested colour with full
  // alpha; clear means all four channels are zero.
  const cv::Vec4b pen(0xFF, 0x80, 0x00, 0xFF), clear(0, 0, 0, 0);
  struct Case {
    int x, y;
    cv::Vec4b expected;
  } cases[] = {{0, 0, pen}, {1, 1, pen}, {2, 2, clear}, {9, 7, pen}, {8, 6, pen}, {7, 5, clear},
               {5, 0, pen}, {5, 1, pen}, {5, 2, clear}, {0, 4, pen}, {9, 4, pen}, {4, 4, clear}};
  // The cases probe each corner and edge at offsets 0, 1 and 2 inward. The first two must be pen
  // and the third clear, which pins the band at exactly 2 pixels.
  for (const auto& c : cases) EXPECT_EQ(frame.at<cv::Vec4b>(c.y, c.x), c.expected) << c.x << "," << c.y;
  // Counts drawn pixels by their nonzero alpha, whatever the colour.
  auto drawn = [](const cv::Mat& m) {
    cv::Mat alpha;
    cv::extractChannel(m, alpha, 3);
    return cv::countNonZero(alpha);
  };
  // A 2-pixel band leaves a clear interior of (10 - 4) x (8 - 4) = 24 pixels, so 80 - 24 = 56 are
  // drawn.
  EXPECT_EQ(drawn(frame), 10 * 8 - 6 * 4);

  // A band wider than half the window fills it; no band, nothing drawn; no window, no frame.
  EXPECT_EQ(drawn(WindowFrameImage({5, 3}, 0x000000FF, 7)), 15);
  // A zero-width band still gives a full-size image, but one with no opaque pixel.
  EXPECT_EQ(drawn(WindowFrameImage({4, 4}, 0xFFFFFF, 0)), 0);
  // A window with a zero side gives no image at all, not a transparent one.
  EXPECT_TRUE(WindowFrameImage({0, 8}, 0, 2).empty());
}

// Each test gets a private folder in root_. SetUp clears the recorded prompts, so Boxes() reports
// only the message boxes raised by the test itself.
class GlobalClassFiles : public plat::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    plat::Prompt::ClearRecords();
  }
  // Returns the texts of the recorded message boxes in the order they were raised.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::Prompt::Records()) texts.push_back(r.text);
    return texts;
  }
};

TEST_F(GlobalClassFiles, JpegKeepsThePrintWithinTolerance) {
  const cv::Mat print = SamplePrint();
  const fs::path base = root_ / "p";
  // The file is saved as ".JPG", yet the extension is reported in lower case, and loading by the
  // bare base name still finds it.
  ASSERT_TRUE(SaveJpeg(base.string() + ".JPG", print));
  EXPECT_EQ(GetFileExtension(base), "jpg");
  const cv::Mat loaded = LoadImageFile(base);
  ASSERT_EQ(loaded.size(), print.size());
  EXPECT_EQ(loaded.channels(), 1);
  // Lossy: compare the mean error, not bytes.
  EXPECT_LT(cv::norm(loaded, print, cv::NORM_L1) / static_cast<double>(print.total()), 6.0);
  // With no file under the base, the extension is empty and nothing loads.
  EXPECT_EQ(GetFileExtension(root_ / "missing"), "");
  EXPECT_TRUE(LoadImageFile(root_ / "missing").empty());
  // FileExists takes a wildcard pattern and answers 1 for a match, 0 for none.
  EXPECT_EQ(FileExists(root_ / "p.*"), 1);
  EXPECT_EQ(FileExists(root_ / "q*"), 0);
  EXPECT_TRUE(DeleteFileAnyExtension(base));
  EXPECT_EQ(FileExists(root_ / "p.*"), 0);
}

// A saved print is the user's alone, made new: never a file that another
// user made first under the name in a folder others may write.
TEST_F(GlobalClassFiles, PrintsAreSavedOnlyIntoNewFilesOfTheUsersOwn) {
  const cv::Mat print = SamplePrint();
  const fs::path folder = root_ / "shared";
  fs::create_directories(folder);
  // Mode 01777 makes the folder writable by everyone, with the sticky bit, so another user could
  // have placed a file under the name first.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", print, jpeg));
  // The umask is cleared so the 0600 checks show the mode the helpers set themselves rather than
  // one narrowed by the process mask; it is restored after the loop.
  const mode_t umask = ::umask(0);
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    ASSERT_TRUE(SaveJpeg(folder / "p.jpg", print));
    // The count returned is the bytes written: the 112-byte header plus print.total(). A refused
    // write returns 0.
    ASSERT_EQ(WriteRawImage(folder / "p.dat", print), 112 + print.total());
    EXPECT_EQ(fp_testing::ModeOf(folder / "p.jpg"), 0600u);
    EXPECT_EQ(fp_testing::ModeOf(folder / "p.dat"), 0600u);
    // The saved JPEG must be byte-identical to cv::imencode's output for the same print.
    EXPECT_EQ(plat::testing::ReadFile(folder / "p.jpg"), std::string(jpeg.begin(), jpeg.end()))
        << "the encoder's bytes, unchanged";
  }
  ::umask(umask);
  // Giving a file to another user needs root, so without it only the first half of the test runs.
  if (!fp_testing::MakeAnotherUsersFile(folder / "t.jpg") || !fp_testing::MakeAnotherUsersFile(folder / "t.dat"))
    GTEST_SKIP() << "needs root to give a file to another user";
  // On a name another user already owns, both writers refuse: SaveJpeg returns false,
  // WriteRawImage returns 0, and ownership of the files is unchanged.
  EXPECT_FALSE(SaveJpeg(folder / "t.jpg", print));
  EXPECT_EQ(WriteRawImage(folder / "t.dat", print), 0u);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "t.jpg"));
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "t.dat"));
}

// The extension comes from the first file matching base + ".*"; the file then
// loaded or deleted is base + "." + that extension, whatever its case.
TEST_F(GlobalClassFiles, TheFileUsedIsTheBaseWithTheExtensionFound) {
  const cv::Mat print = SamplePrint();
  const fs::path base = root_ / "p";
  // Only "p.old.jpg" exists. Its extension, taken after the last dot, is "jpg", so the file asked
  // for becomes "p.jpg", which does not exist.
  ASSERT_TRUE(SaveJpeg(base.string() + ".old.jpg", print));
  EXPECT_EQ(GetFileExtension(base), "jpg");
  EXPECT_TRUE(LoadImageFile(base).empty());  // no "p.jpg"
  // The delete aims at "p.jpg" too, so it fails and leaves "p.old.jpg" in place.
  EXPECT_FALSE(DeleteFileAnyExtension(base));
  EXPECT_EQ(FileExists(root_ / "p.old.jpg"), 1);

  ASSERT_EQ(WriteRawImage(root_ / "r.x.dat", print), 112 + print.total());
  ASSERT_EQ(WriteRawImage(root_ / "r.DAT", print), 112 + print.total());
  // With "r.x.dat" and "r.DAT" both present, the extension found is "dat". Load and delete then
  // act on "r.DAT" only, and "r.x.dat" survives.
  EXPECT_EQ(GetFileExtension(root_ / "r"), "dat");
  EXPECT_EQ(LoadImageFile(root_ / "r").size(), print.size());
  EXPECT_TRUE(DeleteFileAnyExtension(root_ / "r"));
  EXPECT_EQ(FileExists(root_ / "r.DAT"), 0);
  EXPECT_EQ(FileExists(root_ / "r.x.dat"), 1);
}

TEST_F(GlobalClassFiles, LoadIntoPictureReplacesThePictureAndReleaseEmptiesIt) {
  const cv::Mat print = SamplePrint();
  ASSERT_EQ(WriteRawImage(root_ / "r.dat", print), 112 + print.total());
  cv::Mat picture(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  // On success LoadIntoPicture returns the address of the picture it filled. The old 4 x 4 colour
  // content is replaced outright by the one-channel print.
  const cv::Mat* loaded = LoadIntoPicture(root_ / "r", picture);
  ASSERT_EQ(loaded, &picture);
  EXPECT_EQ(picture.channels(), 1);
  EXPECT_EQ(cv::norm(picture, print, cv::NORM_INF), 0);
  // Nothing to load: the picture is emptied all the same.
  EXPECT_EQ(LoadIntoPicture(root_ / "missing", picture), nullptr);
  // A failed load returns nullptr and still leaves the picture empty.
  EXPECT_TRUE(picture.empty());

  cv::Mat held = print.clone();
  // ReleaseImage empties the Mat; a second call on an empty Mat and a call with nullptr must both
  // be harmless.
  ReleaseImage(&held);
  EXPECT_TRUE(held.empty());
  ReleaseImage(&held);  // twice: nothing
  ReleaseImage(nullptr);
}

TEST_F(GlobalClassFiles, RawImageRoundTripAndKnownHeader) {
  const cv::Mat print = SamplePrint();
  const fs::path path = root_ / "r.dat";
  ASSERT_EQ(WriteRawImage(path, print), 112 + print.total());
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> header(112);
  in.read(reinterpret_cast<char*>(header.data()), 112);
  // Reads a 32-bit little-endian field at a byte offset of the header.
  auto field = [&](size_t at) { return header[at] | header[at + 1] << 8 | header[at + 2] << 16 | header[at + 3] << 24; };
  // The 32-bit record: size, channels, depth, width, height, image size, row step.
  EXPECT_EQ(field(0), 112);
  EXPECT_EQ(field(8), 1);
  EXPECT_EQ(field(16), 8);
  EXPECT_EQ(field(40), print.cols);
  EXPECT_EQ(field(44), print.rows);
  EXPECT_EQ(field(64), static_cast<int>(print.total()));
  EXPECT_EQ(field(72), print.cols);
  EXPECT_EQ(std::string(header.begin() + 20, header.begin() + 24), "GRAY");
  RawStatus status;
  // The status out-parameter reports why a read failed; Ok means the pixels were read.
  const cv::Mat back = ReadRawImage(path, &status);
  EXPECT_EQ(status, RawStatus::Ok);
  ASSERT_EQ(back.size(), print.size());
  EXPECT_EQ(cv::norm(back, print, cv::NORM_INF), 0);
  EXPECT_EQ(GetFileExtension(root_ / "r"), "dat");
  EXPECT_EQ(LoadImageFile(root_ / "r").size(), print.size());
  // A well-formed file raises no message box.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(GlobalClassFiles, MalformedRawFilesAreRefusedWithTheirBox) {
  // A 4-row by 5-column image: each row of 5 bytes is padded to an 8-byte step, so the file is 112
  // + 4 * 8 = 144 bytes.
  const std::vector<uint8_t> good = SerializeImage(cv::Mat(4, 5, CV_8UC1, cv::Scalar(9)));
  ASSERT_EQ(good.size(), 112u + 4 * 8u);
  // Returns a copy of the good file with one 32-bit little-endian header field overwritten at the
  // given offset.
  auto with = [&](size_t at, int32_t value) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RawStatus status;
    const char* box;
  } cases[] = {{"empty", {}, RawStatus::Empty, "Image file is empty"},
               {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 50), RawStatus::Corrupted,
                "Image file is corrupted"},
               {"pixels missing", std::vector<uint8_t>(good.begin(), good.end() - 1), RawStatus::Corrupted,
                "Image file is corrupted"},
               {"huge width", with(40, 0x7FFFFFFF), RawStatus::Corrupted, "Image file is corrupted"},
               {"negative height", with(44, -4), RawStatus::Corrupted, "Image file is corrupted"},
               {"depth 16", with(16, 16), RawStatus::Corrupted, "Image file is corrupted"},
               {"four channels", with(8, 4), RawStatus::Corrupted, "Image file is corrupted"}};
  for (const auto& c : cases) {
    // Records are cleared per case, so each case must raise exactly its own single box.
    plat::Prompt::ClearRecords();
    const fs::path path = root_ / "bad.dat";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    RawStatus status = RawStatus::Ok;
    EXPECT_TRUE(ReadRawImage(path, &status).empty()) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(Boxes(), std::vector<std::string>{c.box}) << c.name;
  }
  // A file that cannot be opened gives NotOpened, distinct from Empty and Corrupted.
  RawStatus status = RawStatus::Ok;
  EXPECT_TRUE(ReadRawImage(root_ / "none.dat", &status).empty());
  EXPECT_EQ(status, RawStatus::NotOpened);
}

// Pixel rows are padded to 4-byte steps, as the header's align and widthStep say.
TEST_F(GlobalClassFiles, RawRowsLieOnTheirFourByteSteps) {
  // With 2 rows of 3 pixels, each row is padded to 4 bytes: image size 2 * 4 = 8, total 120 bytes,
  // padding written as zero.
  const cv::Mat image = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  const fs::path path = root_ / "small.dat";
  ASSERT_EQ(WriteRawImage(path, image), 112u + 2 * 4u);
  const std::vector<uint8_t> bytes = SerializeImage(image);
  ASSERT_EQ(bytes.size(), 120u);
  auto field = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24; };
  EXPECT_EQ(field(64), 8) << "image size";
  EXPECT_EQ(field(72), 4) << "row step";
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 112, bytes.end()), (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));

  // A file laid out that way by another writer (padding bytes not zero), and
  // one of packed rows as earlier builds wrote them: the same pixels.
  std::vector<uint8_t> padded = bytes;
  // Offsets 115 and 119 are the padding byte at the end of each row (112 + 3 and 112 + 7). Nonzero
  // values there must not change the pixels read back.
  padded[115] = padded[119] = 0xEE;
  // Same header, but only the 6 pixel bytes with no padding; the reader must accept this shorter
  // layout too.
  std::vector<uint8_t> packed(bytes.begin(), bytes.begin() + 112);
  for (uint8_t p : {1, 2, 3, 4, 5, 6}) packed.push_back(p);
  for (const auto& [name, file] : {std::pair{"padded", padded}, std::pair{"packed", packed}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // The status starts as Corrupted, so finding Ok proves the read set it.
    RawStatus status = RawStatus::Corrupted;
    const cv::Mat back = ReadRawImage(path, &status);
    EXPECT_EQ(status, RawStatus::Ok) << name;
    ASSERT_EQ(back.size(), image.size()) << name;
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0) << name;
  }
}

// Picture files are decoded only when they hold what their name promises:
// anything else, or a damaged picture, loads nothing and never stops the process.
TEST_F(GlobalClassFiles, MalformedPictureFilesLoadNothing) {
  // 128 zero bytes followed by "DICM" form a DICOM preamble, a picture of a kind the loader must
  // not decode.
  std::vector<uint8_t> dicom(128, 0);
  for (char c : std::string("DICM")) dicom.push_back(static_cast<uint8_t>(c));
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", SamplePrint(), jpeg));
  std::vector<uint8_t> bmp;
  ASSERT_TRUE(cv::imencode(".bmp", cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), bmp));
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), png));
  // cut keeps the first n bytes. header overwrites four bytes from the given offset with one
  // value; at BMP offset 18, the width field, 0x7F in each byte makes a huge width.
  auto cut = [](const std::vector<uint8_t>& b, size_t n) { return std::vector<uint8_t>(b.begin(), b.begin() + n); };
  auto header = [](const std::vector<uint8_t>& b, size_t at, uint8_t v) {
    std::vector<uint8_t> c = b;
    c[at] = v;
    c[at + 1] = v;
    c[at + 2] = v;
    c[at + 3] = v;
    return c;
  };
  // A damaged picture of the right kind may still give what its decoder
  // recovered (always grey); a file of another kind gives nothing.
  struct Case {
    const char* name;
    const char* ext;
    std::vector<uint8_t> bytes;
    // When true, the load must give nothing. When false, it may give nothing or a one-channel grey
    // image recovered by the decoder.
    bool nothing;
  } cases[] = {
      {"dicom as jpg", ".jpg", dicom, true},
      {"dicom as bmp", ".bmp", dicom, true},
      {"png as jpg", ".jpg", png, true},
      {"empty jpg", ".jpg", {}, true},
      {"jpeg marker alone", ".jpg", cut(jpeg, 3), true},
      {"jpeg cut short", ".jpg", cut(jpeg, 200), false},
      {"bmp header cut short", ".bmp", cut(bmp, 20), true},
      {"bmp pixels missing", ".bmp", cut(bmp, bmp.size() - 40), false},
      {"bmp huge width", ".bmp", header(bmp, 18, 0x7F), true},
      {"bmp marker alone", ".bmp", {'B', 'M'}, true},
  };
  for (const auto& c : cases) {
    const fs::path base = root_ / "picture";
    // Old picture files are removed first, so exactly one file matches the base and its extension
    // is the case's.
    DeleteImageFiles(base);
    std::ofstream(base.string() + c.ext, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    const cv::Mat loaded = LoadImageFile(base);
    EXPECT_TRUE(c.nothing ? loaded.empty() : loaded.empty() || loaded.type() == CV_8UC1) << c.name;
  }
  // The sound files of both kinds still load.
  for (const auto& [ext, bytes] : {std::pair{".jpg", jpeg}, std::pair{".bmp", bmp}}) {
    // Intact JPEG and BMP files under the same loader must still give an image, so the refusals
    // above are not blanket failures.
    const fs::path base = root_ / "sound";
    DeleteImageFiles(base);
    std::ofstream(base.string() + ext, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(LoadImageFile(base).empty()) << ext;
  }
}

TEST(GlobalClassDates, TextsAndRanges) {
  // TZ is set to UTC and tzset applied, so the local-time texts below match the UTC dates in the
  // comments.
  plat::testing::ScopedEnv tz("TZ", std::string("UTC"));
  tzset();
  const std::time_t sunday = 1189296000;   // 2007-09-09 00:00:00 UTC, a Sunday
  const std::time_t tuesday = 1189468800;  // 2007-09-11
  EXPECT_EQ(TodayText(tuesday), "2007-09-11");
  EXPECT_EQ(YesterdayText(tuesday), "2007-09-10");
  // 3723 seconds is 1 h 2 min 3 s past midnight.
  EXPECT_EQ(NowText(tuesday + 3723), "2007-09-11 01:02:03");
  // DurationText takes milliseconds: 3723004 ms is 1 h 2 min 3 s and 4 ms.
  EXPECT_EQ(DurationText(3723004), "01:02:03.004");
  // The first time minus the second, in whole seconds.
  EXPECT_EQ(TimeDifference("2007-09-11 01:02:03", "2007-09-11 00:00:00"), 3723);
  struct Case {
    const char* name;
    DateRange got;
    DateRange expected;
  } cases[] = {{"this week on a Sunday", ThisWeekRange(sunday), {"2007-09-09", "2007-09-09"}},
               {"this week", ThisWeekRange(tuesday), {"2007-09-09", "2007-09-11"}},
               {"last week", LastWeekRange(tuesday), {"2007-09-02", "2007-09-08"}},
               {"this month", ThisMonthRange(tuesday), {"2007-09-01", "2007-09-11"}},
               {"last month", LastMonthRange(tuesday), {"2007-08-01", "2007-08-31"}},
               {"this year", ThisYearRange(tuesday), {"2007-01-01", "2007-09-11"}},
               {"last year", LastYearRange(tuesday), {"2006-01-01", "2006-12-31"}}};
  // Weeks run from Sunday, and "this" ranges end on the given day. On a Sunday this week is that
  // day alone; last week runs Sunday 2 to Saturday 8 September.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.from, c.expected.from) << c.name;
    EXPECT_EQ(c.got.to, c.expected.to) << c.name;
  }
}

}  // namespace
}  // namespace devbroker
