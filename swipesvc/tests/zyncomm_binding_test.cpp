// The service's binding of the USB transport, loaded by name, against the
// simulated sensor driver on the simulated bus.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "zyncomm_binding.h"
#include "zyndriver/simulated_driver.h"

namespace {

// Two simulated units share the friendly name "Ostrel Sensor", so enumeration must find both,
// while a request sent through one connected device must reach only that unit.
TEST(ZynCommBinding, BindsEveryEntryPointByNameAndReachesTheSensor) {
  zynsvc::ZynCommBinding binding("zynusb.DLL");
  ASSERT_TRUE(binding.loaded());
  // A binding of "zynusb.DLL" is expected to resolve 26 entry points by name.
  EXPECT_EQ(binding.boundCount(), 26);

  const std::string paths[2] = {"\\\\?\\zynsim#binding_1", "\\\\?\\zynsim#binding_2"};
  auto first = zyndriver::plugSensor(paths[0], "Ostrel Sensor");
  auto second = zyndriver::plugSensor(paths[1], "Ostrel Sensor");
  ASSERT_TRUE(first && second);

  // Enumeration is by friendly name, and the expected list has the units in the order they were
  // plugged.
  zynCommDeviceIterator* it = binding.newDeviceIterator("Ostrel Sensor");
  ASSERT_NE(it, nullptr);
  std::vector<std::string> found;
  while (binding.nextDevice(it)) found.push_back(binding.getDeviceName(it));
  binding.deleteDeviceIterator(it);
  EXPECT_EQ(found, (std::vector<std::string>{paths[0], paths[1]}));

  zynCommDevice* device = binding.newDevice(nullptr);
  ASSERT_NE(device, nullptr);
  // The device is connected by the second unit's path, and 1 is the success value here.
  ASSERT_EQ(binding.connectDevice(device, paths[1].c_str()), 1);
  EXPECT_NE(binding.deviceHandle(device), nullptr);
  EXPECT_EQ(binding.selectSimpleConfiguration(device, 0, 0, 0), 1);
  EXPECT_EQ(binding.setFeature(device, 0, 0, 1), 1);
  // The simulated driver counts the requests each unit received, which shows which unit the
  // feature request reached.
  EXPECT_EQ(second->count(IOCTL_SET_FEATURE), 1u);
  EXPECT_EQ(first->count(IOCTL_SET_FEATURE), 0u) << "the other unit";
  binding.deleteDevice(device);
  for (const auto& path : paths) plat::SimulatedBus::Unplug(path);
}

// The library stays loaded once a binding loaded it, also after the last
// binding went, and a later binding starts it again.
TEST(ZynCommBinding, TheLibraryStaysLoadedAfterItsLastBinding) {
  {
    zynsvc::ZynCommBinding binding("zynusb.DLL");
    ASSERT_TRUE(binding.loaded());
  }
  // RTLD_NOLOAD only looks for an already loaded library and never loads one, so a handle here
  // proves the library stayed. That handle adds a reference, which dlclose returns.
  void* stillLoaded = dlopen("libzynusb.so", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(stillLoaded, nullptr);
  if (stillLoaded) dlclose(stillLoaded);
  zynsvc::ZynCommBinding again("zynusb.DLL");
  zynCommDeviceIterator* it = again.newDeviceIterator("Ostrel Sensor");
  EXPECT_NE(it, nullptr) << "started again";
  again.deleteDeviceIterator(it);
}

TEST(ZynCommBinding, MissingLibraryAnswersEveryCallWithoutACrash) {
  zynsvc::ZynCommBinding binding("nosuchzyn.DLL");
  EXPECT_FALSE(binding.loaded());
  EXPECT_EQ(binding.boundCount(), 0);
  // 18 bytes is the size of a standard USB device descriptor.
  uint8_t buffer[18];
  uint32_t bytes = 0;
  char name[ZYN_NAME_BYTES];
  // Without the library, each call returns a neutral value (0, null or empty text), and the delete
  // calls accept null.
  EXPECT_EQ(binding.initializeLibrary(), 0);
  EXPECT_EQ(binding.newDevice(nullptr), nullptr);
  EXPECT_EQ(binding.newDeviceIterator(""), nullptr);
  EXPECT_EQ(binding.nextDevice(nullptr), 0);
  EXPECT_STREQ(binding.getDeviceName(nullptr), "");
  EXPECT_EQ(binding.bulkRead(nullptr, 0, 2, 2, buffer, 18, &bytes, nullptr), 0);
  EXPECT_EQ(binding.getDeviceDescriptor(nullptr, buffer), 0);
  EXPECT_EQ(binding.getFriendlyName("", name), 0);
  EXPECT_EQ(binding.getOverlappedResult(nullptr, nullptr, &bytes, 0), 0);
  EXPECT_EQ(binding.deviceHandle(nullptr), nullptr);
  binding.deleteDevice(nullptr);
  binding.deleteDeviceIterator(nullptr);
}

}  // namespace
