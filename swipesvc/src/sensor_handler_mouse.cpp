// A unit's mouse emulation: the handler lends it the sensor and the unit
// lock; its print-read worker stops while the emulation reads.
#include <memory>

#include "sensor_handler.h"
#include "service_state.h"
#include "vutil/vtrace.h"

namespace zynsvc {

bool ServiceSensorHandler::startMouseEmulation(bool dataCollector) {
  std::lock_guard guard(mouseLock_);
  if (closed_) return true;  // the unit is gone: nothing to emulate
  if (!mouse_) {
    nav::MouseEmulationUnit unit;
    unit.unit = m_unitNumber;
    // A sensor that is closed (removed) is gone for the emulation.
    unit.sensor = [this]() -> Sensor* { return sensor_ && sensor_->isOpen() ? sensor_.get() : nullptr; };
    unit.sensorMutex = m_pSensorMutex.get();
    // A client's print request waits in the mailbox while the emulation has
    // the sensor; the worker started again serves it.
    unit.takeSensor = [this] {
      cancelFingerprint();
      stopBulkReadWorker();
    };
    unit.giveBackSensor = [this] { restartBulkReadWorker(); };
    unit.swipeDirection = swipeDirection_;
    unit.detector = service_.motionDetector(m_unitNumber);
    mouse_ = std::make_unique<nav::MouseEmulation>(std::move(unit));
  }
  vutil::tracef(vutil::kChMouse, false, "ServiceSensorHandler(%u) - mouse emulation starts", m_unitNumber);
  return mouse_->start(dataCollector);
}

void ServiceSensorHandler::stopMouseEmulation() {
  std::lock_guard guard(mouseLock_);
  if (mouse_ && mouse_->running()) mouse_->stop();
}

bool ServiceSensorHandler::mouseEmulationRunning() {
  std::lock_guard guard(mouseLock_);
  return mouse_ && mouse_->running();
}

}  // namespace zynsvc
