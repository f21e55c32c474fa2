// The service's benchmarks keep its objects under a private settings and
// runtime root, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>

struct BenchPrivateRoot {
  std::filesystem::path root;
  BenchPrivateRoot() {
    char folder[] = "/tmp/zynsvc-bench-XXXXXX";
    if (!mkdtemp(folder)) return;
    root = folder;
    setenv("FPSUITE_ROOT", folder, 1);
    setenv("FPSUITE_RUNTIME", (root / "runtime").c_str(), 1);
  }
  ~BenchPrivateRoot() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};
