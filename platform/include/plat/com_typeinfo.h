// Type information of automation objects: a type library describes its
// interfaces (their methods with dispatch ids, parameter names, types and
// help strings) and its classes; clients read it through ITypeLib and
// ITypeInfo, for example to list an object's methods. A server builds its
// library from a TypeLibDescription, hands it out through its exported
// DllGetTypeLib and answers IDispatch's type-information calls with
// DispatchTypeInfo. Registration (com_server.h) writes where the library is:
// TypeLib\{libid}\<major.minor>\<locale in hexadecimal>\linux64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/com.h"
#include "plat/export.h"

namespace plat {

inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801D);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4A);
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID MEMBERID_NIL = -1;

// The kinds of type (TYPEKIND numbers).
enum class TypeKind : uint16_t { Interface = 3, Dispatch = 4, CoClass = 5 };
// Type flags (TYPEFLAGS): a class that can be created, a dual interface, one of automation types only.
enum TypeFlags : uint16_t { TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FOLEAUTOMATION = 0x100 };
// Parameter directions (PARAMFLAGS).
enum ParamFlags : uint16_t { PARAMFLAG_FIN = 0x1, PARAMFLAG_FOUT = 0x2, PARAMFLAG_FRETVAL = 0x8 };

struct ParamDescription {
  std::string name;
  uint16_t vt = 0;  // VarType; a pointer parameter carries VT_BYREF
  uint16_t flags = PARAMFLAG_FIN;
};

// One method: dispatch id, name, help string, parameters in call order.
// Every method answers an HRESULT.
struct FuncDescription {
  DISPID id = 0;
  std::string name;
  std::string help;
  std::vector<ParamDescription> params;
};

struct TypeDescription {
  Guid guid;
  TypeKind kind = TypeKind::Dispatch;
  std::string name;
  std::string help;
  uint16_t flags = 0;
  std::vector<FuncDescription> funcs;  // interfaces
  std::vector<Guid> implemented;       // classes: their interfaces, the default first
};

struct TypeLibDescription {
  Guid libId;
  std::string name;
  std::string help;
  uint16_t major = 1, minor = 0;
  uint32_t lcid = 0;
  std::vector<TypeDescription> types;
};

struct TypeAttr {
  Guid guid;
  uint32_t lcid = 0;
  TypeKind kind = TypeKind::Dispatch;
  uint16_t funcCount = 0;
  uint16_t implTypeCount = 0;
  uint16_t flags = 0;
  uint16_t major = 0, minor = 0;
};

struct LibAttr {
  Guid libId;
  uint32_t lcid = 0;
  uint16_t major = 0, minor = 0;
};

class ITypeLib;

// One type of a library. Texts are the system's 8-bit texts.
class ITypeInfo : public IUnknown {
 public:
  virtual HRESULT GetTypeAttr(TypeAttr* attr) = 0;
  // The index-th method (from 0); TYPE_E_ELEMENTNOTFOUND past the last. The
  // description lives as long as this type information.
  virtual HRESULT GetFuncDesc(uint32_t index, const FuncDescription** desc) = 0;
  // The method's name, then its parameters' names.
  virtual HRESULT GetNames(DISPID id, std::vector<std::string>* names) = 0;
  // names[0] a method, names[1..] its parameters, compared without case: ids
  // receive the method's dispatch id and the parameters' positions (from 0).
  // DISP_E_UNKNOWNNAME when one is unknown; its id is DISPID_UNKNOWN.
  virtual HRESULT GetIDsOfNames(const std::u16string_view* names, uint32_t count, DISPID* ids) = 0;
  // Name and help string of the method `id`, or of the type itself with MEMBERID_NIL.
  virtual HRESULT GetDocumentation(DISPID id, std::string* name, std::string* help) = 0;
  // A class's index-th interface (0 the default); TYPE_E_ELEMENTNOTFOUND past the last.
  virtual HRESULT GetImplementedType(uint32_t index, Guid* iid) = 0;
  // The library that holds the type, and the type's index in it.
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, uint32_t* index) = 0;

 protected:
  ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
 public:
  virtual uint32_t GetTypeInfoCount() = 0;
  // TYPE_E_ELEMENTNOTFOUND past the last type.
  virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(LibAttr* attr) = 0;
  // Name and help string of the library (index -1) or of its index-th type.
  virtual HRESULT GetDocumentation(int32_t index, std::string* name, std::string* help) = 0;

 protected:
  ~ITypeLib() = default;
};

// A library over a copy of `desc`; *out holds one reference.
PLAT_EXPORT HRESULT CreateTypeLib(const TypeLibDescription& desc, ITypeLib** out);

// The registered library `libId` of the version (the exact one, else the
// highest minor of the same major) and locale (the exact one, else its
// primary language, else neutral 0), from the server library the registry
// names, through its exported DllGetTypeLib. TYPE_E_LIBNOTREGISTERED without
// such a registration, TYPE_E_CANTLOADLIBRARY when the library does not load
// or lacks the export.
PLAT_EXPORT HRESULT LoadRegTypeLib(const Guid& libId, uint16_t major, uint16_t minor, uint32_t lcid,
                                   ITypeLib** out);
using DllGetTypeLibFn = HRESULT (*)(ITypeLib** out);

// IDispatch's type-information calls for an object with one dispatch interface,
// the type `iid` of `lib`.
class PLAT_EXPORT DispatchTypeInfo {
 public:
  DispatchTypeInfo(ITypeLib* lib, const IID& iid);
  HRESULT GetTypeInfoCount(uint32_t* count) const;
  HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, ITypeInfo** info) const;
  HRESULT GetIDsOfNames(const std::u16string_view* names, uint32_t count, DISPID* ids) const;
  // The method `id`, or null.
  const FuncDescription* Func(DISPID id) const;

 private:
  ComPtr<ITypeInfo> info_;
};

}  // namespace plat
