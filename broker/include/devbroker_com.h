// The device broker's automation class for COM-style callers: DevBrokerObj
// behind the dual interface IDevBrokerObj (dispatch id n = the n-th method).
// Create it with plat::CreateInstance("DevBroker.DevBrokerObj", IID_IDevBrokerObj, &p)
// once libdevbroker.so has registered itself (DllRegisterServer).
#pragma once

#include <cstdint>

#include "plat/com.h"
#include "plat/com_types.h"

namespace devbroker {

inline constexpr plat::CLSID CLSID_DevBrokerObj{0x3B8E0C41, 0x52D7, 0x4F0A, {0x9C, 0x61, 0x2E, 0x7B, 0x0D, 0x95, 0xA4, 0x17}};
inline constexpr plat::IID IID_IDevBrokerObj{0x3B8E0C42, 0x52D7, 0x4F0A, {0x9C, 0x61, 0x2E, 0x7B, 0x0D, 0x95, 0xA4, 0x17}};
inline constexpr plat::Guid LIBID_DEVBROKERLib{0x3B8E0C40, 0x52D7, 0x4F0A, {0x9C, 0x61, 0x2E, 0x7B, 0x0D, 0x95, 0xA4, 0x17}};

inline constexpr char kProgId[] = "DevBroker.DevBrokerObj.1";
inline constexpr char kVersionIndependentProgId[] = "DevBroker.DevBrokerObj";

// Every method answers S_OK unless it says otherwise; failures are shown in
// message boxes. A refused call (a RegisterCOM while the object's dialog runs,
// a capture while another runs, an unusable verification ID) answers S_FALSE.
// Window handles travel as 32-bit values (RequestorID, Handle).
//
// RegisterCOM gives the object its scanner dialog; a later RegisterCOM
// replaces it (and releases the old one). The dialog's window (with a desktop)
// belongs to the thread that called RegisterCOM: a capturing method called on
// another thread runs the dialog there and draws its window through the
// registering thread's message queue, which that thread must keep serving
// (its toolkit's loop does) for the window to be seen. While that thread
// waits for the answer to a SendMessage of its own, Qt is not served: the
// window neither draws nor sees its Cancel until the answer comes. Once that
// thread has ended, the dialog runs without a window. One object's methods are called
// from one thread at a time. Each run keeps its last capture as
// 1.jpg (enrolment) or 1L.jpg (identification, verification) in DevBroker
// under the settings root's application data folder
// (<settings root>/drive_c/ProgramData/DevBroker).
//
// Installed, this header needs the platform's COM headers installed beside it
// (plat/com.h, plat/com_types.h; plat/com_server.h for plat::CreateInstance)
// and the caller links the platform library (lib/fpsuite/libplatform.so).
class IDevBrokerObj : public plat::IDispatch {
 public:
  virtual plat::HRESULT ScanSinglePrint(int32_t ScanMode) = 0;                                                 // 1
  // Enrolment with one swipe: FingerData becomes a VT_ARRAY | VT_UI1 of DataSize bytes.
  virtual plat::HRESULT GetSimpleFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) = 0;  // 2
  // The image copy's geometry; ImageData (when not null) receives the pixels as VT_ARRAY | VT_UI1.
  virtual plat::HRESULT GetFingerImage(plat::Variant* ImageData, int32_t* width, int32_t* height, int32_t* resolution,
                                       int32_t* size) = 0;                                                      // 3
  virtual plat::HRESULT GetOptimizedFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) = 0;  // 4
  // ImageData must hold width x height bytes (76,800 for the swipe sensor's image).
  virtual plat::HRESULT GetFingerImageByte(uint8_t* ImageData, int32_t* width, int32_t* height, int32_t* resolution,
                                           int32_t* size) = 0;                                                  // 5
  virtual plat::HRESULT IdentifyQuick(int32_t LocationID, int32_t RequestorID) = 0;                           // 6
  virtual plat::HRESULT RegisterCOM(plat::BSTR IP, int32_t PORT, plat::BSTR ReqHandler, int32_t LocationID,
                                    int32_t* Handle, plat::BSTR LFILE) = 0;                                     // 7
  virtual plat::HRESULT VerifyQuick(plat::BSTR ID, int32_t RequestorID) = 0;                                  // 8
  virtual plat::HRESULT VerifyFingerData(plat::Variant* FingerData, int32_t DataSize, int32_t DataValue,
                                         int32_t* RetVal) = 0;                                                  // 9
  virtual plat::HRESULT CaptureFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) = 0;  // 10
  virtual plat::HRESULT CompareFingerData(plat::Variant* Finger1, int32_t Finger1_DataSize, int32_t Finger1_DataValue,
                                          plat::Variant* Finger2, int32_t Finger2_DataSize, int32_t Finger2_DataValue,
                                          int32_t* RetVal) = 0;                                                 // 11
  virtual plat::HRESULT StartActiveIdentification(int32_t LocationID, int32_t RequestorID) = 0;               // 12
  // FingerData must hold 500 bytes.
  virtual plat::HRESULT GetOptimizedFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) = 0;  // 13
  virtual plat::HRESULT GetFingerImageInfo(int32_t* width, int32_t* height, int32_t* resolution, int32_t* size) = 0;  // 14
  virtual plat::HRESULT GetSimpleFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) = 0;  // 15
  virtual plat::HRESULT StopActiveIdentification() = 0;                                                      // 16
  virtual plat::HRESULT GetScanners(int32_t* NumberOfScanners) = 0;                                          // 17
  // The requestor window value itself is the answer.
  virtual plat::HRESULT GetActiveRequestorID() = 0;                                                          // 18
  // The placement code itself is the answer.
  virtual plat::HRESULT GetWindowAlignment() = 0;                                                            // 19

 protected:
  ~IDevBrokerObj() = default;
};

}  // namespace devbroker
