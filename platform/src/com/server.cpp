// Class registration under the machine's class root and creation through it.
#include <map>
#include <mutex>

#include "plat/com_server.h"
#include "plat/library.h"
#include "plat/registry.h"
#include "server_libraries.h"
#include "typelib_key.h"

namespace plat {
namespace {

// Every class key read or written here lives under this path in the machine hive.
constexpr char kClassRoot[] = "SOFTWARE\\Classes\\";

RegistryKey ClassKey(std::string_view subkey) {
  return RegistryKey(RegHive::LocalMachine, std::string(kClassRoot) + std::string(subkey));
}

// Writes (default) of `subkey`; false when the registry refuses.
bool SetDefault(std::string_view subkey, std::string_view value) {
  return ClassKey(subkey).SetString("", value) == RegStatus::Ok;
}

// NotFound counts as deleted, so unregistering a class that is not registered still succeeds.
bool Deleted(RegStatus s) { return s == RegStatus::Ok || s == RegStatus::NotFound; }

}  // namespace

// Writes the class keys in order and stops at the first refused write with SELFREG_E_CLASS; keys
// already written stay. Failures in the type-library or interface keys give SELFREG_E_TYPELIB
// instead.
HRESULT RegisterComClass(const ComClassInfo& c) {
  if (c.progId.empty() || c.serverPath.empty()) return E_INVALIDARG;
  const std::string clsid = c.clsid.ToString(), libid = c.libId.ToString();
  const std::string cls = "CLSID\\" + clsid;
  bool ok = SetDefault(cls, c.description) && SetDefault(cls + "\\ProgID", c.progId) &&
            ClassKey(cls + "\\Programmable").Create() == RegStatus::Ok &&
            SetDefault(cls + "\\InprocServer32", c.serverPath.string()) &&
            ClassKey(cls + "\\InprocServer32").SetString("ThreadingModel", c.threadingModel) == RegStatus::Ok &&
            SetDefault(cls + "\\TypeLib", libid) && SetDefault(c.progId, c.description) &&
            SetDefault(c.progId + "\\CLSID", clsid);
  // The version-independent ProgID gets its own CLSID plus a CurVer naming the versioned ProgID,
  // which ClsidFromText follows.
  if (ok && !c.versionIndependentProgId.empty()) {
    ok = SetDefault(cls + "\\VersionIndependentProgID", c.versionIndependentProgId) &&
         SetDefault(c.versionIndependentProgId, c.description) &&
         SetDefault(c.versionIndependentProgId + "\\CLSID", clsid) &&
         SetDefault(c.versionIndependentProgId + "\\CurVer", c.progId);
  }
  if (!ok) return SELFREG_E_CLASS;
  const std::string lib = "TypeLib\\" + libid + "\\" + c.libVersion;
  // The server path is stored as the type library's location for its locale, and its folder as
  // HELPDIR.
  ok = SetDefault(lib, c.libHelp) &&
       SetDefault(lib + "\\" + TypeLibLocaleKey(c.libLocale) + "\\linux64", c.serverPath.string()) &&
       SetDefault(lib + "\\FLAGS", "0") && SetDefault(lib + "\\HELPDIR", c.serverPath.parent_path().string());
  for (const auto& i : c.interfaces) {
    const std::string key = "Interface\\" + i.iid.ToString();
    // Once ok is false, the && skips every remaining interface write.
    ok = ok && SetDefault(key, i.name) && SetDefault(key + "\\TypeLib", libid) &&
         ClassKey(key + "\\TypeLib").SetString("Version", c.libVersion) == RegStatus::Ok;
  }
  return ok ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT UnregisterComClass(const ComClassInfo& c) {
  bool ok = Deleted(ClassKey("CLSID\\" + c.clsid.ToString()).Delete());
  // Each deletion runs even after an earlier one failed, since the call comes before && ok.
  if (!c.progId.empty()) ok = Deleted(ClassKey(c.progId).Delete()) && ok;
  if (!c.versionIndependentProgId.empty()) ok = Deleted(ClassKey(c.versionIndependentProgId).Delete()) && ok;
  // Removes the whole TypeLib entry of the libid, every version with it.
  ok = Deleted(ClassKey("TypeLib\\" + c.libId.ToString()).Delete()) && ok;
  for (const auto& i : c.interfaces) ok = Deleted(ClassKey("Interface\\" + i.iid.ToString()).Delete()) && ok;
  return ok ? S_OK : SELFREG_E_CLASS;
}

// Text starting with a brace must be a full GUID; anything else is a ProgID looked up in the
// registry.
HRESULT ClsidFromText(std::string_view text, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  if (text.empty()) return CO_E_CLASSSTRING;
  if (text.front() == '{') {
    auto g = Guid::Parse(text);
    if (!g) return CO_E_CLASSSTRING;
    *clsid = *g;
    return S_OK;
  }
  // A backslash would turn the ProgID into a deeper key path, so such text is refused.
  if (text.find('\\') != std::string_view::npos) return CO_E_CLASSSTRING;
  std::string progId(text);
  // A version-independent ProgID without a CLSID of its own names its current version.
  for (int hop = 0; hop < 2; ++hop) {
    std::string value;
    if (ClassKey(progId + "\\CLSID").GetString("", value) == RegStatus::Ok) {
      auto g = Guid::Parse(value);
      // A CLSID value that does not parse counts as not registered.
      if (!g) return REGDB_E_CLASSNOTREG;
      *clsid = *g;
      return S_OK;
    }
    // A missing or empty CurVer, or one with a backslash, ends the search; so "A.B" with CurVer
    // "A.B.2" resolves to A.B.2's CLSID, but a third name is never tried.
    if (ClassKey(progId + "\\CurVer").GetString("", value) != RegStatus::Ok || value.empty() ||
        value.find('\\') != std::string::npos)
      break;
    progId = value;
  }
  return REGDB_E_CLASSNOTREG;
}

HRESULT ServerPathOf(const CLSID& clsid, std::filesystem::path* path) {
  if (!path) return E_POINTER;
  std::string value;
  if (ClassKey("CLSID\\" + clsid.ToString() + "\\InprocServer32").GetString("", value) != RegStatus::Ok ||
      value.empty())
    return REGDB_E_CLASSNOTREG;
  *path = value;
  return S_OK;
}

// Libraries are keyed by the exact path string; the mutex guards the map, a library that loads is
// kept and reused, and a failed load is retried on the next call. opened separates a failed load
// from a missing export.
void* ServerExport(const std::string& path, const char* name, bool* opened) {
  // The table is never destroyed.
  static std::mutex* mutex = new std::mutex;
  static auto* loaded = new std::map<std::string, Library>;
  std::lock_guard<std::mutex> lock(*mutex);
  auto it = loaded->find(path);
  if (it == loaded->end()) {
    Library library = Library::OpenFile(path);
    if (!library.IsOpen()) {
      *opened = false;
      return nullptr;
    }
    it = loaded->emplace(path, std::move(library)).first;
  }
  *opened = true;
  return it->second.Symbol(name);
}

// Resolves the server from the CLSID's InprocServer32 path and calls its DllGetClassObject,
// mapping a failed load to CO_E_DLLNOTFOUND and a missing export to CO_E_ERRORINDLL.
HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::filesystem::path path;
  HRESULT hr = ServerPathOf(clsid, &path);
  if (Failed(hr)) return hr;
  bool opened = false;
  const auto entry = reinterpret_cast<DllGetClassObjectFn>(ServerExport(path.string(), "DllGetClassObject", &opened));
  if (!opened) return CO_E_DLLNOTFOUND;
  if (!entry) return CO_E_ERRORINDLL;
  return entry(&clsid, &iid, out);
}

HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.Out());
  if (Failed(hr)) return hr;
  // A factory reported as success but left null gives E_UNEXPECTED; the ComPtr releases the
  // factory on return.
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(nullptr, iid, out);
}

// Accepts either a braced CLSID or a ProgID, resolved through ClsidFromText.
HRESULT CreateInstance(std::string_view progIdOrClsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CLSID clsid;
  const HRESULT hr = ClsidFromText(progIdOrClsid, &clsid);
  return Failed(hr) ? hr : CreateInstance(clsid, iid, out);
}

}  // namespace plat
