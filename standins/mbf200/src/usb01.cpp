// The libusb 0.1 entry points over the simulated MBF200 (a test build of the
// interface: it knows one bus and, while plugged, that one device).
#include <usb.h>

#include <cstring>

#include "mbf200sim.h"

namespace {

// The one bus and device that every call shares; usb_init fills them and usb_find_devices links
// the device only while it is plugged.
struct usb_bus gBus;
struct usb_device gDevice;
// Only the address of gHandle matters: each entry point compares the handle it gets with AsHandle
// and answers -22 for any other.
struct Handle {
  int unused = 0;
};
Handle gHandle;

void FillDevice() {
  std::memset(&gBus, 0, sizeof gBus);
  std::memset(&gDevice, 0, sizeof gDevice);
  // The bus is named "001" and the device "002" with devnum 2, carrying the MBF200 bridge's
  // vendor, product and release.
  std::strcpy(gBus.dirname, "001");
  std::strcpy(gDevice.filename, "002");
  gDevice.bus = &gBus;
  gDevice.descriptor.bLength = USB_DT_DEVICE_SIZE;
  gDevice.descriptor.bDescriptorType = USB_DT_DEVICE;
  gDevice.descriptor.idVendor = 0x061A;
  gDevice.descriptor.idProduct = 0x0200;
  gDevice.descriptor.bcdDevice = 0x0101;
  gDevice.descriptor.bNumConfigurations = 1;
  gDevice.devnum = 2;
}

usb_dev_handle* AsHandle() { return reinterpret_cast<usb_dev_handle*>(&gHandle); }

}  // namespace

extern "C" {

MBF200SIM_API void usb_init(void) { FillDevice(); }
MBF200SIM_API void usb_set_debug(int) {}
MBF200SIM_API int usb_find_busses(void) { return 1; }

MBF200SIM_API int usb_find_devices(void) {
  // Each scan reads the plug state again, so scanning after SetPlugged(false) finds no device.
  gBus.devices = mbf200sim::usb::Plugged() ? &gDevice : nullptr;
  return gBus.devices ? 1 : 0;
}

MBF200SIM_API struct usb_bus* usb_get_busses(void) { return &gBus; }

MBF200SIM_API usb_dev_handle* usb_open(struct usb_device* dev) {
  // Opens only the device this library handed out, and only while it is plugged.
  if (dev != &gDevice || !mbf200sim::usb::Open()) return nullptr;
  return AsHandle();
}

MBF200SIM_API int usb_close(usb_dev_handle* dev) {
  if (dev != AsHandle()) return -22;
  mbf200sim::usb::Close();
  return 0;
}

MBF200SIM_API int usb_set_configuration(usb_dev_handle* dev, int configuration) {
  return dev == AsHandle() ? mbf200sim::usb::SetConfiguration(configuration) : -22;
}

MBF200SIM_API int usb_claim_interface(usb_dev_handle* dev, int interface) {
  return dev == AsHandle() ? mbf200sim::usb::ClaimInterface(interface) : -22;
}

MBF200SIM_API int usb_release_interface(usb_dev_handle* dev, int) { return dev == AsHandle() ? 0 : -22; }

MBF200SIM_API int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index,
                                  char* bytes, int size, int) {
  if (dev != AsHandle()) return -22;
  return mbf200sim::usb::ControlMessage(requesttype, request, value, index, bytes, size);
}

// A read with nothing pending returns -110 at once instead of waiting out the timeout.
MBF200SIM_API int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int) {
  if (dev != AsHandle()) return -22;
  return mbf200sim::usb::BulkRead(ep, bytes, size);
}

MBF200SIM_API char* usb_strerror(void) {
  // Every call returns the same static text.
  static char text[] = "simulated device error";
  return text;
}

}  // extern "C"
