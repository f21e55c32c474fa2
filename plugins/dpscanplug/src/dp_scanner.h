// The U.areU. scanner object: a selected reader, a capture context of the
// library, and the user-interface link through which the library reports
// events and writes images.
#pragma once

#include <string>

#include "dp_module.h"
#include "kpl/fpscanner.h"

namespace dpscan {

const kpl::PluginTraits& Traits();

class Scanner final : public kpl::CFPScanner {
 public:
  Scanner();
  ~Scanner() override;

  HRESULT GetID(plat::BSTR* id) override;
  HRESULT SetDeviceID(const char16_t* id) override;
  HRESULT OnStart() override;
  HRESULT OnStop() override;
  int32_t CaptureLoop() override;

  // The module stops: the capture ends while the library is still there.
  void EndForModule() { EndCapture(); }

 private:
  static int32_t OnLibraryEvent(void* object, int32_t event);
  static uint8_t* LockImage(void* object);
  static void UnlockImage(void* object);
  HRESULT Select(const Reader& reader);
  // Detaches the link (when one was set up), disconnects the reader and
  // closes the context; the library's first failure as a plug-in result.
  HRESULT CloseContext(bool linked);

  std::optional<Reader> reader_;
  dpfp::Context context_ = nullptr;
};

}  // namespace dpscan
