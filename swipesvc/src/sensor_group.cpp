/*
 * Keeps the group's reference count and its sensor list: add and remove change the list only,
 * tracing an assertion when no reference is held, and release lowers the count, deleting a dynamic
 * group at its last reference.
 */
#include "sensor_group.h"

#include "sensor.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChSensor;
using vutil::tracef;

zynsvc_SensorGroup::~zynsvc_SensorGroup() {
  tracef(kChSensor, true, "zynsvc_SensorGroup::~zynsvc_SensorGroup(%p) m_refcount = %u", static_cast<void*>(this),
         m_refcount.load());
  m_sensors.removeAll(false);
}

void zynsvc_SensorGroup::add(Sensor* sensor) {
  vutil::traceAssert(m_refcount.load() > 0, "m_refcount > 0", __FILE__, __LINE__);
  m_sensors.Add(sensor, kSensorPriority);
}

void zynsvc_SensorGroup::remove(Sensor* sensor) {
  vutil::traceAssert(m_refcount.load() > 0, "m_refcount > 0", __FILE__, __LINE__);
  m_sensors.remove(sensor, false);
}

void zynsvc_SensorGroup::release(zynsvc_SensorGroup** groupPointer) {
  uint32_t count = m_refcount.load();
  // The loop never takes the count below 0: at 0 it stops unchanged, and a failed exchange reloads
  // count and tries again.
  while (count > 0 && !m_refcount.compare_exchange_weak(count, count - 1)) {
  }
  // count holds the value before the decrement, so 1 means this call gave up the last reference; a
  // static group stays alive at 0.
  if (count != 1 || !m_dynamic) return;
  tracef(kChSensor, false, "zynsvc_SensorGroup::release(%p) - last reference, group deleted", static_cast<void*>(this));
  if (groupPointer) *groupPointer = nullptr;
  delete this;
}

}  // namespace zynsvc
