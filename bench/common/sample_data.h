// The shared sample data some benchmarks measure on (prints, records). A clone
// without them has nothing to measure there: such a benchmark ends with an
// error that names the folder it looked in, and the program's exit code says
// it failed.
#pragma once

#include <string>

namespace bench_data {

// A folder of the shared sample data: "fvc2002" (the prints), "iso-foreign" (records).
inline std::string SampleFolder(const std::string& name = "fvc2002") {
  return std::string(FP_SHARED_DATA) + "/" + name;
}

inline std::string MissingSamples(const std::string& name = "fvc2002") {
  return "the sample data are missing: nothing readable in " + SampleFolder(name);
}

}  // namespace bench_data
