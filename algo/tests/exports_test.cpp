// Every export of both libraries is reachable by its plain name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "ridgext.h"
#include "ridgematch.h"

namespace {

TEST(Exports, EveryNameResolves) {
  struct Library {
    const char* file;
    std::vector<const char*> names;
  };
  const Library libraries[] = {
      {"libridgext.so",
       {"ridgextInit", "ridgextGetMinutiae", "ridgextGetMinutiaeOld", "ridgextGetMinutiaePos", "ridgextQualityLevel",
        "ridgextQualityLevelValue", "ridgextAlloc", "ridgextFree", "ridgextAllocSize", "ridgextChangeDevThreshold",
        "ridgextSetDevThreshold", "ridgextChangeFormat", "ridgextReleaseChangedData", "xtrtk10", "xtrtk10_old",
        "xtrfree", "fp_ViewImgAlloc", "fp_ProcWorkAlloc", "fp_ProcWorkSet", "fp_ProcWorkGet"}},
      {"libridgematch.so",
       {"ridgematchVerifyMinutiae", "ridgematchVerifyMinutiaeEx", "ridgematchGetScore", "ridgematchGetScoreAfter",
        "ridgematchSecurityLevel", "ridgematchVerifyResult", "ridgematchUseNoEncryptData",
        "ridgematchAllowableRotate", "ridgematchSelectMinutiae", "sho511low", "to6erabu", "fp_ProcWorkAlloc2",
        "fp_ProcWorkSet2", "fp_ProcWorkGet2"}},
  };
  // Keep both libraries linked, so that dlopen finds the loaded copies.
  ASSERT_NE(reinterpret_cast<void*>(&ridgextInit), nullptr);
  ASSERT_NE(reinterpret_cast<void*>(&ridgematchSecurityLevel), nullptr);
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.file);
    void* handle = dlopen(library.file, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : library.names) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    EXPECT_EQ(dlsym(handle, "ScrambleTemplate"), nullptr) << "internal names stay hidden";
    dlclose(handle);
  }
}

}  // namespace
