// libdevbroker.so as its callers see it: registered, created by ProgID and
// driven through IDevBrokerObj (vtable and IDispatch) and the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devbroker.h"
#include "devbroker_com.h"
#include "plat/atoms.h"
#include "plat/com_server.h"
#include "plat/com_typeinfo.h"
#include "plat/library.h"
#include "plat/prompt.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "test_folder.h"
#include "sim_finger.h"

namespace {

using namespace plat;
using devbroker::IDevBrokerObj;

constexpr uint32_t kStopScan = 0x8402;

// Each test registers the library in a settings root of its own.
class BrokerLibrary : public plat::testing::PrivateRoot {
 protected:
  // Each test starts with no recorded boxes, quick swipes, synthetic finger 11 in the simulator
  // and the library registered; TearDown expects unregistration to succeed.
  void SetUp() override {
    PrivateRoot::SetUp();
    Prompt::ClearRecords();
    // A synthetic print, swiped at once.
    devbroker::test::QuickSwipes();
    finger_ = devbroker::test::Finger(11);
    zynSimSetFinger(finger_.data());
    ASSERT_EQ(DllRegisterServer(), S_OK);
  }
  void TearDown() override { EXPECT_EQ(DllUnregisterServer(), S_OK); }

  std::vector<uint8_t> finger_;

  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& r : Prompt::Records()) texts.push_back(r.text);
    return texts;
  }
};

TEST_F(BrokerLibrary, RegistrationKeysNameTheLibrary) {
  // The class key is named by the CLSID's string form under the machine's Classes key.
  const std::string cls = "SOFTWARE\\Classes\\CLSID\\" + devbroker::CLSID_DevBrokerObj.ToString();
  std::string value;
  // The key's default value is the class's help string.
  RegistryKey(RegHive::LocalMachine, cls).GetString("", value);
  EXPECT_EQ(value, "DevBrokerObj Class");
  RegistryKey(RegHive::LocalMachine, cls + "\\InprocServer32").GetString("", value);
  // The file the loader mapped: the library's name or its versioned name.
  EXPECT_EQ(std::filesystem::path(value).filename().string().rfind("libdevbroker.so", 0), 0u) << value;
  // The version-independent ProgID names the versioned one through CurVer.
  RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Classes\\DevBroker.DevBrokerObj\\CurVer").GetString("", value);
  EXPECT_EQ(value, "DevBroker.DevBrokerObj.1");
  // The type library is registered under version 2.1, matching kTypeLibMajor and kTypeLibMinor.
  RegistryKey(RegHive::LocalMachine,
              "SOFTWARE\\Classes\\TypeLib\\" + devbroker::LIBID_DEVBROKERLib.ToString() + "\\2.1")
      .GetString("", value);
  EXPECT_EQ(value, "DevBroker Interface");
  // Where the type library is: the library itself, for the locale 0x409.
  std::string server;
  // The InprocServer32 path must equal the type library's 409\linux64 entry, which means the type
  // library is read from the shared library itself.
  RegistryKey(RegHive::LocalMachine, cls + "\\InprocServer32").GetString("", server);
  RegistryKey(RegHive::LocalMachine,
              "SOFTWARE\\Classes\\TypeLib\\" + devbroker::LIBID_DEVBROKERLib.ToString() + "\\2.1\\409\\linux64")
      .GetString("", value);
  EXPECT_EQ(value, server);
}

// An automation client lists the object's methods from its type information,
// and finds the type library through the registry without an object.
TEST_F(BrokerLibrary, AutomationClientListsTheMethods) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(CreateInstance(devbroker::kProgId, IID_IDispatch, dispatch.Out()), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  // There is exactly one type info: index 1 is rejected, and locale 0 is accepted as well as
  // 0x409.
  ASSERT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0x409, info.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0x409, info.ReleaseAndGetAddressOf()), DISP_E_BADINDEX);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.ReleaseAndGetAddressOf()), S_OK);
  TypeAttr attr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr.guid, devbroker::IID_IDevBrokerObj);
  EXPECT_TRUE(attr.flags & TYPEFLAG_FDUAL);
  // Version 2.1 appears as 21 here (major * 10 + minor).
  EXPECT_EQ(attr.major * 10 + attr.minor, 21);
  std::vector<std::string> methods;
  for (uint32_t i = 0; i < attr.funcCount; ++i) {
    const FuncDescription* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    // Each function's id is its position plus one, the numbering that Methods() assigns.
    EXPECT_EQ(f->id, static_cast<DISPID>(i + 1)) << f->name;
    std::string name, help;
    ASSERT_EQ(info->GetDocumentation(f->id, &name, &help), S_OK);
    EXPECT_EQ(help, "method " + name);
    methods.push_back(name);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "ScanSinglePrint", "GetSimpleFingerData", "GetFingerImage", "GetOptimizedFingerData",
                         "GetFingerImageByte", "IdentifyQuick", "RegisterCOM", "VerifyQuick", "VerifyFingerData",
                         "CaptureFingerData", "CompareFingerData", "StartActiveIdentification",
                         "GetOptimizedFingerDataByte", "GetFingerImageInfo", "GetSimpleFingerDataByte",
                         "StopActiveIdentification", "GetScanners", "GetActiveRequestorID", "GetWindowAlignment"}));
  std::vector<std::string> names;
  // For id 7 the names are the method's own name followed by its parameters in declaration order.
  ASSERT_EQ(info->GetNames(7, &names), S_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"RegisterCOM", "IP", "PORT", "ReqHandler", "LocationID", "Handle", "LFILE"}));

  // Names to ids through the object: the method, then its parameters' positions.
  const std::u16string_view register_[] = {u"registercom", u"PORT", u"LFILE"};
  DISPID ids[3] = {};
  // Names are matched without regard to case ("registercom"), and parameter names map to their
  // zero-based positions: PORT is 1, LFILE 5.
  EXPECT_EQ(dispatch->GetIDsOfNames(register_, 3, 0x409, ids), S_OK);
  EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{7, 1, 5}));

  // The registered library, without an object.
  ComPtr<ITypeLib> lib;
  // Found through the registry keys alone, without creating an object.
  ASSERT_EQ(LoadRegTypeLib(devbroker::LIBID_DEVBROKERLib, 2, 1, 0x409, lib.ReleaseAndGetAddressOf()), S_OK);
  std::string name, help;
  // Index -1 asks for the library's own name and help string.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &help), S_OK);
  EXPECT_EQ(name + "|" + help, "DEVBROKERLib|DevBroker Interface");
  ComPtr<ITypeInfo> cls;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(devbroker::CLSID_DevBrokerObj, cls.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(cls->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
  EXPECT_EQ(name + "|" + help, "DevBrokerObj|DevBrokerObj Class");
  Guid defaultInterface;
  // The class's implemented type 0 is its default interface.
  ASSERT_EQ(cls->GetImplementedType(0, &defaultInterface), S_OK);
  EXPECT_EQ(defaultInterface, devbroker::IID_IDevBrokerObj);
  ASSERT_EQ(lib->GetTypeInfoOfGuid(devbroker::IID_IDevBrokerObj, info.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
  EXPECT_EQ(help, "IDevBrokerObj Interface");
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(DllGetTypeLib(nullptr), E_POINTER);
}

TEST_F(BrokerLibrary, EveryMethodByProgIdThenReleaseUnloads) {
  ComPtr<IDevBrokerObj> broker;
  ASSERT_EQ(CreateInstance("DevBroker.DevBrokerObj", devbroker::IID_IDevBrokerObj, broker.Out()), S_OK);
  ASSERT_TRUE(broker);
  // While an object exists the library refuses to unload; after broker.Reset() below it agrees.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

  // Results for requestor 0 are broadcast under the reply message with the action atom.
  std::vector<std::pair<std::string, std::string>> broadcasts;
  // The reply message is registered by name; each broadcast carries the action atom in wParam and
  // the result atom in lParam, and the listener deletes both.
  const uint32_t reply = RegisterWindowMessage("Harbeck Plugin Client");
  const Hwnd listener = CreateWindow({"BrokerListener", "listener", false, 0}, [&](Hwnd h, uint32_t m, WParam w,
                                                                                     LParam l) -> LResult {
    if (m != reply) return DefWindowProc(h, m, w, l);
    auto take = [](uint64_t a) {
      std::string s = atoms::Name(static_cast<Atom>(a));
      atoms::Delete(static_cast<Atom>(a));
      return s;
    };
    broadcasts.emplace_back(take(w), take(static_cast<uint64_t>(l)));
    // Alignment becomes 5 only through StartActiveIdentification(5, 0) below, so the active run is
    // stopped from inside its own first result, letting that call return.
    if (broker->GetWindowAlignment() == 5) broker->StopActiveIdentification();
    return 0;
  });
  ASSERT_NE(listener, 0u);

  int32_t scanners = -1;
  EXPECT_EQ(broker->GetScanners(&scanners), S_OK);
  EXPECT_EQ(scanners, 1);
  BSTR ip = SysAllocString8("127.0.0.1"), handler = SysAllocString8(""), file = SysAllocString8("");
  int32_t handle = -1;
  // Port 7410 on the local host, an empty handler and empty file; the handle must come back 0.
  EXPECT_EQ(broker->RegisterCOM(ip, 7410, handler, 1, &handle, file), S_OK);
  EXPECT_EQ(handle, 0);
  for (BSTR b : {ip, handler, file}) SysFreeString(b);

  Variant data;
  int32_t size = 0, value = 0;
  EXPECT_EQ(broker->GetSimpleFingerData(&data, &size, &value), S_OK);
  EXPECT_EQ(size, 500);
  EXPECT_EQ(broker->GetOptimizedFingerData(&data, &size, &value), S_OK);
  EXPECT_EQ(size, 500);
  // Besides reporting size 500, the Variant form carries a safe array of 500 elements.
  EXPECT_EQ(SafeArrayCount(data.parray), 500u);
  std::vector<uint8_t> block(500);
  EXPECT_EQ(broker->GetSimpleFingerDataByte(block.data(), &size, &value), S_OK);
  EXPECT_EQ(broker->GetOptimizedFingerDataByte(block.data(), &size, &value), S_OK);
  EXPECT_EQ(size, 500);

  Variant image;
  int32_t w = 0, h = 0, r = 0, s = 0;
  EXPECT_EQ(broker->GetFingerImage(&image, &w, &h, &r, &s), S_OK);
  // The image is 76800 bytes, and width times height gives the same number.
  EXPECT_EQ(s, 76800);
  EXPECT_EQ(SafeArrayCount(image.parray), 76800u);
  std::vector<uint8_t> pixels(76800);
  EXPECT_EQ(broker->GetFingerImageByte(pixels.data(), &w, &h, &r, &s), S_OK);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(broker->GetFingerImageInfo(&w, &h, &r, &s), S_OK);
  EXPECT_EQ(w * h, 76800);

  EXPECT_EQ(broker->IdentifyQuick(2, 0), S_OK);
  BSTR id = SysAllocString8("A17");
  EXPECT_EQ(broker->VerifyQuick(id, 0), S_OK);
  SysFreeString(id);
  EXPECT_EQ(broker->StartActiveIdentification(5, 0), S_OK);  // the listener stops it
  EXPECT_EQ(broker->GetWindowAlignment(), 5);
  EXPECT_EQ(broker->GetActiveRequestorID(), 0);
  // With no dialog open the stop call does nothing and returns S_OK.
  EXPECT_EQ(broker->StopActiveIdentification(), S_OK);  // no dialog open: nothing
  EXPECT_EQ(broker->ScanSinglePrint(1), S_OK);
  int32_t ret = -7;
  EXPECT_EQ(broker->VerifyFingerData(&data, 500, 20, &ret), S_OK);
  EXPECT_EQ(broker->CaptureFingerData(&data, &size, &value), S_OK);
  EXPECT_EQ(broker->CompareFingerData(&data, 500, 20, &data, 500, 20, &ret), S_OK);
  // Neither VerifyFingerData nor CompareFingerData wrote ret in this run, so it keeps -7.
  EXPECT_EQ(ret, -7);  // not written

  // In order: IdentifyQuick found no match (nine zeros), VerifyQuick answered "-1", and the active
  // run gave another unmatched identification.
  ASSERT_GE(broadcasts.size(), 3u);
  EXPECT_EQ(broadcasts[0], (std::pair<std::string, std::string>{"I", "000000000"}));
  EXPECT_EQ(broadcasts[1], (std::pair<std::string, std::string>{"V", "-1"}));
  EXPECT_EQ(broadcasts[2], (std::pair<std::string, std::string>{"I", "000000000"}));
  // None of these calls raised a message box.
  EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());

  DestroyWindow(listener);
  broker.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(BrokerLibrary, DispatchReachesTheSameMethods) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(CreateInstance(devbroker::kProgId, IID_IDispatch, dispatch.Out()), S_OK);
  DISPID id = 0;
  // Lookup ignores case; GetScanners is dispatch id 17.
  EXPECT_EQ(dispatch->GetIDOfName(u"getscanners", &id), S_OK);
  EXPECT_EQ(id, 17);
  EXPECT_EQ(dispatch->GetIDOfName(u"NoSuchMethod", &id), DISP_E_UNKNOWNNAME);

  int32_t scanners = -1;
  Variant arg;
  arg.vt = VT_BYREF | VT_I4;
  // A by-reference I4 variant pointing at the caller's int receives the out value.
  arg.byref = &scanners;
  EXPECT_EQ(dispatch->Invoke(17, &arg, 1, nullptr), S_OK);
  EXPECT_EQ(scanners, 1);

  Variant wrong;
  wrong.vt = VT_BSTR;
  wrong.bstrVal = SysAllocString8("x");
  struct Case {
    const char* name;
    DISPID id;
    Variant* args;
    uint32_t count;
    HRESULT expected;
  } cases[] = {{"unknown id", 99, nullptr, 0, DISP_E_MEMBERNOTFOUND},
               {"id 0", 0, nullptr, 0, DISP_E_MEMBERNOTFOUND},
               {"too few", 17, nullptr, 0, DISP_E_BADPARAMCOUNT},
               {"too many", 19, &arg, 1, DISP_E_BADPARAMCOUNT},
               {"text for an out int", 17, &wrong, 1, DISP_E_TYPEMISMATCH},
               {"no arguments", 6, nullptr, 2, E_POINTER}};
  // Ids 99 and 0 name no method; GetScanners needs one argument; GetWindowAlignment (19) takes
  // none; a BSTR cannot stand for a by-reference int; a count of 2 with null arguments is refused
  // with E_POINTER.
  for (const auto& c : cases) EXPECT_EQ(dispatch->Invoke(c.id, c.args, c.count, nullptr), c.expected) << c.name;

  // The guard answers through dispatch as well.
  Variant enrol[3];
  int32_t size = -1, value = -1;
  enrol[0].vt = VT_BYREF | VT_VARIANT;
  enrol[0].byref = &wrong;
  enrol[1].vt = enrol[2].vt = VT_BYREF | VT_I4;
  enrol[1].byref = &size;
  enrol[2].byref = &value;
  // Id 2 is GetSimpleFingerData; with no RegisterCOM call in this test, it returns S_OK, leaves
  // size at -1 and raises a single box.
  EXPECT_EQ(dispatch->Invoke(2, enrol, 3, nullptr), S_OK);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"COM authentication failed!"}));
  Variant result;
  // GetWindowAlignment's value arrives in result as a VT_I4.
  EXPECT_EQ(dispatch->Invoke(19, nullptr, 0, &result), 0);
  EXPECT_EQ(result.vt, VT_I4);
}

// The cases run in the array's initializer, in order, before registration: null pointers give
// E_POINTER, and buffers smaller than needed give E_INVALIDARG (499 bytes for a 500-byte block,
// 76799 or 100 for a 76800-byte image).
TEST_F(BrokerLibrary, CInterfaceChecksItsArguments) {
  DevBroker* broker = nullptr;
  ASSERT_EQ(devbrokerCreate(&broker), S_OK);
  std::vector<uint8_t> block(500), image(76800);
  int32_t size = 0, value = 0, w = 0, h = 0, r = 0, s = 0, handle = -1;
  struct Case {
    const char* name;
    int32_t got, expected;
  } cases[] = {
      {"create without out", devbrokerCreate(nullptr), E_POINTER},
      {"register null broker", devbrokerRegisterCOM(nullptr, "h", 1, "SERVER", 0, &handle), E_POINTER},
      {"register null ip", devbrokerRegisterCOM(broker, nullptr, 1, "SERVER", 0, &handle), E_POINTER},
      {"enrol small buffer", devbrokerGetSimpleFingerData(broker, block.data(), 499, &size, &value), E_INVALIDARG},
      {"enrol null buffer", devbrokerGetOptimizedFingerDataByte(broker, nullptr, 500, &size, &value), E_POINTER},
      {"verify null id", devbrokerVerifyQuick(broker, nullptr, 0), E_POINTER},
      {"image null outputs", devbrokerGetFingerImage(broker, nullptr, 0, nullptr, &h, &r, &s), E_POINTER},
      {"scanners null out", devbrokerGetScanners(broker, nullptr), E_POINTER},
      {"stop null broker", devbrokerStopActiveIdentification(nullptr), E_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // After registration, a buffer of exactly 500 bytes is accepted.
  ASSERT_EQ(devbrokerRegisterCOM(broker, "127.0.0.1", 7410, "", 0, &handle), S_OK);
  ASSERT_EQ(devbrokerGetSimpleFingerData(broker, block.data(), 500, &size, &value), S_OK);
  EXPECT_EQ(size, 500);
  EXPECT_EQ(devbrokerGetFingerImage(broker, image.data(), 76799, &w, &h, &r, &s), E_INVALIDARG);
  EXPECT_EQ(devbrokerGetFingerImage(broker, image.data(), 76800, &w, &h, &r, &s), S_OK);
  EXPECT_EQ(s, 76800);
  EXPECT_EQ(devbrokerGetFingerImageByte(broker, image.data(), 100, &w, &h, &r, &s), E_INVALIDARG);
  EXPECT_EQ(devbrokerGetWindowAlignment(broker), 0);
  devbrokerRelease(broker);
  // Releasing null is accepted.
  devbrokerRelease(nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A C caller without a window receives the results through its callback, on
// its own thread, before the call returns.
TEST_F(BrokerLibrary, ACCallerReceivesResultsThroughItsCallback) {
  DevBroker* broker = nullptr;
  ASSERT_EQ(devbrokerCreate(&broker), S_OK);
  int32_t handle = -1;
  ASSERT_EQ(devbrokerRegisterCOM(broker, "127.0.0.1", 7410, "", 0, &handle), S_OK);  // no route: no match
  struct Seen {
    int32_t kind;
    std::string id, text;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // A lambda without captures converts to the C callback type; the user pointer carries the
  // vector.
  const DevBrokerResultCallback record = [](void* user, int32_t kind, const char* id, const char* text) {
    static_cast<std::vector<Seen>*>(user)->push_back({kind, id, text});
  };
  // A null broker is refused even with a valid callback.
  EXPECT_EQ(devbrokerSetResultCallback(nullptr, record, &seen), E_POINTER);
  ASSERT_EQ(devbrokerSetResultCallback(broker, record, &seen), S_OK);
  EXPECT_EQ(devbrokerIdentifyQuick(broker, 0, 0), S_OK);
  EXPECT_EQ(devbrokerVerifyQuick(broker, "A", 0), S_OK);
  // Each quick call first reports a scan result (its ID, empty for identification, and text "0"),
  // then its own result: "000000000" for identification and "-1" for verification, all received
  // before the call returned.
  EXPECT_EQ(seen, (std::vector<Seen>{{DEVBROKER_RESULT_SCAN, "", "0"},
                                     {DEVBROKER_RESULT_IDENTIFY, "", "000000000"},
                                     {DEVBROKER_RESULT_SCAN, "A", "0"},
                                     {DEVBROKER_RESULT_VERIFY, "A", "-1"}}));
  // Cleared, it hears nothing more.
  ASSERT_EQ(devbrokerSetResultCallback(broker, nullptr, nullptr), S_OK);
  // With the callback cleared, this identification adds nothing, so four entries remain.
  EXPECT_EQ(devbrokerIdentifyQuick(broker, 0, 0), S_OK);
  EXPECT_EQ(seen.size(), 4u);
  devbrokerRelease(broker);
}

}  // namespace
