/*
 * Builds the broker's type library in three stages, each made once and kept for the process.
 * Methods() turns an ordered table of method names and parameters into function descriptions.
 * BrokerTypeLib() wraps those in a description with one creatable class and one dual,
 * automation-compatible interface. BrokerTypeLibObject() creates a library object from that
 * description, and BrokerDispatchInfo() builds the interface's dispatch type information from that
 * object, so each stage relies on the one before it.
 */
#include "type_library.h"

#include "devbroker_com.h"

namespace devbroker {
namespace {

using plat::ParamDescription;

// Parameter directions: kIn for values the caller supplies, kOut for values the method writes
// back.
constexpr uint16_t kIn = plat::PARAMFLAG_FIN, kOut = plat::PARAMFLAG_FOUT;
// Out parameters use by-reference types, so the caller passes the address where the method writes
// its int or 32-bit long.
constexpr uint16_t kOutInt = plat::VT_BYREF | plat::VT_INT, kOutLong = plat::VT_BYREF | plat::VT_I4;
constexpr uint16_t kVariantRef = plat::VT_BYREF | plat::VT_VARIANT, kBytes = plat::VT_BYREF | plat::VT_UI1;

// The methods in interface order: dispatch id n is the n-th.
std::vector<plat::FuncDescription> Methods() {
  // Shared descriptions for methods with identical out parameters: three finger-data getters and
  // the image getters reuse them.
  const ParamDescription fingerData{"FingerData", kVariantRef, kOut}, dataSize{"DataSize", kOutLong, kOut},
      dataValue{"DataValue", kOutLong, kOut};
  const ParamDescription width{"width", kOutInt, kOut}, height{"height", kOutInt, kOut},
      resolution{"resolution", kOutInt, kOut}, size{"size", kOutLong, kOut};
  // Position in this table is the dispatch id, so inserting or moving a method renumbers every
  // later one; the tests expect RegisterCOM at 7, GetScanners at 17 and GetWindowAlignment at 19.
  const std::vector<std::pair<const char*, std::vector<ParamDescription>>> methods = {
      {"ScanSinglePrint", {{"ScanMode", plat::VT_INT, kIn}}},
      {"GetSimpleFingerData", {fingerData, dataSize, dataValue}},
      {"GetFingerImage", {{"ImageData", kVariantRef, kOut}, width, height, resolution, size}},
      {"GetOptimizedFingerData", {fingerData, dataSize, dataValue}},
      {"GetFingerImageByte", {{"ImageData", kBytes, kOut}, width, height, resolution, size}},
      {"IdentifyQuick", {{"LocationID", plat::VT_INT, kIn}, {"RequestorID", plat::VT_I4, kIn}}},
      {"RegisterCOM",
       {{"IP", plat::VT_BSTR, kIn},
        {"PORT", plat::VT_I4, kIn},
        {"ReqHandler", plat::VT_BSTR, kIn},
        {"LocationID", plat::VT_I4, kIn},
        {"Handle", kOutLong, kOut},
        {"LFILE", plat::VT_BSTR, kIn}}},
      {"VerifyQuick", {{"ID", plat::VT_BSTR, kIn}, {"RequestorID", plat::VT_I4, kIn}}},
      {"VerifyFingerData",
       {{"FingerData", kVariantRef, kIn}, {"DataSize", plat::VT_I4, kIn}, {"DataValue", plat::VT_I4, kIn},
        {"RetVal", kOutInt, kOut}}},
      {"CaptureFingerData", {fingerData, dataSize, dataValue}},
      {"CompareFingerData",
       {{"Finger1", kVariantRef, kIn},
        {"Finger1_DataSize", plat::VT_I4, kIn},
        {"Finger1_DataValue", plat::VT_I4, kIn},
        {"Finger2", kVariantRef, kIn},
        {"Finger2_DataSize", plat::VT_I4, kIn},
        {"Finger2_DataValue", plat::VT_I4, kIn},
        {"RetVal", kOutLong, kOut}}},
      {"StartActiveIdentification", {{"LocationID", plat::VT_I4, kIn}, {"RequestorID", plat::VT_I4, kIn}}},
      {"GetOptimizedFingerDataByte", {{"FingerData", kBytes, kOut}, dataSize, dataValue}},
      {"GetFingerImageInfo", {width, height, resolution, size}},
      {"GetSimpleFingerDataByte", {{"FingerData", kBytes, kOut}, dataSize, dataValue}},
      {"StopActiveIdentification", {}},
      {"GetScanners", {{"NumberOfScanners", kOutInt, kOut}}},
      {"GetActiveRequestorID", {}},
      {"GetWindowAlignment", {}},
  };
  std::vector<plat::FuncDescription> funcs;
  // funcs.size() + 1 is read before the push, so ids run from 1 (ScanSinglePrint) to 19
  // (GetWindowAlignment), and id 0 names no method.
  for (const auto& [name, params] : methods)
    funcs.push_back({static_cast<plat::DISPID>(funcs.size() + 1), name, std::string("method ") + name, params});
  return funcs;
}

}  // namespace

const plat::TypeLibDescription& BrokerTypeLib() {
  // Built on the first call and never deleted, so the description stays valid during static
  // destruction for any caller still holding the reference.
  static const plat::TypeLibDescription* lib = new plat::TypeLibDescription{
      LIBID_DEVBROKERLib,
      "DEVBROKERLib",
      "DevBroker Interface",
      kTypeLibMajor,
      kTypeLibMinor,
      kTypeLibLocale,
      {{CLSID_DevBrokerObj, plat::TypeKind::CoClass, "DevBrokerObj", "DevBrokerObj Class",
        plat::TYPEFLAG_FCANCREATE, {}, {IID_IDevBrokerObj}},
       {IID_IDevBrokerObj, plat::TypeKind::Dispatch, "IDevBrokerObj", "IDevBrokerObj Interface",
        plat::TYPEFLAG_FDUAL | plat::TYPEFLAG_FOLEAUTOMATION, Methods(), {}}}};
  return *lib;
}

plat::ITypeLib* BrokerTypeLibObject() {
  // The lambda runs only on the first call; whatever CreateTypeLib leaves in `made`, null
  // included, is returned on every later call.
  static plat::ITypeLib* lib = [] {
    plat::ITypeLib* made = nullptr;
    plat::CreateTypeLib(BrokerTypeLib(), &made);
    return made;
  }();
  return lib;
}

const plat::DispatchTypeInfo& BrokerDispatchInfo() {
  // Built from the library object on its first use and likewise never deleted.
  static const auto* info = new plat::DispatchTypeInfo(BrokerTypeLibObject(), IID_IDevBrokerObj);
  return *info;
}

}  // namespace devbroker
