// Image containers of the print processing: a growable two-dimensional array
// of floats, its named kinds, the bundle one processed print fills, and one
// sensor line handed to a caller.
#pragma once

#include <cstdint>
#include <memory>

#include "vutil/vcontainers.h"

namespace vutil {

class VArray {
 public:
  VArray() = default;
  virtual ~VArray() { reset(); }
  VArray(const VArray&) = delete;
  VArray& operator=(const VArray&) = delete;

  virtual void reset();
  // Grows to at least rows x cols, then takes exactly that shape (never shrinks the buffer).
  void setSize(uint32_t rows, uint32_t cols);
  void grow(uint32_t rows, uint32_t cols);
  void set(uint32_t row, uint32_t col, float value);
  // -128.0 outside the array.
  float get(uint32_t row, uint32_t col) const;
  uint32_t rows() const { return m_Rows; }
  uint32_t cols() const { return m_Cols; }

 private:
  uint32_t m_Rows = 0;
  uint32_t m_Cols = 0;
  uint64_t capacity_ = 0;  // elements allocated
  std::unique_ptr<float[]> m_pPix;
};

class Image : public VArray {
 public:
  uint32_t reversed = 0;  // the driver's left/right reversed flag
};
class RateData : public VArray {};
class S0S1 : public VArray {};
class Gain : public VArray {};
class Offset : public VArray {};
class AntiSpoof : public VArray {};
class TimeStamps : public VArray {};

inline constexpr int kSensorParameterCount = 122;

class SensorData {
 public:
  SensorData();  // reads Zyn101\SwipeDirection
  virtual ~SensorData() = default;

  Image& image() { return image_; }
  RateData& rate() { return rate_; }
  S0S1& s0s1() { return s0s1_; }
  Gain& gain1() { return gain1_; }
  Gain& gain2() { return gain2_; }
  Offset& offset() { return offset_; }
  TimeStamps& timeStamps() { return timeStamps_; }
  VString& modelName() { return modelName_; }
  VArray& plain(int i) { return plain_[i]; }

  void setSensorId(uint16_t v) { sensorId_ = v; }
  void setFlexTapeSubId(uint16_t v) { flexTapeSubId_ = v; }
  void setChipType(uint16_t v) { chipType_ = v; }
  uint16_t sensorId() const { return sensorId_; }
  uint16_t flexTapeSubId() const { return flexTapeSubId_; }
  uint16_t chipType() const { return chipType_; }
  // Indexes 0-121; any other is ignored.
  void setParameter(int index, int16_t value);
  int16_t parameter(int index) const;
  int swipeDirection() const { return swipeDirection_; }

 private:
  Image image_;
  RateData rate_;
  S0S1 s0s1_;
  Gain gain1_, gain2_;
  Offset offset_;
  TimeStamps timeStamps_;
  AntiSpoof antiSpoof1_, antiSpoof2_;
  VArray plain_[6];
  VString modelName_, text2_, text3_;
  uint16_t sensorId_ = 0, flexTapeSubId_ = 0, chipType_ = 0;
  int16_t parameters_[kSensorParameterCount] = {};
  int swipeDirection_ = 0;
};

class ScanLine {
 public:
  explicit ScanLine(int32_t channels);
  virtual ~ScanLine() = default;
  int32_t channelCount() const { return m_numChannels; }
  // Allocated on first access, then the same buffer.
  uint8_t* channels();

 private:
  std::unique_ptr<uint8_t[]> data_;
  int32_t m_numChannels;
};

}  // namespace vutil
