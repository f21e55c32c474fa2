// Opens one library by its Windows name and prints what happened:
// "<error>|<path>|<value of plattest_value or -1>". Started by the library tests
// with a loader path of their choosing, which the loader reads only at start.
#include <cstdio>

#include "plat/library.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  plat::LibraryError error = plat::LibraryError::None;
  plat::Library lib = plat::Library::Open(argv[1], nullptr, &error);
  int value = -1;
  if (auto fn = lib.Bind<int (*)()>("plattest_value")) value = fn();
  std::printf("%s|%s|%d\n", plat::ToString(error), lib.Path().c_str(), value);
  return 0;
}
