// CDevBrokerObj: the class behind IDevBrokerObj.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "devbroker_com.h"
#include "plat/com_server.h"
#include "scanner_dialog.h"

namespace devbroker {

// Makes the view of each new scanner dialog (null: headless); tests install a
// recording view. Without a factory the desktop view plug-in makes it.
using ViewFactory = std::function<ScannerView*()>;
void SetViewFactory(ViewFactory factory);

class CDevBrokerObj final : public IDevBrokerObj, public plat::RefCounted<CDevBrokerObj> {
 public:
  explicit CDevBrokerObj(plat::ModuleCount* module = nullptr);
  ~CDevBrokerObj();

  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  plat::HRESULT GetTypeInfoCount(uint32_t* count) override;
  plat::HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, plat::ITypeInfo** info) override;
  plat::HRESULT GetIDsOfNames(const std::u16string_view* names, uint32_t count, uint32_t lcid,
                              plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, plat::Variant* args, uint32_t argCount, plat::Variant* result) override;

  plat::HRESULT ScanSinglePrint(int32_t ScanMode) override;
  plat::HRESULT GetSimpleFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) override;
  plat::HRESULT GetFingerImage(plat::Variant* ImageData, int32_t* width, int32_t* height, int32_t* resolution,
                               int32_t* size) override;
  plat::HRESULT GetOptimizedFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) override;
  plat::HRESULT GetFingerImageByte(uint8_t* ImageData, int32_t* width, int32_t* height, int32_t* resolution,
                                   int32_t* size) override;
  plat::HRESULT IdentifyQuick(int32_t LocationID, int32_t RequestorID) override;
  plat::HRESULT RegisterCOM(plat::BSTR IP, int32_t PORT, plat::BSTR ReqHandler, int32_t LocationID, int32_t* Handle,
                            plat::BSTR LFILE) override;
  plat::HRESULT VerifyQuick(plat::BSTR ID, int32_t RequestorID) override;
  plat::HRESULT VerifyFingerData(plat::Variant* FingerData, int32_t DataSize, int32_t DataValue,
                                 int32_t* RetVal) override;
  plat::HRESULT CaptureFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) override;
  plat::HRESULT CompareFingerData(plat::Variant* Finger1, int32_t Finger1_DataSize, int32_t Finger1_DataValue,
                                  plat::Variant* Finger2, int32_t Finger2_DataSize, int32_t Finger2_DataValue,
                                  int32_t* RetVal) override;
  plat::HRESULT StartActiveIdentification(int32_t LocationID, int32_t RequestorID) override;
  plat::HRESULT GetOptimizedFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) override;
  plat::HRESULT GetFingerImageInfo(int32_t* width, int32_t* height, int32_t* resolution, int32_t* size) override;
  plat::HRESULT GetSimpleFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) override;
  plat::HRESULT StopActiveIdentification() override;
  plat::HRESULT GetScanners(int32_t* NumberOfScanners) override;
  plat::HRESULT GetActiveRequestorID() override;
  plat::HRESULT GetWindowAlignment() override;

  // Every identification and verification result and scan note of this
  // object's later runs also goes to `sink` (empty: only to the windows).
  void SetResultSink(CScannerDlg::ResultSink sink) { resultSink_ = std::move(sink); }

  // The image copy of the last GetSimpleFingerData / GetOptimizedFingerData.
  const std::vector<uint8_t>& ImageCopy() const { return imageCopy_; }

 private:
  // The dialog of this object, or null after the guard box (no RegisterCOM on it).
  CScannerDlg* DialogOrGuard();
  // Runs an enrolment; S_FALSE when a dialog already runs.
  plat::HRESULT Enrol(bool singleSwipe, int32_t* DataSize, int32_t* DataValue);
  // The guarded enrolment: the template as a byte array, then the image copy.
  plat::HRESULT EnrolToVariant(bool singleSwipe, plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue);
  plat::HRESULT RunIdentification(int mode, int32_t LocationID, int32_t RequestorID);
  void KeepImageCopy();

  std::vector<uint8_t> imageCopy_;
  int32_t width_ = 0, height_ = 0, resolution_ = 0, size_ = 0;
  std::unique_ptr<ScannerView> view_;
  std::unique_ptr<CScannerDlg> dialog_;
  CScannerDlg::ResultSink resultSink_;
};

// Registration details of the class (the server path: the module holding the broker).
plat::ComClassInfo BrokerClassInfo();

// The guard box of methods called before RegisterCOM.
inline constexpr char kGuardText[] = "COM authentication failed!";

}  // namespace devbroker
