/*
 * Tests that the ground truth of an impression is written to JSON and read back unchanged.
 * Malformed truth files must be refused with a message naming the file, and the output object must
 * stay untouched. Files go to a truth folder under FPSUITE_ROOT, or under /tmp when that variable
 * is not set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fpsynth/truth.h"

namespace fpsynth {
namespace {

std::string Folder() {
  const char* root = std::getenv("FPSUITE_ROOT");
  const std::string folder = std::string(root ? root : "/tmp") + "/truth";
  // The folder is created on each call, so whichever test writes first finds it present.
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(Truth, RoundTripsThroughJson) {
  const Finger f = MakeFinger(21);
  ImpressionParams p = RandomImpression(21, 1, 2);
  // A contact below 1 makes the written mask a partial one rather than the full area.
  p.contact = 0.6;
  const Impression imp = MakeImpression(f, p);
  const std::string path = Folder() + "/1_2.json";
  std::string error;
  ASSERT_TRUE(WriteTruth(path, f, imp, error)) << error;
  Truth t;
  ASSERT_TRUE(ReadTruth(path, t, error)) << error;
  EXPECT_EQ(t.width, imp.image.width);
  EXPECT_EQ(t.height, imp.image.height);
  EXPECT_EQ(t.mask, imp.mask);
  ASSERT_EQ(t.minutiae.size(), imp.minutiae.size());
  for (size_t i = 0; i < t.minutiae.size(); ++i) {
    EXPECT_DOUBLE_EQ(t.minutiae[i].x, imp.minutiae[i].x);
    EXPECT_DOUBLE_EQ(t.minutiae[i].angle, imp.minutiae[i].angle);
    EXPECT_EQ(t.minutiae[i].kind, imp.minutiae[i].kind);
  }
  EXPECT_EQ(t.cores.size(), imp.cores.size());
}

struct BadTruth {
  const char* name;
  const char* text;  // nullptr: no file at all
};
// Each text is a broken truth file; the mask appears as one list per row of run ends, which must
// be even in number and must lie within the width.
const BadTruth kBad[] = {
    {"missing file", nullptr},
    {"not json", "this is not json"},
    {"empty object", "{}"},
    {"truncated", R"({"width":4,"height":2,"dpi":500,"finger":{"period":9},"minutiae":[)"},
    {"wrong row count", R"({"width":4,"height":2,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[[0,1]]})"},
    {"run past the edge", R"({"width":4,"height":1,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[[2,9]]})"},
    {"odd run ends", R"({"width":4,"height":1,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[[2]]})"},
    {"negative size", R"({"width":-4,"height":1,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[[]]})"},
    {"minutia without x", R"({"width":4,"height":1,"dpi":500,"finger":{"period":9},"minutiae":[{"y":1,"angle":0,"kind":"ending"}],"cores":[],"deltas":[],"mask":[[]]})"},
    {"huge mask", R"({"width":100000,"height":100000,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[]})"},
    {"string for number", R"({"width":"4","height":1,"dpi":500,"finger":{"period":9},"minutiae":[],"cores":[],"deltas":[],"mask":[[]]})"},
};

TEST(Truth, MalformedFilesAreRefusedWithAMessage) {
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    const std::string path = Folder() + "/bad.json";
    // The previous case's file is removed, so the missing-file case really has no file.
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    Truth t;
    // A value no read would produce, to see that a failed read leaves the output as it was.
    t.width = 77;
    std::string error;
    EXPECT_FALSE(ReadTruth(path, t, error));
    EXPECT_NE(error.find("bad.json"), std::string::npos) << error;
    EXPECT_EQ(t.width, 77);  // left untouched
  }
}

}  // namespace
}  // namespace fpsynth
