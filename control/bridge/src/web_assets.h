// The files the bridge serves, built into the program from control/bridge/web.
#pragma once

#include <string_view>

namespace palvexbridge {

struct Asset {
  std::string_view path;  // "/palvexctl.js"
  std::string_view contentType;
  std::string_view body;
};

// The asset served at `path`, or null.
const Asset* WebAsset(std::string_view path);

}  // namespace palvexbridge
