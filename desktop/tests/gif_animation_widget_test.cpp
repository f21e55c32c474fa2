// The dialogs' animation control: the GIF player's frames reach the screen one
// after another, a still picture is shown once, bad bytes are refused and
// leave nothing on show, and the program's own GIF resources play.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <set>

#include "clientparts/gif_writer.h"
#include "desktop/gif_animation_widget.h"
#include "desktop/gif_resources.h"
#include "qt_test_support.h"

namespace desktop {
namespace {

using clientparts::GifError;

constexpr int kWait = 30000;  // ms: generous, for a loaded machine

// Three whole-canvas frames, red, green and blue, 50 ms each.
std::vector<uint8_t> TrafficLights(int width, int height) {
  clientparts::GifPicture picture{width, height, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}}, 0, true, {}};
  for (uint8_t colour = 0; colour < 3; ++colour)
    picture.frames.push_back({0, 0, width, height, 5, 1, -1,
                              std::vector<uint8_t>(static_cast<std::size_t>(width) * height, colour)});
  std::string why;
  std::vector<uint8_t> bytes = clientparts::EncodeGif(picture, &why);
  EXPECT_FALSE(bytes.empty()) << why;
  return bytes;
}

// The colour the widget shows at (x, y), as 0xRRGGBB.
QRgb Shown(QWidget& widget, int x, int y) { return widget.grab().toImage().pixel(x, y) & 0xFFFFFF; }

class AnimationControl : public ::testing::Test {
 protected:
  void SetUp() override { testing::App(); }
};

TEST_F(AnimationControl, FramesOfAGifAdvanceOnTheScreen) {
  GifAnimationWidget widget;
  ASSERT_TRUE(widget.Load(TrafficLights(6, 4))) << widget.Player().LastErrorText();
  EXPECT_EQ(widget.size(), QSize(6, 4)) << "the control takes the animation's size";
  widget.show();
  ASSERT_TRUE(widget.Play());
  EXPECT_TRUE(widget.Player().Running());

  // Every frame's colour appears in the control in turn, and the frames go round.
  const std::set<QRgb> frames = {0xFF0000, 0x00FF00, 0x0000FF};
  std::set<QRgb> seen;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    if (const QRgb shown = Shown(widget, 3, 2); frames.count(shown)) seen.insert(shown);
    return seen == frames && widget.FramesDrawn() > 3;
  }, kWait)) << "frame colours seen: " << seen.size() << ", frames drawn: " << widget.FramesDrawn();

  // Hidden, the control rests; shown again, it plays on.
  widget.hide();
  EXPECT_FALSE(widget.Player().Running());
  const std::size_t drawn = widget.FramesDrawn();
  widget.show();
  EXPECT_TRUE(widget.Player().Running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return widget.FramesDrawn() > drawn + 1; }, kWait));

  widget.Stop();
  EXPECT_FALSE(widget.Player().Running());
}

TEST_F(AnimationControl, StillPicturesAreShownOnceAtTheirSize) {
  cv::Mat image(3, 5, CV_8UC3, cv::Scalar(40, 80, 160));  // blue, green, red
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", image, png));
  clientparts::GifPicture single{4, 2, {{10, 20, 30}, {0, 0, 0}}, 0, false, {{0, 0, 4, 2, 10, 1, -1, {0, 0, 0, 0, 0, 0, 0, 0}}}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    QSize size;
    QRgb colour;
  };
  const Case cases[] = {{"PNG", png, {5, 3}, 0xA05028}, {"GIF of one frame", clientparts::EncodeGif(single), {4, 2}, 0x0A141E}};
  for (const Case& c : cases) {
    GifAnimationWidget widget;
    ASSERT_TRUE(widget.Load(c.bytes)) << c.name << ": " << widget.Player().LastErrorText();
    widget.show();
    EXPECT_TRUE(widget.Play()) << c.name;
    EXPECT_FALSE(widget.Player().Running()) << c.name << ": no animation thread for one picture";
    EXPECT_EQ(widget.size(), c.size) << c.name;
    EXPECT_EQ(widget.FramesDrawn(), 1u) << c.name;
    EXPECT_EQ(Shown(widget, c.size.width() - 1, c.size.height() - 1), c.colour) << c.name;
  }
}

TEST_F(AnimationControl, BadBytesAreRefusedAndNothingIsShown) {
  const std::vector<uint8_t> good = TrafficLights(6, 4);
  std::vector<uint8_t> dicom(128, 0);
  dicom.insert(dicom.end(), {'D', 'I', 'C', 'M'});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    GifError error;
  };
  const Case cases[] = {{"no bytes", {}, GifError::Empty},
                        {"GIF signature alone", {'G', 'I', 'F', '8', '9', 'a'}, GifError::Malformed},
                        // Cut inside its colour table, before any frame is whole (a GIF cut after
                        // whole frames plays those).
                        {"GIF cut short", {good.begin(), good.begin() + 20}, GifError::Malformed},
                        {"DICOM preamble", dicom, GifError::NotAPicture},
                        {"text", {'h', 'e', 'l', 'l', 'o'}, GifError::NotAPicture}};
  for (const Case& c : cases) {
    GifAnimationWidget widget;
    ASSERT_TRUE(widget.Load(good));
    widget.show();
    ASSERT_TRUE(widget.Play());
    EXPECT_FALSE(widget.Load(c.bytes)) << c.name;
    EXPECT_EQ(widget.Player().LastError(), c.error) << c.name << ": " << widget.Player().LastErrorText();
    EXPECT_FALSE(widget.Player().Running()) << c.name << ": the previous animation is gone";
    EXPECT_FALSE(widget.Play()) << c.name << ": nothing to play";
    EXPECT_NE(Shown(widget, 3, 2), 0xFF0000u) << c.name << ": the previous picture is not left on show";
  }
  GifAnimationWidget widget;
  EXPECT_FALSE(widget.LoadResource(999)) << "the program has no such resource";
  EXPECT_EQ(widget.Resource(), 0);
}

// The program's GIF resources: the swipe sensor's (185) and the searching
// dialog's (140), each an animation of distinct frames at the size its
// dialog lays out.
TEST_F(AnimationControl, TheProgramsResourcesAreAnimationsOfTheirSize) {
  struct Case {
    int id;
    QSize size;
    std::size_t frames;
  };
  const Case cases[] = {{kSwipeAnimation, {139, 149}, 24}, {kSearchingAnimation, {195, 90}, 12}};
  for (const Case& c : cases) {
    GifAnimationWidget widget;
    ASSERT_TRUE(widget.LoadResource(c.id)) << c.id << ": " << widget.Player().LastErrorText();
    EXPECT_EQ(widget.Resource(), c.id);
    EXPECT_TRUE(widget.Player().Animated()) << c.id;
    EXPECT_EQ(widget.size(), c.size) << c.id;
    const auto& frames = widget.Player().Frames();
    ASSERT_EQ(frames.size(), c.frames) << c.id;
    std::set<std::vector<uint8_t>> distinct;
    for (const auto& frame : frames) distinct.insert(frame.pixels);
    EXPECT_GE(distinct.size(), c.frames - 4) << c.id << ": the frames move";
  }
}

}  // namespace
}  // namespace desktop
