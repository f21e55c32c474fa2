// The animated picture: GIF fixtures written with the client's encoder, played on
// the virtual clock; truncated and corrupt GIFs; still pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "clientparts/gif_animation.h"
#include "clientparts/gif_writer.h"
#include "plat/clock.h"

namespace clientparts {
namespace {

// Palette of every fixture: 0 white, 1 red, 2 green, 3 blue.
constexpr Colour kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000;

using FrameSpec = GifFrameImage;

// A fixture on the four-colour palette; GIF bytes made by the encoder.
std::vector<uint8_t> MakeGif(int width, int height, const std::vector<FrameSpec>& frames) {
  GifPicture picture{width, height, {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, 0, false, frames};
  std::string why;
  std::vector<uint8_t> bytes = EncodeGif(picture, &why);
  EXPECT_FALSE(bytes.empty()) << why;
  return bytes;
}

Colour PixelAt(const ImageBitmap& image, int x, int y) {
  const uint8_t* p = &image.Pixels()[(static_cast<std::size_t>(y) * image.Width() + x) * 4];
  return static_cast<Colour>(p[2]) | (static_cast<Colour>(p[1]) << 8) | (static_cast<Colour>(p[0]) << 16);
}

// Three frames on a 4 x 2 canvas: red left half (3 hundredths), green right
// half (5 hundredths), a blue corner without a graphic control extension.
std::vector<uint8_t> ThreeFrames() {
  return MakeGif(4, 2, {{0, 0, 2, 2, 3, 0, -1, {1, 1, 1, 1}},
                        {2, 0, 2, 2, 5, 1, -1, {2, 2, 2, 2}},
                        {0, 0, 1, 1, -1, 0, -1, {3}}});
}

// Records each shown frame with the clock and the canvas, up to `limit` frames.
struct FrameLog {
  explicit FrameLog(std::size_t limit) : limit(limit) {}
  struct Entry {
    std::size_t index;
    uint64_t timeMs;
    ImageBitmap canvas;
  };
  void Add(std::size_t index, const CGifAnimation& animation) {
    std::lock_guard<std::mutex> guard(lock);
    if (entries.size() < limit) entries.push_back({index, plat::CurrentClock().NowMs(), animation.Canvas()});
  }
  // Waits (in real time, generously) until `limit` frames were shown.
  bool WaitFull() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (entries.size() >= limit) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::size_t limit;
  std::mutex lock;
  std::vector<Entry> entries;
};

class GifAnimationTest : public ::testing::Test {
 protected:
  plat::VirtualClock clock_{1000};
  plat::ScopedClock scoped_{clock_};
};

TEST_F(GifAnimationTest, FramesAndDelaysOfTheFixture) {
  CGifAnimation animation;
  ASSERT_TRUE(animation.Load(ThreeFrames())) << animation.LastErrorText();
  EXPECT_TRUE(animation.Animated());
  EXPECT_EQ(animation.Width(), 4);
  EXPECT_EQ(animation.Height(), 2);
  EXPECT_EQ(animation.Background(), kWhite);
  const auto& frames = animation.Frames();
  ASSERT_EQ(frames.size(), 3u);
  const int delays[] = {3, 5, -1}, disposals[] = {0, 1, 0}, lefts[] = {0, 2, 0}, widths[] = {2, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].delay, delays[i]) << i;
    EXPECT_EQ(frames[i].disposal, disposals[i]) << i;
    EXPECT_EQ(frames[i].left, lefts[i]) << i;
    EXPECT_EQ(frames[i].width, widths[i]) << i;
  }
  EXPECT_EQ(PixelAt(animation.Canvas(), 0, 0), CGifAnimation::kCanvasColour);

  // Any version text after "GIF" is read as a GIF.
  std::vector<uint8_t> otherVersion = ThreeFrames();
  std::copy_n("12z", 3, otherVersion.begin() + 3);
  ASSERT_TRUE(animation.Load(otherVersion)) << animation.LastErrorText();
  EXPECT_EQ(animation.Frames().size(), 3u);
}

// Delays of 3 and no extension show a frame for 100 ms, 5 for 50 ms; after the
// last frame the canvas is cleared to the background before frame 0 again.
TEST_F(GifAnimationTest, PlaysWithDelaysAndClearsBeforeStartingAgain) {
  FrameLog log(5);
  CGifAnimation animation([&](std::size_t index) { log.Add(index, animation); });
  ASSERT_TRUE(animation.Load(ThreeFrames()));
  animation.Draw();
  ASSERT_TRUE(log.WaitFull());
  animation.Stop();
  EXPECT_FALSE(animation.Running());

  const auto& e = log.entries;
  const std::size_t order[] = {0, 1, 2, 0, 1};
  const uint64_t gaps[] = {100, 50, 100, 100};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(e[i].index, order[i]) << i;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(e[i + 1].timeMs - e[i].timeMs, gaps[i]) << i;

  EXPECT_EQ(PixelAt(e[0].canvas, 0, 0), kRed);
  EXPECT_EQ(PixelAt(e[0].canvas, 3, 1), CGifAnimation::kCanvasColour);
  EXPECT_EQ(PixelAt(e[1].canvas, 3, 1), kGreen);
  EXPECT_EQ(PixelAt(e[2].canvas, 0, 0), kBlue);
  EXPECT_EQ(PixelAt(e[2].canvas, 1, 1), kRed);
  EXPECT_EQ(PixelAt(e[3].canvas, 0, 0), kRed);
  EXPECT_EQ(PixelAt(e[3].canvas, 3, 1), kWhite);  // cleared, not the green of the last round
}

TEST_F(GifAnimationTest, DisposalOfAFrameBeforeTheNext) {
  struct Case {
    int disposal;
    Colour underNextFrame;
  };
  const Case cases[] = {{1, kRed}, {2, kWhite}, {3, kBlue}};
  for (const Case& c : cases) {
    FrameLog log(3);
    CGifAnimation animation([&](std::size_t index) { log.Add(index, animation); });
    ASSERT_TRUE(animation.Load(MakeGif(3, 1, {{0, 0, 3, 1, 10, 0, -1, {3, 3, 3}},
                                              {1, 0, 1, 1, 10, c.disposal, -1, {1}},
                                              {0, 0, 1, 1, 10, 0, -1, {2}}})));
    animation.Draw();
    ASSERT_TRUE(log.WaitFull());
    animation.Stop();
    EXPECT_EQ(PixelAt(log.entries[1].canvas, 1, 0), kRed) << c.disposal;
    EXPECT_EQ(PixelAt(log.entries[2].canvas, 1, 0), c.underNextFrame) << c.disposal;
    EXPECT_EQ(PixelAt(log.entries[2].canvas, 0, 0), kGreen) << c.disposal;
  }
}

// Stopped while it shows a frame to be restored afterwards, the animation
// keeps what lay under that frame: started again it restores it first, and the
// frame's disposal brings back the canvas it was drawn over, not the frame.
TEST_F(GifAnimationTest, AStopKeepsWhatLayUnderTheFrameShown) {
  FrameLog first(1), second(2);
  FrameLog* log = &first;
  CGifAnimation animation([&](std::size_t index) { log->Add(index, animation); });
  ASSERT_TRUE(animation.Load(MakeGif(2, 1, {{0, 0, 1, 1, 60000, 3, -1, {1}}, {1, 0, 1, 1, 10, 0, -1, {2}}})));
  {
    // On the real clock the first frame stays for ten minutes: the stop comes while it shows.
    plat::SetClock(nullptr);
    animation.Draw();
    const bool shown = first.WaitFull();
    animation.Stop();
    plat::SetClock(&clock_);
    ASSERT_TRUE(shown);
  }
  EXPECT_EQ(PixelAt(first.entries[0].canvas, 0, 0), kRed);
  log = &second;
  animation.Draw();
  ASSERT_TRUE(second.WaitFull());
  animation.Stop();
  EXPECT_EQ(second.entries[1].index, 1u);
  EXPECT_EQ(PixelAt(second.entries[1].canvas, 0, 0), CGifAnimation::kCanvasColour);
  EXPECT_EQ(PixelAt(second.entries[1].canvas, 1, 0), kGreen);
}

TEST_F(GifAnimationTest, SingleFrameIsShownStillWithTransparency) {
  std::size_t shown = 0;
  CGifAnimation animation([&](std::size_t) { ++shown; });
  ASSERT_TRUE(animation.Load(MakeGif(2, 1, {{0, 0, 2, 1, 0, 0, 1, {1, 2}}})));
  EXPECT_TRUE(animation.Draw());
  EXPECT_FALSE(animation.Running());
  EXPECT_EQ(shown, 1u);
  const ImageBitmap canvas = animation.Canvas();
  EXPECT_EQ(PixelAt(canvas, 0, 0), CGifAnimation::kCanvasColour);  // transparent: not drawn
  EXPECT_EQ(PixelAt(canvas, 1, 0), kGreen);
}

// Draw answers true only for a picture it has drawn: a still one. Starting
// the animation thread answers false, as does a control with nothing loaded.
TEST_F(GifAnimationTest, DrawAnswersTrueOnlyForAStillPictureDrawn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: nothing loaded
    bool drawn;
    bool running;
  };
  const Case cases[] = {
      {"nothing loaded", {}, false, false},
      {"a GIF of one frame", MakeGif(2, 1, {{0, 0, 2, 1, 0, 0, -1, {1, 2}}}), true, false},
      {"an animation", ThreeFrames(), false, true},
  };
  for (const Case& c : cases) {
    CGifAnimation animation;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(animation.Load(c.bytes)) << c.name;
    }
    EXPECT_EQ(animation.Draw(), c.drawn) << c.name;
    EXPECT_EQ(animation.Draw(), c.drawn) << c.name << ", drawn again";
    EXPECT_EQ(animation.Running(), c.running) << c.name;
  }
}

// A GIF cut anywhere: the frames read whole before the cut are kept (one
// alone is shown still, two or more play); cut before the first frame is
// whole, the load fails cleanly.
TEST_F(GifAnimationTest, TruncatedGifsKeepTheFramesReadWhole) {
  const std::vector<FrameSpec> specs = {{0, 0, 2, 2, 3, 0, -1, {1, 1, 1, 1}},
                                        {2, 0, 2, 2, 5, 1, -1, {2, 2, 2, 2}},
                                        {0, 0, 1, 1, -1, 0, -1, {3}}};
  const std::vector<uint8_t> full = ThreeFrames();
  // Where the first k frames end: the k-frame GIF less its trailer is the start of the whole one.
  std::vector<std::size_t> ends;
  for (std::size_t k = 1; k <= specs.size(); ++k) {
    const std::vector<uint8_t> part = MakeGif(4, 2, std::vector<FrameSpec>(specs.begin(), specs.begin() + k));
    ASSERT_TRUE(std::equal(part.begin(), part.end() - 1, full.begin())) << k;
    ends.push_back(part.size() - 1);
  }
  for (std::size_t length = 0; length < full.size(); ++length) {
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= length) ++whole;
    CGifAnimation animation;
    const bool loaded = animation.Load(std::span(full.data(), length));
    EXPECT_EQ(loaded, whole > 0) << length;
    EXPECT_EQ(animation.Frames().size(), whole) << length;
    EXPECT_EQ(animation.LastError() == GifError::None, whole > 0) << length;
    EXPECT_EQ(animation.Draw(), whole == 1) << length << ": a single frame is drawn still";
    EXPECT_EQ(animation.Running(), whole > 1) << length;
    animation.Stop();
  }
}

// A frame whose picture data does not decode is skipped; the frames before
// and after it play.
TEST_F(GifAnimationTest, AFrameThatDoesNotDecodeIsSkipped) {
  const std::vector<FrameSpec> specs = {{0, 0, 2, 2, 3, 0, -1, {1, 1, 1, 1}},
                                        {2, 0, 2, 2, 5, 1, -1, {2, 2, 2, 2}},
                                        {0, 0, 1, 1, -1, 0, -1, {3}}};
  std::vector<uint8_t> gif = ThreeFrames();
  const std::size_t secondStart = MakeGif(4, 2, {specs[0]}).size() - 1;
  // The second frame: graphic control extension (8 bytes), image descriptor
  // (10), code size (1), then its first data block's length and bytes.
  const std::size_t block = secondStart + 8 + 10 + 1;
  ASSERT_EQ(gif[secondStart], 0x21);
  ASSERT_EQ(gif[secondStart + 8], 0x2C);
  ASSERT_GT(gif[block], 0);
  std::fill_n(gif.begin() + static_cast<std::ptrdiff_t>(block) + 1, gif[block], uint8_t{0xFF});
  CGifAnimation animation;
  ASSERT_TRUE(animation.Load(gif)) << animation.LastErrorText();
  ASSERT_EQ(animation.Frames().size(), 2u);
  EXPECT_EQ(animation.Frames()[0].delay, 3);
  EXPECT_EQ(animation.Frames()[1].delay, -1) << "the third frame, without its own extension";
  EXPECT_EQ(animation.Frames()[1].width, 1);
}

// GIF bytes written block by block on the fixtures' four colours, for blocks
// the encoder never writes: frames without a colour table or without pixels,
// several control extensions before one image, extensions of other kinds.
class GifBytes {
 public:
  GifBytes(int width, int height, bool globalTable) {
    bytes_ = {'G', 'I', 'F', '8', '9', 'a'};
    Word(width);
    Word(height);
    bytes_.insert(bytes_.end(), {static_cast<uint8_t>(globalTable ? 0x81 : 0x01), 0, 0});
    if (globalTable) Palette();
  }
  GifBytes& Control(int delay, int disposal) {
    bytes_.insert(bytes_.end(), {0x21, 0xF9, 4, static_cast<uint8_t>(disposal << 2)});
    Word(delay);
    bytes_.insert(bytes_.end(), {0, 0});
    return *this;
  }
  GifBytes& Extension(uint8_t label, std::vector<uint8_t> block) {
    bytes_.insert(bytes_.end(), {0x21, label, static_cast<uint8_t>(block.size())});
    bytes_.insert(bytes_.end(), block.begin(), block.end());
    bytes_.push_back(0);
    return *this;
  }
  // The picture data clears the code table before every pixel, so its codes stay 3 bits wide.
  GifBytes& Image(int left, int top, int width, int height, bool localTable, const std::vector<uint8_t>& indices) {
    bytes_.push_back(0x2C);
    for (int v : {left, top, width, height}) Word(v);
    bytes_.push_back(localTable ? 0x81 : 0x00);
    if (localTable) Palette();
    std::vector<int> codes;
    for (uint8_t index : indices) codes.insert(codes.end(), {4, index});
    codes.push_back(5);
    std::vector<uint8_t> data;
    uint32_t bits = 0, count = 0;
    for (int code : codes) {
      bits |= static_cast<uint32_t>(code) << count;
      for (count += 3; count >= 8; count -= 8, bits >>= 8) data.push_back(static_cast<uint8_t>(bits));
    }
    if (count > 0) data.push_back(static_cast<uint8_t>(bits));
    bytes_.insert(bytes_.end(), {2, static_cast<uint8_t>(data.size())});
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.push_back(0);
    return *this;
  }
  std::vector<uint8_t> End() {
    bytes_.push_back(0x3B);
    return bytes_;
  }

 private:
  void Word(int v) { bytes_.insert(bytes_.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  void Palette() { bytes_.insert(bytes_.end(), {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}); }
  std::vector<uint8_t> bytes_;
};

// A frame takes its delay and disposal from the first control extension
// before its image; a frame the picture decoder cannot draw (no colour table,
// no pixels) is skipped and the others play; extensions that draw nothing
// (plain text, a kind the player does not know) are stepped over.
TEST_F(GifAnimationTest, FramesAreReadBlockByBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<int> delays;  // of the frames loaded
    std::vector<int> disposals;
  };
  const Case cases[] = {
      {"two control extensions before an image",
       GifBytes(2, 1, true).Control(10, 1).Control(20, 2).Image(0, 0, 1, 1, false, {1}).Control(30, 3)
           .Image(1, 0, 1, 1, false, {2}).End(),
       {10, 30}, {1, 3}},
      {"a frame without a colour table",
       GifBytes(2, 1, false).Control(10, 0).Image(0, 0, 1, 1, true, {1}).Control(20, 0)
           .Image(1, 0, 1, 1, false, {2}).Control(30, 0).Image(1, 0, 1, 1, true, {3}).End(),
       {10, 30}, {0, 0}},
      {"frames without pixels",
       GifBytes(2, 1, true).Control(10, 0).Image(0, 0, 1, 1, false, {1}).Control(20, 0)
           .Image(0, 0, 0, 1, false, {}).Control(25, 0).Image(0, 0, 1, 0, false, {}).Control(30, 0)
           .Image(1, 0, 1, 1, false, {2}).End(),
       {10, 30}, {0, 0}},
      {"one frame left of two",
       GifBytes(2, 1, false).Control(10, 0).Image(0, 0, 1, 1, false, {1}).Control(20, 0)
           .Image(1, 0, 1, 1, true, {2}).End(),
       {20}, {0}},
      {"plain text and unknown extensions",
       GifBytes(2, 1, true).Control(10, 0).Image(0, 0, 1, 1, false, {1})
           .Extension(0x01, std::vector<uint8_t>(12, 0)).Extension(0x02, {'x'}).Control(30, 0)
           .Image(1, 0, 1, 1, false, {2}).End(),
       {10, 30}, {0, 0}},
  };
  for (const Case& c : cases) {
    CGifAnimation animation;
    ASSERT_TRUE(animation.Load(c.bytes)) << c.name << ": " << animation.LastErrorText();
    std::vector<int> delays, disposals;
    for (const GifFrame& frame : animation.Frames()) {
      delays.push_back(frame.delay);
      disposals.push_back(frame.disposal);
    }
    EXPECT_EQ(delays, c.delays) << c.name;
    EXPECT_EQ(disposals, c.disposals) << c.name;
    EXPECT_EQ(animation.Draw(), c.delays.size() == 1) << c.name << ": one frame left is shown still";
    animation.Stop();
  }
  // A logical screen of no size loads its frames and shows nothing of them.
  CGifAnimation empty;
  ASSERT_TRUE(empty.Load(GifBytes(0, 0, true).Control(10, 0).Image(0, 0, 1, 1, false, {1}).Control(20, 0)
                             .Image(0, 0, 1, 1, false, {2}).End()))
      << empty.LastErrorText();
  EXPECT_EQ(empty.Frames().size(), 2u);
  EXPECT_EQ(empty.Width(), 0);
  EXPECT_FALSE(empty.Canvas().HasImage());
  // Without any frame the decoder can draw, nothing is loaded.
  CGifAnimation animation;
  EXPECT_FALSE(animation.Load(GifBytes(2, 1, false).Image(0, 0, 1, 1, false, {1}).End()));
  EXPECT_EQ(animation.LastError(), GifError::NoFrames) << animation.LastErrorText();
}

TEST_F(GifAnimationTest, CorruptBytesNeverCrash) {
  const std::vector<uint8_t> full = ThreeFrames();
  for (std::size_t at = 0; at < full.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x2C}, uint8_t{0x21}, uint8_t{0x3B},
                          static_cast<uint8_t>(full[at] ^ 0x55)}) {
      std::vector<uint8_t> bytes = full;
      bytes[at] = value;
      CGifAnimation animation;
      if (animation.Load(bytes)) {
        ASSERT_FALSE(animation.Frames().empty());
        EXPECT_LE(animation.Width(), kMaxGifSide);
      } else {
        EXPECT_NE(animation.LastError(), GifError::None);
      }
    }
  }
}

TEST_F(GifAnimationTest, BadInputGivesItsError) {
  std::vector<uint8_t> hugeScreen = MakeGif(4, 2, {{0, 0, 1, 1, -1, 0, -1, {1}}});
  hugeScreen[6] = hugeScreen[7] = hugeScreen[8] = hugeScreen[9] = 0xFF;
  std::vector<uint8_t> hugeFrame = MakeGif(4, 2, {{0, 0, 1, 1, -1, 0, -1, {1}}});
  ASSERT_EQ(hugeFrame[25], 0x2C);  // the image descriptor after the 4-colour table
  hugeFrame[30] = hugeFrame[31] = hugeFrame[32] = hugeFrame[33] = 0xFF;
  std::vector<uint8_t> noImages = MakeGif(4, 2, {});
  const std::vector<uint8_t> tooManyFrames =
      MakeGif(4, 2, std::vector<FrameSpec>(kMaxGifFrames + 1, FrameSpec{0, 0, 1, 1, -1, 0, -1, {1}}));
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    GifError error;
  };
  const Case cases[] = {{"empty", {}, GifError::Empty},
                        {"GIF signature alone", {'G', 'I', 'F'}, GifError::Malformed},
                        {"huge logical screen", hugeScreen, GifError::TooLarge},
                        {"huge frame", hugeFrame, GifError::TooLarge},
                        {"no images", noImages, GifError::NoFrames},
                        {"too many frames", tooManyFrames, GifError::TooLarge},
                        {"not a picture", text, GifError::NotAPicture}};
  for (const Case& c : cases) {
    CGifAnimation animation;
    EXPECT_FALSE(animation.Load(c.bytes)) << c.name;
    EXPECT_EQ(animation.LastError(), c.error) << c.name << ": " << animation.LastErrorText();
  }
  CGifAnimation animation;
  EXPECT_FALSE(animation.LoadFile("/nonexistent/anim.gif"));
  EXPECT_EQ(animation.LastError(), GifError::Unreadable);
}

TEST_F(GifAnimationTest, OtherPicturesAreShownStillAtTheirSize) {
  cv::Mat image(2, 3, CV_8UC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x, 50 + y, 200);
  for (const char* format : {".png", ".bmp"}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(format, image, bytes));
    CGifAnimation animation;
    ASSERT_TRUE(animation.Load(bytes)) << format << animation.LastErrorText();
    EXPECT_FALSE(animation.Animated()) << format;
    EXPECT_EQ(animation.Width(), 3) << format;
    EXPECT_EQ(animation.Height(), 2) << format;
    EXPECT_TRUE(animation.Draw()) << format;
    EXPECT_FALSE(animation.Running()) << format;
    EXPECT_EQ(PixelAt(animation.Canvas(), 2, 1), (Colour{200} | (51u << 8) | (20u << 16))) << format;
  }
}

// Only the bytes of a GIF, BMP, JPEG or PNG are decoded: a file that begins
// otherwise (a DICOM preamble, another format, noise) is no picture, and a
// broken or cut BMP, JPEG or PNG fails cleanly or shows what it holds.
TEST_F(GifAnimationTest, MalformedPicturesNeverCrash) {
  auto bytesOf = [](std::string_view prefix, std::size_t zeros, std::string_view suffix) {
    std::vector<uint8_t> bytes(prefix.begin(), prefix.end());
    bytes.resize(bytes.size() + zeros, 0);
    bytes.insert(bytes.end(), suffix.begin(), suffix.end());
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case refused[] = {
      {"DICOM preamble", bytesOf("", 128, "DICM")},
      {"BMP signature over a DICOM preamble", bytesOf("BM", 126, "DICM")},
      {"BMP signature alone", bytesOf("BM", 0, "")},
      {"JPEG signature and noise", bytesOf("\xFF\xD8\xFF", 40, "\xFF\xD9")},
      {"PNG signature alone", bytesOf("\x89PNG\r\n\x1A\n", 0, "")},
      {"PNG signature and zeros", bytesOf("\x89PNG\r\n\x1A\n", 64, "")},
      {"PGM", bytesOf("P5\n2 2\n255\n", 4, "")},
      {"TIFF", bytesOf("II*", 20, "")},
      {"Sun raster", bytesOf("\x59\xA6\x6A\x95", 40, "")},
      {"Radiance", bytesOf("#?RADIANCE\n", 10, "")},
  };
  for (const Case& c : refused) {
    CGifAnimation animation;
    EXPECT_FALSE(animation.Load(c.bytes)) << c.name;
    EXPECT_EQ(animation.LastError(), GifError::NotAPicture) << c.name;
    EXPECT_TRUE(animation.Frames().empty()) << c.name;
  }
  cv::Mat image(6, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  for (const char* format : {".png", ".bmp", ".jpg"}) {
    std::vector<uint8_t> full;
    ASSERT_TRUE(cv::imencode(format, image, full));
    for (std::size_t length = 0; length < full.size(); ++length) {
      CGifAnimation animation;
      if (animation.Load(std::span(full.data(), length))) {
        EXPECT_EQ(animation.Width(), 5) << format << " cut at " << length;
      } else {
        EXPECT_NE(animation.LastError(), GifError::None) << format << " cut at " << length;
      }
    }
  }
}

TEST_F(GifAnimationTest, StoppingIsHarmlessInEveryState) {
  CGifAnimation idle;
  idle.Stop();
  idle.Stop();
  idle.Unload();
  EXPECT_FALSE(idle.Draw());

  FrameLog log(2);
  {
    CGifAnimation animation([&](std::size_t index) { log.Add(index, animation); });
    ASSERT_TRUE(animation.Load(ThreeFrames()));
    animation.Draw();
    animation.Draw();  // a second Draw starts no second thread
    ASSERT_TRUE(log.WaitFull());
    // Loading again stops the running animation first.
    ASSERT_TRUE(animation.Load(ThreeFrames()));
    EXPECT_FALSE(animation.Running());
    animation.Draw();
    animation.Stop();
    animation.Stop();
    animation.Draw();
    EXPECT_TRUE(animation.Running());
  }  // destroyed while running: stopped and joined
}

// The encoder writes only consistent pictures: it says why it refuses one.
TEST(GifWriter, InconsistentPicturesAreRefusedWithTheReason) {
  const GifPicture good{2, 1, {{0, 0, 0}, {255, 255, 255}}, 0, true, {{0, 0, 2, 1, 10, 1, -1, {0, 1}}}};
  auto with = [&](auto change) {
    GifPicture p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    GifPicture picture;
  };
  const Case cases[] = {
      {"no canvas", with([](GifPicture& p) { p.width = 0; })},
      {"no palette", with([](GifPicture& p) { p.palette.clear(); })},
      {"background outside the palette", with([](GifPicture& p) { p.background = 2; })},
      {"frame past the canvas limits", with([](GifPicture& p) { p.frames[0].left = 0xFFFF; })},
      {"pixels missing", with([](GifPicture& p) { p.frames[0].indices.pop_back(); })},
      {"pixel outside the palette", with([](GifPicture& p) { p.frames[0].indices[1] = 2; })},
      {"transparent outside the palette", with([](GifPicture& p) { p.frames[0].transparent = 5; })},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_TRUE(EncodeGif(c.picture, &why).empty()) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // The consistent one (a palette of two, looping) plays back as written.
  CGifAnimation animation;
  ASSERT_TRUE(animation.Load(EncodeGif(good))) << animation.LastErrorText();
  ASSERT_EQ(animation.Frames().size(), 1u);
  EXPECT_EQ(animation.Frames()[0].delay, 10);
  EXPECT_EQ(animation.Frames()[0].opaque, (std::vector<uint8_t>{1, 1}));
}

}  // namespace
}  // namespace clientparts
