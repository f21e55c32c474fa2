// A C++ caller of the broker outside the source tree: it builds against the
// installed headers alone and links the installed platform library.
#include <devbroker_com.h>
#include <plat/com_server.h>
#include <plat/com_types.h>

#include <cstdio>

int main() {
  devbroker::IDevBrokerObj* broker = nullptr;
  if (plat::CreateInstance(devbroker::kVersionIndependentProgId, devbroker::IID_IDevBrokerObj,
                           reinterpret_cast<void**>(&broker)) != plat::S_OK) {
    std::puts("not registered");
    return 0;
  }
  plat::BSTR ip = plat::SysAllocString8("127.0.0.1"), route = plat::SysAllocString8("SERVER");
  int32_t handle = -1, size = 0, value = 0;
  broker->RegisterCOM(ip, 7410, route, 0, &handle, nullptr);
  plat::Variant data;
  broker->GetSimpleFingerData(&data, &size, &value);
  std::printf("%d %d\n", size, value);
  plat::VariantClear(&data);
  plat::SysFreeString(ip);
  plat::SysFreeString(route);
  broker->Release();
  return 0;
}
