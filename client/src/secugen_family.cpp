/*
 * Binds the SecuGen library once and drives its sensor objects, whose calls are reached by
 * position in each object's table. Listing and opening both make a probe object to learn the
 * device count and destroy it again. Open then makes and opens one object per device, up to four,
 * all or none, and turns finger events on. Capture turns a finger event back into the device it
 * names and reads that device's image into a fresh blank buffer.
 */
#include "secugen_family.h"

#include <algorithm>
#include <cstring>

#include "client_log.h"
#include "scanhub_family.h"
#include "sgfu03m.h"

namespace palvex {
namespace {

// complete is true only when both calls were bound; SecuGenPresent reports it.
struct SecuGenEntries {
  int (*create)(int, SgSensor**) = nullptr;
  int (*destroy)(SgSensor*) = nullptr;
  bool complete = false;
};

// Built once on first use; a missing library leaves both calls null.
const SecuGenEntries& BoundSecuGen() {
  static const SecuGenEntries* entries = [] {
    auto* e = new SecuGenEntries();  // lives until the process ends, as the library does
    const plat::Library* library = OutsideLibrary("sgfu03m.dll");
    if (!library) return e;
    e->create = library->Bind<int (*)(int, SgSensor**)>("CreateISensor");
    e->destroy = library->Bind<int (*)(SgSensor*)>("DestroyISensor");
    e->complete = e->create && e->destroy;
    if (!e->complete) ClientLog::Line("the SecuGen library sgfu03m.dll lacks one of its calls; it is not used");
    return e;
  }();
  return *entries;
}

// The caller must pair each position with its matching function type.
template <class Fn>
Fn Entry(SgSensor* sensor, int position) {
  return reinterpret_cast<Fn>(sensor->table->entries[position]);
}

// A sensor object, or null when the library cannot make one.
SgSensor* Create() {
  // The presence check guarantees create is bound; a null table is refused because Entry reads
  // through it.
  if (!SecuGenPresent()) return nullptr;
  SgSensor* sensor = nullptr;
  if (BoundSecuGen().create(0, &sensor) != SG_OK || !sensor || !sensor->table) return nullptr;
  return sensor;
}

// The id need not end in a terminator, so at most 16 characters are read.
std::string DeviceNumber(const char (&id)[16]) { return ScannerNumber(std::string_view(id, strnlen(id, 16))); }

}  // namespace

bool SecuGenPresent() { return BoundSecuGen().complete; }

// failed is set only when no sensor object can be made; a failed listing answer just yields an
// empty list.
std::vector<std::string> SecuGenScannerList(bool* failed) {
  std::vector<std::string> list;
  if (failed) *failed = false;
  if (!SecuGenPresent()) return list;
  SgSensor* sensor = Create();
  if (!sensor) {
    if (failed) *failed = true;
    return list;
  }
  int count = 0;
  const SgDeviceRecord* records = nullptr;
  if (Entry<SgListDevicesFn>(sensor, SG_ENTRY_LIST_DEVICES)(sensor, &count, &records) == SG_OK && records)
    for (int i = 0; i < std::min(count, kMaxSecuGenDevices); ++i) list.push_back(DeviceNumber(records[i].id));
  BoundSecuGen().destroy(sensor);
  return list;
}

SecuGenScanners::~SecuGenScanners() { Close(); }

int SecuGenScanners::Open(plat::Hwnd window, std::string& fault) {
  // Closing first means a second Open never keeps devices from the first.
  Close();
  fault.clear();
  if (!SecuGenPresent()) return 0;
  SgSensor* probe = Create();
  if (!probe) {
    fault = "Can not load dll or Sensor object";
    return 0;
  }
  int devices = 0;
  // With no record pointer only the count is asked; a failed answer counts as no devices.
  if (Entry<SgListDevicesFn>(probe, SG_ENTRY_LIST_DEVICES)(probe, &devices, nullptr) != SG_OK) devices = 0;
  BoundSecuGen().destroy(probe);
  devices = std::clamp(devices, 0, kMaxSecuGenDevices);  // the dialog holds four devices
  window_ = window;
  std::array<SgSensor*, kMaxSecuGenDevices> made{};
  for (int i = 0; i < devices; ++i) {
    SgSensor* sensor = made[static_cast<size_t>(i)] = Create();
    // On a failure every object made so far is destroyed and sensors_ stays empty. With three
    // devices, a failure on device 1 destroys the objects for devices 0 and 1 and returns 0.
    if (!sensor || Entry<SgOpenDeviceFn>(sensor, SG_ENTRY_OPEN_DEVICE)(sensor, i, 0) != SG_OK) {
      ClientLog::Line("SecuGen device " + std::to_string(i) + " could not be opened");
      fault = "Hamster Plus Initialization Fail";
      for (SgSensor* m : made)
        if (m) BoundSecuGen().destroy(m);
      return 0;
    }
  }
  // A device whose finger events will not turn on is only logged; it is still kept and counted.
  for (int i = 0; i < devices; ++i) {
    SgSensor* sensor = made[static_cast<size_t>(i)];
    if (Entry<SgFingerEventsFn>(sensor, SG_ENTRY_FINGER_EVENTS)(sensor, 1, window, 0) != SG_OK)
      ClientLog::Line("SecuGen device " + std::to_string(i) + " did not turn its finger events on");
    sensors_[static_cast<size_t>(i)] = sensor;
    ++count_;
  }
  return count_;
}

void SecuGenScanners::Close() {
  for (SgSensor*& sensor : sensors_) {
    if (!sensor) continue;
    // Events are turned off for the window Open used, before the object goes.
    Entry<SgFingerEventsFn>(sensor, SG_ENTRY_FINGER_EVENTS)(sensor, 0, window_, 0);
    BoundSecuGen().destroy(sensor);
    sensor = nullptr;
  }
  count_ = 0;
}

bool SecuGenScanners::Capture(plat::WParam wParam, plat::LParam lParam, CapturedImage& image, bool* threw) {
  if (threw) *threw = false;
  // The event kind is in the low 16 bits of wParam.
  if ((wParam & 0xFFFF) != SG_EVENT_FINGER_ON) return false;  // other events mean nothing here
  SgEventRecord record{};
  if (lParam) std::memcpy(&record, reinterpret_cast<const void*>(static_cast<intptr_t>(lParam)), sizeof record);
  // The index is checked against the four slots, and an empty slot is refused.
  SgSensor* sensor = lParam && record.deviceIndex < static_cast<uint32_t>(kMaxSecuGenDevices)
                         ? sensors_[record.deviceIndex]
                         : nullptr;
  if (!sensor) {
    ++refused_;
    ClientLog::Line("a SecuGen finger event without an open device was refused");
    return false;
  }
  // A blank buffer for each capture: a capture that fails leaves no earlier print behind.
  image = {DeviceNumber(record.id), kSecuGenWidth, kSecuGenHeight, kSecuGenResolution,
           std::vector<uint8_t>(static_cast<size_t>(kSecuGenWidth) * kSecuGenHeight, 255)};
  try {
    const int answer = Entry<SgCaptureFn>(sensor, SG_ENTRY_CAPTURE)(sensor, image.pixels.data(), 500, 0, 50);
    if (answer != SG_OK) ClientLog::Line("the SecuGen capture answered " + std::to_string(answer));
  } catch (...) {
    ClientLog::Line("the SecuGen capture threw");
    if (threw) *threw = true;
  }
  // True even when the capture failed or threw; the image is then the blank buffer or whatever the
  // capture wrote.
  return true;
}

}  // namespace palvex
