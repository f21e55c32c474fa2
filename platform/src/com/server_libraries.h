// The server libraries of registered classes and type libraries: each loaded
// once and kept for the rest of the process (objects it made may live as long).
#pragma once

#include <string>

namespace plat {

// The export `name` of the library at `path`, or null; `opened` tells whether
// the library loaded at all.
void* ServerExport(const std::string& path, const char* name, bool* opened);

}  // namespace plat
