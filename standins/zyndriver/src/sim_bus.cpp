// Stands in for swipe sensors plugged into the machine, for a program that
// loads this library by name: each plug is a simulated driver with the
// simulated sensor attached, kept until it is unplugged. Its print reads
// deliver a swipe of the finger at normal speed, cut into raw lines and rate
// records as the swipe API's simulated sensor cuts it.
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "plat/devices.h"
#include "zyndriver/swipe_sensor.h"
#include "zyndriver/zynsimbus.h"
#include "zynsim/swipe_model.h"

namespace {

struct Plugged {
  std::shared_ptr<zyndriver::SimulatedDriver> driver;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sensor;
};

std::mutex g_lock;
std::map<std::string, Plugged>& plugged() {
  static auto* table = new std::map<std::string, Plugged>;  // lives until the process ends
  return *table;
}

constexpr int kFingerWidth = 256;
constexpr int kFingerHeight = 300;

// The finger: the middle 256 x 300 of the image (white beyond a smaller one).
bool loadFinger(const std::string& file, std::vector<uint8_t>& out) {
  const cv::Mat image = cv::imread(file, cv::IMREAD_GRAYSCALE);
  if (image.empty()) return false;
  out.assign(static_cast<size_t>(kFingerWidth) * kFingerHeight, 255);
  const int dx = (image.cols - kFingerWidth) / 2, dy = (image.rows - kFingerHeight) / 2;
  for (int y = 0; y < kFingerHeight; ++y)
    for (int x = 0; x < kFingerWidth; ++x)
      if (x + dx >= 0 && x + dx < image.cols && y + dy >= 0 && y + dy < image.rows)
        out[static_cast<size_t>(y) * kFingerWidth + x] = image.at<uint8_t>(y + dy, x + dx);
  return true;
}

// The sensor's lines of a swipe over `finger`: its raw lines show the ridges
// bright, the sensor's columns dark.
zyndriver::RecordedSwipe recordSwipe(const std::vector<uint8_t>& finger) {
  const zynsim::SwipeData swipe = zynsim::MakeSwipe(finger.data(), 1, 0, 0);
  zyndriver::RecordedSwipe recorded{static_cast<uint32_t>(swipe.lines), swipe.raw, swipe.rates};
  for (uint8_t& v : recorded.image) v = static_cast<uint8_t>(255 - v);
  return recorded;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zynSimBusPlug(const char* devicePath, const char* printFile) {
  try {
    if (!devicePath || !*devicePath) return 0;
    std::vector<uint8_t> finger;
    if (printFile && *printFile) {
      if (!loadFinger(printFile, finger)) return 0;
    } else {
      finger = zynsim::BuiltInFinger();
    }
    std::lock_guard guard(g_lock);
    if (plugged().count(devicePath)) return 0;
    auto driver = zyndriver::plugSensor(devicePath, "Ostrel Sensor");
    if (!driver) return 0;
    auto sensor = zyndriver::SimulatedSwipeSensor::attach(driver);
    sensor->setSwipe(recordSwipe(finger));
    plugged()[devicePath] = Plugged{driver, sensor};
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

extern "C" __attribute__((visibility("default"))) int zynSimBusUnplug(const char* devicePath) {
  try {
    if (!devicePath) return 0;
    std::lock_guard guard(g_lock);
    if (!plugged().erase(devicePath)) return 0;
    return plat::SimulatedBus::Unplug(devicePath) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
