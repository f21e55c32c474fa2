// DEVBROKERLib 2.1 (locale 0x409): the type library of the broker, with the
// class DevBrokerObj and its dual interface IDevBrokerObj, each method with its
// dispatch id, parameters and help string ("method " + its name).
#pragma once

#include "plat/com_typeinfo.h"

namespace devbroker {

const plat::TypeLibDescription& BrokerTypeLib();
// The library as an object, made once and kept for the process; DllGetTypeLib
// and the objects' IDispatch hand it out with references of their own.
plat::ITypeLib* BrokerTypeLibObject();
// IDispatch's type information of IDevBrokerObj.
const plat::DispatchTypeInfo& BrokerDispatchInfo();

// The library's version and locale as registration writes them.
inline constexpr uint16_t kTypeLibMajor = 2, kTypeLibMinor = 1;
inline constexpr uint32_t kTypeLibLocale = 0x409;

}  // namespace devbroker
