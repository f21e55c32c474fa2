/*
 * Implements the broker object behind IDevBrokerObj. RegisterCOM stores the link settings and
 * builds a scanner dialog over a view, made by the installed factory or the desktop plug-in and
 * bound to the calling thread. Each capturing method first sets the dialog's public fields (mode,
 * placement, requestor, verification ID, result sink), then runs DoModal; a negative answer
 * becomes S_FALSE. Enrolments copy the dialog's template block out, and the variant forms also
 * keep an image copy that GetFingerImage returns later.
 */
#include "broker_object.h"

#include <cstring>
#include <mutex>

#include "desktop_view.h"
#include "link_settings.h"
#include "messages.h"
#include "plat/paths.h"
#include "plat/prompt.h"
#include "senctl.h"
#include "thread_bound_view.h"
#include "type_library.h"

namespace devbroker {
namespace {

// Allocated once and never freed, so no destructor runs for it at exit; it orders SetViewFactory
// against the copy that RegisterCOM takes.
std::mutex& FactoryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Empty until SetViewFactory installs one; while it is empty, RegisterCOM uses the desktop view
// plug-in.
ViewFactory& Factory() {
  static ViewFactory* f = new ViewFactory;
  return *f;
}

// Callers that show this box still answer S_OK, so the caller learns of the refusal only from the
// box.
void GuardBox() { plat::Prompt::Show(kGuardText, "", plat::PromptButtons::Ok); }

// A new VT_ARRAY | VT_UI1 vector holding `bytes`; false when memory is short.
bool ToByteArray(plat::Variant* v, const uint8_t* bytes, size_t count) {
  // Clears the out-variant first so whatever it held is released; when the array cannot be made,
  // the variant stays cleared.
  plat::VariantClear(v);
  plat::SafeArray* array = plat::SafeArrayCreateVector(plat::VT_UI1, 0, static_cast<uint32_t>(count));
  if (!array) return false;
  // With count 0 nothing is copied, so a null `bytes` (an empty vector's data()) is never read.
  if (count) std::memcpy(array->data, bytes, count);
  v->vt = plat::VT_ARRAY | plat::VT_UI1;
  v->parray = array;
  return true;
}

}  // namespace

void SetViewFactory(ViewFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

CDevBrokerObj::CDevBrokerObj(plat::ModuleCount* module) : RefCounted(module) {}
CDevBrokerObj::~CDevBrokerObj() = default;

plat::HRESULT CDevBrokerObj::QueryInterface(const plat::IID& iid, void** out) {
  if (!out) return plat::E_POINTER;
  // All three interface ids yield the same IDevBrokerObj pointer, with a reference added for the
  // caller.
  if (iid == plat::IID_IUnknown || iid == plat::IID_IDispatch || iid == IID_IDevBrokerObj) {
    *out = static_cast<IDevBrokerObj*>(this);
    AddRef();
    return plat::S_OK;
  }
  *out = nullptr;
  return plat::E_NOINTERFACE;
}

CScannerDlg* CDevBrokerObj::DialogOrGuard() {
  if (!dialog_) GuardBox();
  return dialog_.get();
}

plat::HRESULT CDevBrokerObj::RegisterCOM(plat::BSTR IP, int32_t PORT, plat::BSTR ReqHandler, int32_t LocationID,
                                         int32_t* Handle, plat::BSTR /*LFILE*/) {
  // Zeroed first so a refused call reports no window.
  if (Handle) *Handle = 0;
  if (dialog_ && dialog_->Running()) {
    // A call that re-enters while this object's dialog runs cannot replace it.
    plat::Prompt::Show("The scanner dialog is running: the broker object cannot be registered again now.", "",
                       plat::PromptButtons::Ok);
    return plat::S_FALSE;
  }
  StoreLinkSettings(plat::BstrTo8Bit(IP), PORT, plat::BstrTo8Bit(ReqHandler), LocationID);
  // The factory is copied under the lock and called after the lock is released, so a factory that
  // itself calls SetViewFactory cannot deadlock on the non-recursive mutex.
  ViewFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  // Tests install their own views; otherwise the desktop draws the dialog when
  // there is one. The view belongs to this thread; a dialog run on another
  // thread reaches it through this thread's message queue.
  std::unique_ptr<ScannerView> view =
      BindToThisThread(std::unique_ptr<ScannerView>(factory ? factory() : LoadDesktopView()));
  auto dialog = std::make_unique<CScannerDlg>(view.get());
  // A new registration replaces the dialog (and its view) of an earlier one.
  dialog_ = std::move(dialog);
  view_ = std::move(view);
  if (Handle) *Handle = static_cast<int32_t>(dialog_->Window());
  return plat::S_OK;
}

// Outputs are written only after a DoModal that did not fail; a negative answer leaves them
// untouched and gives S_FALSE.
plat::HRESULT CDevBrokerObj::Enrol(bool singleSwipe, int32_t* DataSize, int32_t* DataValue) {
  CScannerDlg* dialog = DialogOrGuard();
  if (!dialog) return plat::S_OK;
  dialog->mode = kModeEnrol;
  dialog->singleSwipe = singleSwipe;
  if (dialog->DoModal() < 0) return plat::S_FALSE;
  if (DataSize) *DataSize = dialog->DataSize();
  if (DataValue) *DataValue = dialog->DataValue();
  return plat::S_OK;
}

void CDevBrokerObj::KeepImageCopy() {
  imageCopy_ = dialog_->Image();
  width_ = dialog_->Width();
  height_ = dialog_->Height();
  resolution_ = dialog_->Resolution();
  // size_ is worked out from the geometry, width times height, not from the image vector's length.
  size_ = width_ * height_;
}

plat::HRESULT CDevBrokerObj::EnrolToVariant(bool singleSwipe, plat::Variant* FingerData, int32_t* DataSize,
                                             int32_t* DataValue) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  const plat::HRESULT hr = Enrol(singleSwipe, DataSize, DataValue);
  // Enrol answers S_OK without a dialog after the guard box, hence the dialog_ check; S_FALSE also
  // ends here, leaving the variant and the image copy unchanged.
  if (hr != plat::S_OK || !dialog_) return hr;
  if (FingerData && !ToByteArray(FingerData, dialog_->Block().data(), static_cast<size_t>(dialog_->DataSize())))
    return plat::E_OUTOFMEMORY;
  KeepImageCopy();
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::GetSimpleFingerData(plat::Variant* FingerData, int32_t* DataSize, int32_t* DataValue) {
  return EnrolToVariant(true, FingerData, DataSize, DataValue);
}

plat::HRESULT CDevBrokerObj::GetOptimizedFingerData(plat::Variant* FingerData, int32_t* DataSize,
                                                    int32_t* DataValue) {
  return EnrolToVariant(false, FingerData, DataSize, DataValue);
}

// Copies DataSize template bytes into the caller's buffer; unlike the variant forms, it keeps no
// image copy.
plat::HRESULT CDevBrokerObj::GetSimpleFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) {
  const plat::HRESULT hr = Enrol(true, DataSize, DataValue);
  if (hr == plat::S_OK && dialog_ && FingerData)
    std::memcpy(FingerData, dialog_->Block().data(), static_cast<size_t>(dialog_->DataSize()));
  return hr;
}

plat::HRESULT CDevBrokerObj::GetOptimizedFingerDataByte(uint8_t* FingerData, int32_t* DataSize, int32_t* DataValue) {
  const plat::HRESULT hr = Enrol(false, DataSize, DataValue);
  if (hr == plat::S_OK && dialog_ && FingerData)
    std::memcpy(FingerData, dialog_->Block().data(), static_cast<size_t>(dialog_->DataSize()));
  return hr;
}

// Answers from the copy kept by the last variant enrolment, not from the dialog; before any such
// enrolment all four numbers are 0 and the array is empty.
plat::HRESULT CDevBrokerObj::GetFingerImage(plat::Variant* ImageData, int32_t* width, int32_t* height,
                                            int32_t* resolution, int32_t* size) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  if (width) *width = width_;
  if (height) *height = height_;
  if (resolution) *resolution = resolution_;
  if (size) *size = size_;
  if (ImageData && !ToByteArray(ImageData, imageCopy_.data(), imageCopy_.size())) return plat::E_OUTOFMEMORY;
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::GetFingerImageByte(uint8_t* ImageData, int32_t* width, int32_t* height,
                                                int32_t* resolution, int32_t* size) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  CScannerDlg* dialog = DialogOrGuard();
  if (!dialog) return plat::S_OK;
  if (ImageData) std::memcpy(ImageData, dialog->Image().data(), dialog->Image().size());
  if (width) *width = dialog->Width();
  if (height) *height = dialog->Height();
  if (resolution) *resolution = dialog->Resolution();
  if (size) *size = 0;
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::GetFingerImageInfo(int32_t* width, int32_t* height, int32_t* resolution,
                                                int32_t* size) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  CScannerDlg* dialog = DialogOrGuard();
  if (!dialog) return plat::S_OK;
  if (width) *width = dialog->Width();
  if (height) *height = dialog->Height();
  if (resolution) *resolution = dialog->Resolution();
  if (size) *size = 0;
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::RunIdentification(int mode, int32_t LocationID, int32_t RequestorID) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  CScannerDlg* dialog = DialogOrGuard();
  if (!dialog) return plat::S_OK;
  dialog->placement = LocationID;
  dialog->requestor = RequestorID;
  dialog->mode = mode;
  // onResult is copied from resultSink_ at each run, so SetResultSink affects only later runs.
  dialog->onResult = resultSink_;
  return dialog->DoModal() < 0 ? plat::S_FALSE : plat::S_OK;
}

plat::HRESULT CDevBrokerObj::IdentifyQuick(int32_t LocationID, int32_t RequestorID) {
  return RunIdentification(kModeQuickIdentify, LocationID, RequestorID);
}

plat::HRESULT CDevBrokerObj::StartActiveIdentification(int32_t LocationID, int32_t RequestorID) {
  return RunIdentification(kModeContinuous, LocationID, RequestorID);
}

plat::HRESULT CDevBrokerObj::VerifyQuick(plat::BSTR ID, int32_t RequestorID) {
  if (!Registered()) {
    GuardBox();
    return plat::S_OK;
  }
  CScannerDlg* dialog = DialogOrGuard();
  if (!dialog) return plat::S_OK;
  const std::string id = plat::BstrTo8Bit(ID);
  // The ID is checked before any dialog field changes, so a refused ID leaves the previous run's
  // settings as they were.
  if (!IsUsableVerificationId(id)) {
    plat::Prompt::Show("The ID cannot be verified: it must have at most 84 characters and no \"|\".", "",
                       plat::PromptButtons::Ok);
    return plat::S_FALSE;
  }
  dialog->placement = 0;
  dialog->verificationId = id;
  dialog->requestor = RequestorID;
  dialog->mode = kModeVerify;
  dialog->onResult = resultSink_;
  return dialog->DoModal() < 0 ? plat::S_FALSE : plat::S_OK;
}

plat::HRESULT CDevBrokerObj::StopActiveIdentification() {
  // Posted, not sent, so this returns without waiting for the dialog; with no dialog or window,
  // nothing happens and the call still answers S_OK.
  if (dialog_ && dialog_->Window()) plat::PostMessage(dialog_->Window(), WM_CLIENT_STOPSCAN, 0, 0);
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::GetScanners(int32_t* NumberOfScanners) {
  if (!NumberOfScanners) return plat::E_POINTER;
  // The answer is 1 when senctlCheckSensorConnect returns 0 and 0 otherwise, so at most one
  // scanner is reported.
  senctlInit(0x200);
  *NumberOfScanners = senctlCheckSensorConnect() == 0 ? 1 : 0;
  return plat::S_OK;
}

// Both read the dialog's fields as last set, so they keep answering after a run ends; without a
// dialog they answer 0.
plat::HRESULT CDevBrokerObj::GetActiveRequestorID() { return dialog_ ? dialog_->requestor : 0; }
plat::HRESULT CDevBrokerObj::GetWindowAlignment() { return dialog_ ? dialog_->placement : 0; }

plat::HRESULT CDevBrokerObj::ScanSinglePrint(int32_t) { return plat::S_OK; }

// This and the next two methods only show the guard box when unregistered; their arguments are
// never read or written.
plat::HRESULT CDevBrokerObj::VerifyFingerData(plat::Variant*, int32_t, int32_t, int32_t*) {
  if (!Registered()) GuardBox();
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::CaptureFingerData(plat::Variant*, int32_t*, int32_t*) {
  if (!Registered()) GuardBox();
  return plat::S_OK;
}

plat::HRESULT CDevBrokerObj::CompareFingerData(plat::Variant*, int32_t, int32_t, plat::Variant*, int32_t, int32_t,
                                               int32_t*) {
  if (!Registered()) GuardBox();
  return plat::S_OK;
}

plat::ComClassInfo BrokerClassInfo() {
  plat::ComClassInfo c;
  c.clsid = CLSID_DevBrokerObj;
  c.description = "DevBrokerObj Class";
  c.progId = kProgId;
  c.versionIndependentProgId = kVersionIndependentProgId;
  c.threadingModel = "Apartment";
  // The address of this function locates the module file that holds the broker.
  c.serverPath = plat::paths::ModulePath(reinterpret_cast<const void*>(&BrokerClassInfo));
  c.libId = LIBID_DEVBROKERLib;
  c.libVersion = std::to_string(kTypeLibMajor) + "." + std::to_string(kTypeLibMinor);
  c.libLocale = kTypeLibLocale;
  c.libHelp = "DevBroker Interface";
  c.interfaces = {{IID_IDevBrokerObj, "IDevBrokerObj"}};
  return c;
}

}  // namespace devbroker
