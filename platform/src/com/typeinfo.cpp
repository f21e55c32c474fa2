// Type libraries built from descriptions, their registered lookup, and
// IDispatch's type-information half.
#include "plat/com_typeinfo.h"

#include <charconv>
#include <cstdio>
#include <new>

#include "../nocase.h"
#include "server_libraries.h"
#include "typelib_key.h"
#include "plat/com_server.h"
#include "plat/registry.h"

namespace plat {
namespace {

// A wide name against an 8-bit one, without case (ASCII letters).
bool SameName(std::u16string_view wide, std::string_view narrow) {
  // Any non-ASCII wide character fails the match, so only ASCII names compare equal: u"Count"
  // matches "COUNT".
  if (wide.size() != narrow.size()) return false;
  for (size_t i = 0; i < wide.size(); ++i)
    if (wide[i] > 0x7F || detail::LowerAscii(static_cast<char>(wide[i])) != detail::LowerAscii(narrow[i])) return false;
  return true;
}

// Shared QueryInterface: only IUnknown and the object's own IID succeed, and a success takes a
// reference for the caller.
template <class T>
HRESULT Hand(T* object, const IID& iid, const IID& own, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == own) {
    *out = object;
    object->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

constexpr IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ITypeLib{0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class TypeLib;

// One type of a TypeLib; it keeps the library alive so type_, a reference into the library's
// description, stays valid.
class TypeInfo final : public ITypeInfo, public RefCounted<TypeInfo> {
 public:
  TypeInfo(TypeLib* lib, uint32_t index);
  ~TypeInfo();
  HRESULT QueryInterface(const IID& iid, void** out) override { return Hand(this, iid, IID_ITypeInfo, out); }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }

  HRESULT GetTypeAttr(TypeAttr* attr) override;
  // The returned pointer points into the library's description and stays valid while the library
  // lives.
  HRESULT GetFuncDesc(uint32_t index, const FuncDescription** desc) override {
    if (!desc) return E_POINTER;
    *desc = index < type_.funcs.size() ? &type_.funcs[index] : nullptr;
    return *desc ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  }
  // The function's name comes first, then its parameter names in the order of params.
  HRESULT GetNames(DISPID id, std::vector<std::string>* names) override {
    if (!names) return E_POINTER;
    names->clear();
    const FuncDescription* f = Find(id);
    if (!f) return TYPE_E_ELEMENTNOTFOUND;
    names->push_back(f->name);
    for (const auto& p : f->params) names->push_back(p.name);
    return S_OK;
  }
  // names[0] is the member and the rest are its parameters, whose ids are their zero-based
  // positions: for Move(x, y), {"Move", "y"} gives {Move's id, 1}. The loop does not stop at a
  // match, so with duplicate names the last function listed is taken.
  HRESULT GetIDsOfNames(const std::u16string_view* names, uint32_t count, DISPID* ids) override {
    if ((!names || !ids) && count) return E_POINTER;
    if (!count) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const FuncDescription* func = nullptr;
    for (const auto& f : type_.funcs)
      if (SameName(names[0], f.name)) func = &f;
    if (!func) return DISP_E_UNKNOWNNAME;
    ids[0] = func->id;
    HRESULT hr = S_OK;
    for (uint32_t i = 1; i < count; ++i) {
      for (size_t p = 0; p < func->params.size(); ++p)
        if (SameName(names[i], func->params[p].name)) ids[i] = static_cast<DISPID>(p);
      // An unknown parameter name leaves DISPID_UNKNOWN in its slot and makes the result
      // DISP_E_UNKNOWNNAME, while the other ids are still filled.
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT GetDocumentation(DISPID id, std::string* name, std::string* help) override {
    const std::string *n = &type_.name, *h = &type_.help;
    // MEMBERID_NIL asks for the type itself rather than a member.
    if (id != MEMBERID_NIL) {
      const FuncDescription* f = Find(id);
      if (!f) return TYPE_E_ELEMENTNOTFOUND;
      n = &f->name;
      h = &f->help;
    }
    if (name) *name = *n;
    if (help) *help = *h;
    return S_OK;
  }
  HRESULT GetImplementedType(uint32_t index, Guid* iid) override {
    if (!iid) return E_POINTER;
    if (index >= type_.implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *iid = type_.implemented[index];
    return S_OK;
  }
  HRESULT GetContainingTypeLib(ITypeLib** lib, uint32_t* index) override;

 private:
  const FuncDescription* Find(DISPID id) const {
    for (const auto& f : type_.funcs)
      if (f.id == id) return &f;
    return nullptr;
  }

  TypeLib* lib_;  // one reference held
  uint32_t index_;
  const TypeDescription& type_;
};

class TypeLib final : public ITypeLib, public RefCounted<TypeLib> {
 public:
  // The description is copied in and held const, so references into it never move while the
  // library lives.
  explicit TypeLib(TypeLibDescription desc) : desc_(std::move(desc)) {}
  HRESULT QueryInterface(const IID& iid, void** out) override { return Hand(this, iid, IID_ITypeLib, out); }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }

  uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(desc_.types.size()); }
  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index >= desc_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *info = new (std::nothrow) TypeInfo(this, index);
    return *info ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    for (uint32_t i = 0; i < desc_.types.size(); ++i)
      if (desc_.types[i].guid == guid) return GetTypeInfo(i, info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(LibAttr* attr) override {
    if (!attr) return E_POINTER;
    *attr = {desc_.libId, desc_.lcid, desc_.major, desc_.minor};
    return S_OK;
  }
  HRESULT GetDocumentation(int32_t index, std::string* name, std::string* help) override {
    // Index -1 names the library itself; any other index must name a type.
    if (index < -1 || index >= static_cast<int32_t>(desc_.types.size())) return TYPE_E_ELEMENTNOTFOUND;
    const std::string& n = index < 0 ? desc_.name : desc_.types[static_cast<size_t>(index)].name;
    const std::string& h = index < 0 ? desc_.help : desc_.types[static_cast<size_t>(index)].help;
    if (name) *name = n;
    if (help) *help = h;
    return S_OK;
  }

  const TypeLibDescription& Description() const { return desc_; }

 private:
  const TypeLibDescription desc_;
};

// Indexes the types unchecked; its only caller, GetTypeInfo, has already checked the index.
TypeInfo::TypeInfo(TypeLib* lib, uint32_t index) : lib_(lib), index_(index), type_(lib->Description().types[index]) {
  lib_->AddRef();
}
TypeInfo::~TypeInfo() { lib_->Release(); }

HRESULT TypeInfo::GetTypeAttr(TypeAttr* attr) {
  if (!attr) return E_POINTER;
  const TypeLibDescription& lib = lib_->Description();
  *attr = {type_.guid, lib.lcid, type_.kind, static_cast<uint16_t>(type_.funcs.size()),
           static_cast<uint16_t>(type_.implemented.size()), type_.flags, lib.major, lib.minor};
  return S_OK;
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, uint32_t* index) {
  if (!lib) return E_POINTER;
  *lib = lib_;
  lib_->AddRef();
  if (index) *index = index_;
  return S_OK;
}

// A 16-bit decimal number, digits only.
bool ParseNumber(std::string_view text, uint16_t* value) {
  // from_chars takes no sign or spaces and reports values above 65535 as errors, and end must
  // reach the end of text: "12" passes, "12a" and "70000" fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A version key: "major.minor".
bool ParseVersion(std::string_view text, uint16_t* major, uint16_t* minor) {
  // Splits at the first dot, so "1.2.3" fails because "2.3" is not all digits.
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && ParseNumber(text.substr(0, dot), major) &&
         ParseNumber(text.substr(dot + 1), minor);
}

// The registered path of the library, by the version and locale rules above; empty when none.
std::string RegisteredPath(const Guid& libId, uint16_t major, uint16_t minor, uint32_t lcid) {
  // The exact version wins; otherwise the highest minor of the same major that is at least the
  // requested one: asking for 1.2 with 1.0, 1.3, 1.5 and 2.0 registered picks 1.5.
  const std::string root = "SOFTWARE\\Classes\\TypeLib\\" + libId.ToString();
  std::string version = std::to_string(major) + "." + std::to_string(minor);
  if (!RegistryKey(RegHive::LocalMachine, root + "\\" + version).Exists()) {
    std::vector<std::string> versions;
    RegistryKey(RegHive::LocalMachine, root).SubkeyNames(versions);
    int best = -1;
    for (const std::string& v : versions) {
      uint16_t vMajor = 0, vMinor = 0;
      if (ParseVersion(v, &vMajor, &vMinor) && vMajor == major && vMinor >= minor && vMinor > best) {
        best = vMinor;
        version = v;
      }
    }
    if (best < 0) return {};
  }
  // Locales are tried as given, then with only the low ten bits, then neutral: 0x409 tries the
  // keys "409", "9" and "0".
  for (uint32_t locale : {lcid, lcid & 0x3FFu, 0u}) {
    std::string path;
    if (RegistryKey(RegHive::LocalMachine, root + "\\" + version + "\\" + TypeLibLocaleKey(locale) + "\\linux64")
                .GetString("", path) == RegStatus::Ok &&
        !path.empty())
      return path;
  }
  return {};
}

}  // namespace

// The library gets its own copy of the description.
HRESULT CreateTypeLib(const TypeLibDescription& desc, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) TypeLib(desc);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT LoadRegTypeLib(const Guid& libId, uint16_t major, uint16_t minor, uint32_t lcid, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::string path = RegisteredPath(libId, major, minor, lcid);
  if (path.empty()) return TYPE_E_LIBNOTREGISTERED;
  bool opened = false;
  // A library that fails to load and one without DllGetTypeLib both give TYPE_E_CANTLOADLIBRARY.
  const auto entry = reinterpret_cast<DllGetTypeLibFn>(ServerExport(path, "DllGetTypeLib", &opened));
  if (!entry) return TYPE_E_CANTLOADLIBRARY;
  return entry(out);
}

DispatchTypeInfo::DispatchTypeInfo(ITypeLib* lib, const IID& iid) {
  // No failure is reported here: when lib is null, or this file's TypeLib finds no such IID, info_
  // stays empty, after which the count is 0, GetTypeInfo gives DISP_E_BADINDEX, GetIDsOfNames
  // gives E_NOTIMPL and Func gives null.
  if (lib) lib->GetTypeInfoOfGuid(iid, info_.ReleaseAndGetAddressOf());
}

HRESULT DispatchTypeInfo::GetTypeInfoCount(uint32_t* count) const {
  if (!count) return E_POINTER;
  *count = info_ ? 1 : 0;
  return S_OK;
}

HRESULT DispatchTypeInfo::GetTypeInfo(uint32_t index, uint32_t /*lcid*/, ITypeInfo** info) const {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0 || !info_) return DISP_E_BADINDEX;
  *info = info_.Get();
  info_->AddRef();
  return S_OK;
}

HRESULT DispatchTypeInfo::GetIDsOfNames(const std::u16string_view* names, uint32_t count, DISPID* ids) const {
  if (!info_) return E_NOTIMPL;
  return info_->GetIDsOfNames(names, count, ids);
}

const FuncDescription* DispatchTypeInfo::Func(DISPID id) const {
  if (!info_) return nullptr;
  const FuncDescription* f = nullptr;
  // Walks indexes until GetFuncDesc stops returning S_OK, a linear search on each call.
  for (uint32_t i = 0; info_->GetFuncDesc(i, &f) == S_OK; ++i)
    if (f->id == id) return f;
  return nullptr;
}

}  // namespace plat
