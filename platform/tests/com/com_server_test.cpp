// Registration of a server library under the class keys and creation by ProgID.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "counter.h"
#include "plat/com_server.h"
#include "plat/library.h"
#include "plat/registry.h"
#include "server_file.h"
#include "test_folder.h"

namespace {

using namespace plat;

using comtest::kServer;

// Each test registers in a settings root of its own.
class ComServer : public plat::testing::PrivateRoot {
 protected:
  // Loads the test server, binds its three exports and registers it. A failing ASSERT here stops
  // the test before its body runs.
  void SetUp() override {
    PrivateRoot::SetUp();
    library_ = Library::OpenFile(kServer);
    ASSERT_TRUE(library_.IsOpen()) << Library::LastLoaderMessage();
    reg_ = library_.Bind<DllRegisterServerFn>("DllRegisterServer");
    unreg_ = library_.Bind<DllRegisterServerFn>("DllUnregisterServer");
    canUnload_ = library_.Bind<DllCanUnloadNowFn>("DllCanUnloadNow");
    ASSERT_TRUE(reg_ && unreg_ && canUnload_);
    ASSERT_EQ(reg_(), S_OK);
  }
  // Unregisters after each test, so every test starts without the class keys.
  void TearDown() override { unreg_(); }

  // Reads the unnamed default value of a key below SOFTWARE\Classes in the local machine hive.
  static std::string Default(const std::string& subkey) {
    std::string value;
    RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Classes\\" + subkey).GetString("", value);
    return value;
  }

  Library library_;
  DllRegisterServerFn reg_ = nullptr, unreg_ = nullptr;
  DllCanUnloadNowFn canUnload_ = nullptr;
};

// Checks each key that registration writes: the CLSID entry with its versioned and
// version-independent ProgIDs, server path, type library, Programmable marker and threading model;
// the ProgID back-links; the type library path for linux64; and the interface name.
TEST_F(ComServer, RegistrationWritesTheClassKeys) {
  const std::string cls = "CLSID\\" + comtest::kCounterClsid.ToString();
  EXPECT_EQ(Default(cls), "Counter Class");
  EXPECT_EQ(Default(cls + "\\ProgID"), "ComTest.Counter.1");
  EXPECT_EQ(Default(cls + "\\VersionIndependentProgID"), "ComTest.Counter");
  EXPECT_EQ(Default(cls + "\\InprocServer32"), kServer.string());
  EXPECT_EQ(Default(cls + "\\TypeLib"), comtest::kCounterLibId.ToString());
  EXPECT_TRUE(RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Classes\\" + cls + "\\Programmable").Exists());
  std::string model;
  RegistryKey(RegHive::LocalMachine, "SOFTWARE\\Classes\\" + cls + "\\InprocServer32").GetString("ThreadingModel", model);
  EXPECT_EQ(model, "Apartment");
  EXPECT_EQ(Default("ComTest.Counter.1\\CLSID"), comtest::kCounterClsid.ToString());
  EXPECT_EQ(Default("ComTest.Counter\\CurVer"), "ComTest.Counter.1");
  EXPECT_EQ(Default("TypeLib\\" + comtest::kCounterLibId.ToString() + "\\1.0\\0\\linux64"), kServer.string());
  EXPECT_EQ(Default("Interface\\" + comtest::kICounterIid.ToString()), "ICounter");
}

TEST_F(ComServer, CreatedByEveryNameAndReleasedToUnload) {
  // Four names are tried: the version-independent and versioned ProgIDs, a lowercase ProgID
  // showing that lookup ignores case, and the CLSID string itself.
  for (const std::string& name : std::vector<std::string>{"ComTest.Counter", "ComTest.Counter.1", "comtest.counter",
                                 comtest::kCounterClsid.ToString()}) {
    ComPtr<comtest::ICounter> counter;
    ASSERT_EQ(CreateInstance(name, comtest::kICounterIid, counter.Out()), S_OK) << name;
    ASSERT_TRUE(counter) << name;
    EXPECT_EQ(counter->Add(40), S_OK);
    // 40 + 2 gives the text "42" for each name, which also shows that each new instance starts at
    // zero.
    EXPECT_EQ(counter->Add(2), S_OK);
    BSTR text = nullptr;
    EXPECT_EQ(counter->TotalText(&text), S_OK);
    EXPECT_EQ(BstrTo8Bit(text), "42") << name;
    SysFreeString(text);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(counter->QueryInterface(IID_IUnknown, unknown.Out()), S_OK);
    // none starts non-null so the test can see that the failed QueryInterface clears the out
    // pointer.
    void* none = &text;
    EXPECT_EQ(counter->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }
  // Everything released: the module may unload; a server lock keeps it.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(comtest::kCounterClsid, IID_IClassFactory, factory.Out()), S_OK);
  // LockServer(true) keeps the module loaded after the factory is released, so DllCanUnloadNow
  // answers S_FALSE.
  EXPECT_EQ(factory->LockServer(true), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE);
  ASSERT_EQ(GetClassObject(comtest::kCounterClsid, IID_IClassFactory, factory.Out()), S_OK);
  EXPECT_EQ(factory->LockServer(false), S_OK);
  void* aggregated = nullptr;
  // Passing an outer unknown asks for aggregation, which the counter class refuses with
  // CLASS_E_NOAGGREGATION.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), comtest::kICounterIid, &aggregated),
            CLASS_E_NOAGGREGATION);
  factory.Reset();
  // With the lock dropped and every object released, the module reports that it may unload.
  EXPECT_EQ(canUnload_(), S_OK);
}

TEST_F(ComServer, CreationFailuresHaveTheirCodes) {
  // out points at itself, so each failing call has to be seen to set it to null.
  void* out = &out;
  struct Case {
    const char* name;
    std::string text;
    HRESULT expected;
  } cases[] = {{"unknown ProgID", "ComTest.Missing", REGDB_E_CLASSNOTREG},
               {"empty", "", CO_E_CLASSSTRING},
               {"malformed clsid", "{not-a-guid}", CO_E_CLASSSTRING},
               {"key path", "ComTest.Counter\\CLSID", CO_E_CLASSSTRING},
               {"unregistered clsid", "{00000000-0000-0000-0000-000000000001}", REGDB_E_CLASSNOTREG}};
  for (const auto& c : cases) {
    EXPECT_EQ(CreateInstance(c.text, comtest::kICounterIid, &out), c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
  EXPECT_EQ(CreateInstance("ComTest.Counter", IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(CreateInstance("ComTest.Counter", comtest::kICounterIid, nullptr), E_POINTER);

  // A registered path with no library, and a library without the class-object export.
  const std::string server = "SOFTWARE\\Classes\\CLSID\\" + comtest::kCounterClsid.ToString() + "\\InprocServer32";
  // Points the registered server at a library that does not exist, which gives CO_E_DLLNOTFOUND.
  // Pointing it next at a library without the class-object export gives CO_E_ERRORINDLL.
  RegistryKey(RegHive::LocalMachine, server).SetString("", std::string(PLAT_COM_DIR) + "/libGone.so");
  EXPECT_EQ(CreateInstance("ComTest.Counter", comtest::kICounterIid, &out), CO_E_DLLNOTFOUND);
  RegistryKey(RegHive::LocalMachine, server).SetString("", std::string(PLAT_COM_DIR) + "/libNoFactory.so");
  EXPECT_EQ(CreateInstance("ComTest.Counter", comtest::kICounterIid, &out), CO_E_ERRORINDLL);

  // After unregistering, the ProgID is no longer found. A second unregistration still succeeds,
  // and TearDown unregisters once more.
  ASSERT_EQ(unreg_(), S_OK);
  EXPECT_EQ(CreateInstance("ComTest.Counter", comtest::kICounterIid, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(unreg_(), S_OK);  // absent keys are no error
}

}  // namespace
