// Type libraries: what they tell of their types and methods, names to
// dispatch ids, and the registered library found by version and locale.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "counter.h"
#include "plat/com_server.h"
#include "plat/com_typeinfo.h"
#include "plat/library.h"
#include "plat/registry.h"
#include "server_file.h"
#include "test_folder.h"

namespace {

using namespace plat;

// Builds the counter library straight from its in-memory description, with no registry or server
// file. EXPECT_EQ only records a failure, so an empty pointer can still come back, and each caller
// checks it before use.
ComPtr<ITypeLib> CounterLib() {
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(CreateTypeLib(comtest::CounterTypeLib(), lib.ReleaseAndGetAddressOf()), S_OK);
  return lib;
}

// Looks the interface up by its IID rather than by position. The class comes first in the library,
// so the interface is type 1, which is the index GetContainingTypeLib reports at the end of the
// first test.
ComPtr<ITypeInfo> CounterInterface(ITypeLib* lib) {
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(lib->GetTypeInfoOfGuid(comtest::kICounterIid, info.ReleaseAndGetAddressOf()), S_OK);
  return info;
}

// Index -1 asks GetDocumentation for the library's own name and help string, while indexes 0 and
// up name its types in the order CounterTypeLib pushes them: the class Counter at 0, then the
// interface ICounter at 1.
TEST(TypeLib, DescribesTheLibraryItsTypesAndMethods) {
  ComPtr<ITypeLib> lib = CounterLib();
  ASSERT_TRUE(lib);
  LibAttr libAttr;
  ASSERT_EQ(lib->GetLibAttr(&libAttr), S_OK);
  EXPECT_EQ(libAttr.libId, comtest::kCounterLibId);
  EXPECT_EQ(libAttr.major, 1);
  std::string name, help;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &help), S_OK);
  EXPECT_EQ(name + "|" + help, "COMTESTLib|ComTest Library");
  ASSERT_EQ(lib->GetTypeInfoCount(), 2u);
  ASSERT_EQ(lib->GetDocumentation(0, &name, &help), S_OK);
  EXPECT_EQ(name + "|" + help, "Counter|Counter Class");

  // The class names its default interface.
  ComPtr<ITypeInfo> cls;
  ASSERT_EQ(lib->GetTypeInfo(0, cls.ReleaseAndGetAddressOf()), S_OK);
  TypeAttr attr;
  ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr.kind, TypeKind::CoClass);
  EXPECT_EQ(attr.implTypeCount, 1);
  Guid iid;
  ASSERT_EQ(cls->GetImplementedType(0, &iid), S_OK);
  EXPECT_EQ(iid, comtest::kICounterIid);
  // The class lists one implemented type, so index 1 is past the end and fails instead of reading
  // further.
  EXPECT_EQ(cls->GetImplementedType(1, &iid), TYPE_E_ELEMENTNOTFOUND);

  // A client lists the interface's methods with their help strings and parameters.
  ComPtr<ITypeInfo> info = CounterInterface(lib.Get());
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr.kind, TypeKind::Dispatch);
  // The flag comes from TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION in CounterTypeLib; the & tests
  // only the dual bit.
  EXPECT_TRUE(attr.flags & TYPEFLAG_FDUAL);
  std::vector<std::string> listed;
  const FuncDescription* f = nullptr;
  // GetFuncDesc takes a position from 0 to funcCount-1, while GetNames and GetDocumentation take
  // the member id found in that description. Position 0 holds id 1, so its line is built as "1",
  // the help "method Add", a colon, then the method name and its one parameter name: "1 method
  // Add: Add value".
  for (uint32_t i = 0; i < attr.funcCount; ++i) {
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    std::vector<std::string> names;
    ASSERT_EQ(info->GetNames(f->id, &names), S_OK);
    ASSERT_EQ(info->GetDocumentation(f->id, &name, &help), S_OK);
    std::string line = std::to_string(f->id) + " " + help + ":";
    for (const auto& n : names) line += " " + n;
    listed.push_back(line);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"1 method Add: Add value", "2 method Total: Total total",
                                              "3 method TotalText: TotalText text"}));
  // Position 3 is one past the three methods, and member id 9 matches none of ids 1 to 3. Both
  // misses give TYPE_E_ELEMENTNOTFOUND, not an empty answer.
  EXPECT_EQ(info->GetFuncDesc(3, &f), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(info->GetDocumentation(9, &name, &help), TYPE_E_ELEMENTNOTFOUND);
  // MEMBERID_NIL asks for the type's own documentation rather than one member's.
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
  EXPECT_EQ(help, "ICounter Interface");

  // It knows its library.
  ComPtr<ITypeLib> holder;
  // The index is preset to 9 so the test can see that the call writes it. The expected 1 is the
  // interface's position after the class.
  uint32_t index = 9;
  ASSERT_EQ(info->GetContainingTypeLib(holder.ReleaseAndGetAddressOf(), &index), S_OK);
  // The pointer is compared, so the call must return the very library object the interface came
  // from.
  EXPECT_EQ(holder.Get(), lib.Get());
  EXPECT_EQ(index, 1u);
}

TEST(TypeLib, NamesToDispatchIds) {
  // The ComPtr from CounterLib is a temporary that is released at the end of this statement. From
  // then on, every call reaches the library only through the type info.
  ComPtr<ITypeInfo> info = CounterInterface(CounterLib().Get());  // keeps its library alive
  ASSERT_TRUE(info);
  // Each case gives the names to look up, the expected result and the ids written back. The first
  // name maps to a method's dispatch id, and each later name maps to that method's parameter
  // position, so "ADD", "Value" gives 1, 0. A name that matches nothing leaves -1. When the method
  // is unknown, its parameters get -1 as well. Matching ignores case, but not extra letters
  // ("Totals") or a non-ASCII letter. A parameter of another method ("total" under Add) does not
  // count.
  struct Case {
    const char* name;
    std::vector<std::u16string_view> names;
    HRESULT result;
    std::vector<DISPID> ids;
  } cases[] = {
      {"a method", {u"Total"}, S_OK, {2}},
      {"without case", {u"totaltext"}, S_OK, {3}},
      {"a method and its parameter", {u"ADD", u"Value"}, S_OK, {1, 0}},
      {"an unknown method", {u"Subtract", u"value"}, DISP_E_UNKNOWNNAME, {-1, -1}},
      {"an unknown parameter", {u"Add", u"amount"}, DISP_E_UNKNOWNNAME, {1, -1}},
      {"another method's parameter", {u"Add", u"total"}, DISP_E_UNKNOWNNAME, {1, -1}},
      {"a longer name", {u"Totals"}, DISP_E_UNKNOWNNAME, {-1}},
      {"a wide character", {u"T\u00f6tal"}, DISP_E_UNKNOWNNAME, {-1}},
  };
  for (const auto& c : cases) {
    // Every slot is first filled with 77, so the comparison proves that each slot is written,
    // including the -1 for names that were not found.
    std::vector<DISPID> ids(c.names.size(), 77);
    EXPECT_EQ(info->GetIDsOfNames(c.names.data(), static_cast<uint32_t>(c.names.size()), ids.data()), c.result)
        << c.name;
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  DISPID id = 0;
  // A null name array with a count of 1 gives E_POINTER. A count of 0 gives E_INVALIDARG, even
  // with every pointer null.
  EXPECT_EQ(info->GetIDsOfNames(nullptr, 1, &id), E_POINTER);
  EXPECT_EQ(info->GetIDsOfNames(nullptr, 0, nullptr), E_INVALIDARG);
}

TEST(TypeLib, DispatchTypeInfoAnswersForOneInterface) {
  ComPtr<ITypeLib> lib = CounterLib();
  // The wrapper answers IDispatch's type-info questions for the one interface with this IID in the
  // library.
  const DispatchTypeInfo dispatch(lib.Get(), comtest::kICounterIid);
  uint32_t count = 0;
  ASSERT_EQ(dispatch.GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(dispatch.GetTypeInfo(0, 0x409, info.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(info);
  EXPECT_EQ(dispatch.GetTypeInfo(1, 0, info.ReleaseAndGetAddressOf()), DISP_E_BADINDEX);
  // Func looks a method up by dispatch id, not by position. So 2 gives Total, and 4, past ids 1 to
  // 3, gives null.
  ASSERT_NE(dispatch.Func(2), nullptr);
  EXPECT_EQ(dispatch.Func(2)->name, "Total");
  EXPECT_EQ(dispatch.Func(4), nullptr);

  // A type the library does not hold: nothing to tell.
  const DispatchTypeInfo none(lib.Get(), comtest::kCounterLibId);
  ASSERT_EQ(none.GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(none.GetTypeInfo(0, 0, info.ReleaseAndGetAddressOf()), DISP_E_BADINDEX);
}

using comtest::kServer;

// Each test runs after the PrivateRoot base's SetUp. It loads the counter server and calls its
// DllRegisterServer, which records the class and its library 1.0 through RegisterComClass.
// library_ keeps the server loaded for the whole test.
class RegisteredTypeLib : public plat::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    library_ = Library::OpenFile(kServer);
    ASSERT_TRUE(library_.IsOpen()) << Library::LastLoaderMessage();
    // Bind resolves the export by name with the DllRegisterServerFn signature, and the result is
    // called at once.
    ASSERT_EQ(library_.Bind<DllRegisterServerFn>("DllRegisterServer")(), S_OK);
  }
  Library library_;
};

TEST_F(RegisteredTypeLib, FoundByVersionAndLocale) {
  // A later minor version of the same library, registered beside it for German (primary language 7).
  const std::string later = "SOFTWARE\\Classes\\TypeLib\\" + comtest::kCounterLibId.ToString() + "\\1.3\\7\\linux64";
  ASSERT_EQ(RegistryKey(RegHive::LocalMachine, later).SetString("", kServer.string()), RegStatus::Ok);
  // Version keys that are not "major.minor" are passed over.
  for (const char* malformed : {"1.9x", "1", "one.two", "1.-8", "1.+9", "1.99999", "1.9.9"}) {
    const std::string key = "SOFTWARE\\Classes\\TypeLib\\" + comtest::kCounterLibId.ToString() + "\\" + malformed +
                            "\\7\\linux64";
    ASSERT_EQ(RegistryKey(RegHive::LocalMachine, key).SetString("", kServer.string()), RegStatus::Ok) << malformed;
  }
  // Expected outcomes. 1.0 with locale 0 finds the entry DllRegisterServer made. 0x409 has no key
  // of its own and falls back to that neutral entry. Asking for 1.1 with 0x407 is met by the 1.3
  // entry under 7, since a higher minor satisfies a lower request. With 0x409 it fails, because
  // 1.3 sits only under 7 and 1.0 is below 1.1. 1.4 is above 1.3, and no major version 2 exists.
  struct Case {
    const char* name;
    Guid libId;
    uint16_t major, minor;
    uint32_t lcid;
    HRESULT result;
  } cases[] = {
      {"the registered version and locale", comtest::kCounterLibId, 1, 0, 0, S_OK},
      {"another locale falls back to neutral", comtest::kCounterLibId, 1, 0, 0x409, S_OK},
      {"a higher minor version in its primary language", comtest::kCounterLibId, 1, 1, 0x407, S_OK},
      {"a higher minor version in no registered locale", comtest::kCounterLibId, 1, 1, 0x409, TYPE_E_LIBNOTREGISTERED},
      {"a minor version above all", comtest::kCounterLibId, 1, 4, 0x407, TYPE_E_LIBNOTREGISTERED},
      {"another major version", comtest::kCounterLibId, 2, 0, 0, TYPE_E_LIBNOTREGISTERED},
      {"an unknown library", comtest::kCounterClsid, 1, 0, 0, TYPE_E_LIBNOTREGISTERED},
  };
  for (const auto& c : cases) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(c.libId, c.major, c.minor, c.lcid, lib.ReleaseAndGetAddressOf()), c.result)
        << c.name;
    // The out pointer is set exactly when the call succeeds and stays empty on every failure.
    EXPECT_EQ(static_cast<bool>(lib), c.result == S_OK) << c.name;
    if (!lib) continue;
    std::string name;
    // Whichever key was chosen, every path leads to the same server, so the library found is
    // always COMTESTLib.
    lib->GetDocumentation(-1, &name, nullptr);
    EXPECT_EQ(name, "COMTESTLib") << c.name;
  }
}

TEST_F(RegisteredTypeLib, AServerWithoutTheExportIsNoLibrary) {
  // The class id is used as a library id, so only the key written below names a file for it.
  const std::string key = "SOFTWARE\\Classes\\TypeLib\\" + comtest::kCounterClsid.ToString() + "\\1.0\\0\\linux64";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"no DllGetTypeLib", (std::filesystem::path(PLAT_COM_DIR) / "libNoFactory.so").string()},
               {"no such file", "/nonexistent/libNothing.so"}};
  for (const auto& c : cases) {
    // Each case overwrites the same key, so each lookup sees only that case's path. Both a file
    // without DllGetTypeLib and a missing file give TYPE_E_CANTLOADLIBRARY.
    ASSERT_EQ(RegistryKey(RegHive::LocalMachine, key).SetString("", c.path), RegStatus::Ok);
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(comtest::kCounterClsid, 1, 0, 0, lib.ReleaseAndGetAddressOf()),
              TYPE_E_CANTLOADLIBRARY)
        << c.name;
  }
}

}  // namespace
