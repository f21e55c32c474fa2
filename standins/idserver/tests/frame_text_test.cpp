/*
 * Checks ClassifyFrame against the text forms the client and the broker send. An empty text is a
 * confirmation, a side letter L or R opens a template header, A opens an identification header,
 * and any other text is a request. A header with a minutia count in its third part is a minutia
 * template; one without is an engine template. Malformed headers yield an empty result.
 */
#include "frame_text.h"

#include <gtest/gtest.h>

namespace idserver {
namespace {

TEST(ClassifyFrame, HeaderFormsOfBothCallers) {
  struct Case {
    const char* text;
    FrameText::Type type;
    char side;
    size_t size;
    TemplateKind kind;
    int32_t count;
  } cases[] = {
      {"", FrameText::Confirmation, 0, 0, TemplateKind::Engine, 0},
      {"L||||300||||1", FrameText::TemplateHeader, 'L', 300, TemplateKind::Engine, 0},
      {"R||||250||||1", FrameText::TemplateHeader, 'R', 250, TemplateKind::Engine, 0},
      {"L||||500||||27||||1", FrameText::TemplateHeader, 'L', 500, TemplateKind::Minutia, 27},
      {"A||||300||||7", FrameText::IdentificationHeader, 'A', 300, TemplateKind::Engine, 0},
      {"A||||500||||27||||1", FrameText::IdentificationHeader, 'A', 500, TemplateKind::Minutia, 27},
      {"VI||||1234", FrameText::Request, 0, 0, TemplateKind::Engine, 0},
      {"I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", FrameText::Request, 0, 0, TemplateKind::Engine, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ClassifyFrame(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, c.type);
    // Side, size, kind and count are compared only for the two header types, since for
    // confirmations and requests those fields are not checked here.
    if (c.type == FrameText::TemplateHeader || c.type == FrameText::IdentificationHeader) {
      EXPECT_EQ(f->side, c.side);
      EXPECT_EQ(f->size, c.size);
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->count, c.count);
    }
  }
}

// Refused cases: a missing, non-numeric, zero, negative or over-1024 size, too few or too many
// parts, and minutia counts that do not fit the stated size or the template.
TEST(ClassifyFrame, MalformedHeadersAreRefused) {
  const char* bad[] = {
      "L||||", "L||||abc||||1", "L||||0||||1", "L||||1025||||1", "L||||-5||||1", "L||||300",
      "L||||300||||1||||2||||3", "L||||500||||61||||1",  // more minutiae than a template holds
      "L||||60||||11||||1",                              // 11 minutiae need 66 bytes
      "A||||99999999||||1", "R||||||||1",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ClassifyFrame(t));
  }
}

}  // namespace
}  // namespace idserver
