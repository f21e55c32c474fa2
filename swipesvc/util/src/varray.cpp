/*
 * Keeps a float grid, stored row after row, that grows on demand. Also keeps per-sensor arrays and
 * parameters with the swipe direction read from the settings, and a scan line whose channel bytes
 * are made on first use.
 */
#include "vutil/varray.h"

#include <algorithm>
#include <cstring>

#include "vutil/persistent_setting.h"

namespace vutil {

void VArray::reset() {
  m_Rows = m_Cols = 0;
  capacity_ = 0;
  m_pPix.reset();
}

// Never shrinks. The buffer is reallocated only when rows times columns exceeds capacity_. With
// columns fixed once set, which is what the assert checks, the old rows are copied as one block
// and keep their indexes.
void VArray::grow(uint32_t rows, uint32_t cols) {
  traceAssert(m_Cols == 0 || cols <= m_Cols, "m_Cols == 0 || (Cols <= m_Cols)", __FILE__, __LINE__);
  if (rows <= m_Rows && cols <= m_Cols) return;
  const uint32_t newRows = std::max(rows, m_Rows), newCols = std::max(cols, m_Cols);
  const uint64_t size = uint64_t(newRows) * newCols;
  if (size == 0) {
    m_pPix.reset();
    capacity_ = 0;
  } else if (size > capacity_) {
    auto bigger = std::make_unique<float[]>(size);
    if (m_pPix) std::memcpy(bigger.get(), m_pPix.get(), uint64_t(m_Rows) * m_Cols * sizeof(float));
    m_pPix = std::move(bigger);
    capacity_ = size;
  }
  m_Rows = newRows;
  m_Cols = newCols;
}

void VArray::setSize(uint32_t rows, uint32_t cols) {
  grow(rows, cols);
  m_Rows = rows;
  m_Cols = cols;
}

void VArray::set(uint32_t row, uint32_t col, float value) {
  // Writing past the end grows the grid. E.g. set(3, 5) on a 0×292 grid grows it to 4×292 and
  // stores at 5 + 3 × 292 = 881.
  if (row >= m_Rows || col >= m_Cols) grow(row + 1, col + 1);
  m_pPix[col + uint64_t(row) * m_Cols] = value;
}

float VArray::get(uint32_t row, uint32_t col) const {
  // Out-of-range reads return -128 and never grow the grid.
  if (row >= m_Rows || col >= m_Cols) return -128.0f;
  return m_pPix[col + uint64_t(row) * m_Cols];
}

SensorData::SensorData() {
  for (VArray& a : plain_) a.setSize(0, 292);
  const int direction = PersistentSetting("Zyn101", "SwipeDirection", 0).number();
  swipeDirection_ = direction >= 0 && direction <= 2 ? direction : 0;
}

void SensorData::setParameter(int index, int16_t value) {
  if (index >= 0 && index < kSensorParameterCount) parameters_[index] = value;
}

int16_t SensorData::parameter(int index) const {
  return index >= 0 && index < kSensorParameterCount ? parameters_[index] : 0;
}

ScanLine::ScanLine(int32_t channels) : m_numChannels(channels) { V_ASSERT(0 != m_numChannels); }

uint8_t* ScanLine::channels() {
  if (!data_ && m_numChannels > 0) data_ = std::make_unique<uint8_t[]>(m_numChannels);
  return data_.get();
}

}  // namespace vutil
