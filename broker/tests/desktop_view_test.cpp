// The shipped library's view: without the plug-in (or with a library that is
// not one) there is no view, and the dialog runs headless.
#include <gtest/gtest.h>

#include "desktop_view.h"

namespace devbroker {
namespace {

TEST(DesktopView, NoPluginGivesNoView) {
  struct Case {
    const char* name;
    const char* library;
  } cases[] = {{"absent", "NOSUCHVIEW.DLL"}, {"not a view plug-in", "PLATFORM.DLL"}, {"not a library name", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoadDesktopView(c.library), nullptr) << c.name;
    EXPECT_EQ(LoadDesktopView(c.library), nullptr) << c.name << ", asked again";
  }
}

}  // namespace
}  // namespace devbroker
