// Both libraries export exactly their documented names, each reachable by its
// plain name, and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exported_names.h"

namespace {

// The path comes from a build definition. `names` is the exact set of symbols the library must
// export.
struct Library {
  const char* file;  // the built library's full path
  std::set<std::string> names;
};

const Library kLibraries[] = {
    {RIDGEXT_FILE,
     {"ridgextInit", "ridgextGetMinutiae", "ridgextGetMinutiaeOld", "ridgextGetMinutiaePos", "ridgextQualityLevel",
      "ridgextQualityLevelValue", "ridgextAlloc", "ridgextFree", "ridgextAllocSize", "ridgextChangeDevThreshold",
      "ridgextSetDevThreshold", "ridgextChangeFormat", "ridgextReleaseChangedData", "xtrtk10", "xtrtk10_old", "xtrfree",
      "fp_ViewImgAlloc", "fp_ProcWorkAlloc", "fp_ProcWorkSet", "fp_ProcWorkGet"}},
    {RIDGEMATCH_FILE,
     {"ridgematchVerifyMinutiae", "ridgematchVerifyMinutiaeEx", "ridgematchGetScore", "ridgematchGetScoreAfter",
      "ridgematchSecurityLevel", "ridgematchVerifyResult", "ridgematchUseNoEncryptData", "ridgematchAllowableRotate",
      "ridgematchSelectMinutiae", "sho511low", "to6erabu", "fp_ProcWorkAlloc2", "fp_ProcWorkSet2",
      "fp_ProcWorkGet2"}},
};

TEST(Exports, EveryNameResolves) {
  for (const Library& library : kLibraries) {
    SCOPED_TRACE(library.file);
    // RTLD_NOW resolves every symbol when the library is loaded, so an unresolved dependency fails
    // here instead of at the first call.
    void* handle = dlopen(library.file, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const std::string& name : library.names) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
    // An internal name used by the code must not be reachable through dlsym.
    EXPECT_EQ(dlsym(handle, "ScrambleTemplate"), nullptr) << "internal names stay hidden";
    dlclose(handle);
  }
}

TEST(Exports, NothingButTheDocumentedNames) {
  for (const Library& library : kLibraries) {
    SCOPED_TRACE(library.file);
    // Set equality makes the check fail on an extra export as well as on a missing one.
    EXPECT_EQ(fp_testing::ExportedNames(library.file), library.names);
  }
}

}  // namespace
