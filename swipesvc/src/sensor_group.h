// The group in which the service keeps its sensor objects: each sensor adds
// itself (and a reference) when it is created and removes itself (and its
// reference) when it is destroyed. The service's group is static; a group
// made dynamically deletes itself at its last release.
#pragma once

#include <atomic>
#include <cstdint>

#include "vutil/vcontainers.h"

namespace zynsvc {

class Sensor;

class zynsvc_SensorGroup {
 public:
  // Sensors in the list all have this priority.
  static constexpr uint32_t kSensorPriority = 0x7fffffff;

  // The creator holds the first reference.
  explicit zynsvc_SensorGroup(bool dynamic = false) : m_dynamic(dynamic) {}
  ~zynsvc_SensorGroup();
  zynsvc_SensorGroup(const zynsvc_SensorGroup&) = delete;
  zynsvc_SensorGroup& operator=(const zynsvc_SensorGroup&) = delete;

  void addRef() { ++m_refcount; }
  // Both trace an assertion when the group holds no reference.
  void add(Sensor* sensor);
  void remove(Sensor* sensor);
  // Lowers the count (when above 0); a dynamic group that reaches 0 is
  // destroyed and `*groupPointer` (when given) cleared.
  void release(zynsvc_SensorGroup** groupPointer);

  uint32_t references() const { return m_refcount.load(); }
  int32_t count() { return m_sensors.count(); }
  bool dynamic() const { return m_dynamic; }

 private:
  std::atomic<uint32_t> m_refcount{1};
  const bool m_dynamic;
  vutil::VList<Sensor> m_sensors;
};

}  // namespace zynsvc
