// Binding of sensor control's background clearing, with a stand-in
// sensor-control library beside the program that has the entry or lacks it.
#include <gtest/gtest.h>

#include "ext/background_clear.h"
#include "plat/library.h"

namespace {

// The library found must be the stand-in beside this program.
void ExpectStandInBesideProgram() {
  plat::Library beside =
      plat::Library::Open("SENCTL.DLL", reinterpret_cast<const void*>(&ridge::ext::BindBackgroundClear));
  ASSERT_TRUE(beside.IsOpen()) << plat::Library::LastLoaderMessage();
  ASSERT_NE(beside.Bind<int (*)()>("senctlGetVersion"), nullptr);
}

#ifdef EXPECT_ENTRY
TEST(BackgroundClearBinding, LibraryWithTheEntryIsBound) {
  ExpectStandInBesideProgram();
  ridge::ext::BindBackgroundClear();
  EXPECT_NE(ridge::ext::BoundBackgroundClear(), nullptr);
}
#else
TEST(BackgroundClearBinding, LibraryWithoutTheEntryStaysUnbound) {
  ExpectStandInBesideProgram();
  ridge::ext::BindBackgroundClear();
  EXPECT_EQ(ridge::ext::BoundBackgroundClear(), nullptr);
  ridge::ext::BindBackgroundClear();
  EXPECT_EQ(ridge::ext::BoundBackgroundClear(), nullptr);
}
#endif

}  // namespace
