// The two mappings shared with the browser control: templates as Base64 text
// ("Local\Palvex-ActXSharedMem", 2584 bytes) and the last captured image
// ("Local\Palvex-ActXImageData", 421,808 bytes). Whichever side starts first
// creates them; the other opens the same objects, so data written by one is
// seen by the other.
#pragma once

#include "plat/shared_memory.h"
#include "serverlink/layouts.h"

namespace palvex {

class ControlMappings {
 public:
  // Creates (or opens) and maps both mappings.
  ControlMappings();
  // Tries again by name for a mapping that could not be made at start.
  void OpenMissing();

  serverlink::ControlDataBlock* Data() const { return data_; }
  serverlink::ControlImageBlock* Image() const { return image_; }
  bool Ready() const { return data_ && image_; }

 private:
  plat::SharedMemory dataMapping_, imageMapping_;
  serverlink::ControlDataBlock* data_ = nullptr;
  serverlink::ControlImageBlock* image_ = nullptr;
};

}  // namespace palvex
