// The agreements of pair entries as lists: each appended without a branch,
// then sorted by row with its mirrored one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "match/support.h"

namespace ridge::match {

// Primary and secondary bin of each line-direction difference -45..45, as Bins gives them.
struct BinPair {
  uint8_t primary, secondary;
};
constexpr auto kBinOf = [] {
  std::array<BinPair, 2 * kCandidateAngle + 1> bins{};
  for (int r = -kCandidateAngle; r <= kCandidateAngle; ++r) {
    int primary = 0, secondary = 0;
    Bins(r, primary, secondary);
    bins[r + kCandidateAngle] = {static_cast<uint8_t>(primary), static_cast<uint8_t>(secondary)};
  }
  return bins;
}();


// Appends to a vector without a branch per value: each value goes into room
// past the count and is counted only where kept. The values gather in `room`,
// a buffer kept from call to call that only grows (so that the room made is
// not cleared each time); Room(n) makes room for n values more; Close copies
// them to the vector.
template <class T>
class Appender {
 public:
  Appender(std::vector<T>& to, std::vector<T>& room) : to_(to), room_(room), count_(to.size()) {
    if (room_.size() < count_) room_.resize(count_);
    std::copy(to.begin(), to.end(), room_.begin());
    data_ = room_.data();
    size_ = room_.size();
  }
  void Room(size_t n) {
    if (size_ - count_ >= n) return;
    room_.resize(std::max(2 * count_, count_ + n));
    data_ = room_.data();
    size_ = room_.size();
  }
  void Put(const T& value, bool keep) {
    data_[count_] = value;
    count_ += keep;
  }
  void Close() { to_.assign(data_, data_ + count_); }
  // Where the next values go (within the room made), and how many of them to keep.
  T* End() { return data_ + count_; }
  void Advance(size_t n) { count_ += n; }

 private:
  std::vector<T>& to_;
  std::vector<T>& room_;
  T* data_ = nullptr;
  size_t count_ = 0, size_ = 0;
};

// An agreement of (i, k) with (j, l) found by TestHits (SortByRow adds the
// mirrored one, of (k, i) with (l, j)), kept where `keep`. Its bins are those
// of a line-direction difference within the candidate angle; others (only of
// agreements not kept) are read as the nearest one.
inline void Record(int i, int k, int j, int l, int dd, int rho, Appender<Agreement>& found, bool keep) {
  const BinPair bins = kBinOf[std::clamp(rho, -kCandidateAngle, kCandidateAngle) + kCandidateAngle];
  found.Put({uint8_t(i), uint8_t(k), uint8_t(j), uint8_t(l), static_cast<uint8_t>(dd), bins.primary, bins.secondary},
            keep);
}

// Every agreement found and its mirrored one, by a stable counting sort by
// row: within a row the partners stay one after another. Sorted in `room`, a
// buffer that only grows, then copied out. kPlain places each record field by
// field; the fast form moves a record as two overlapping 4-byte words (row,
// partner, j, l and l, distance, bins), the mirrored one with the bytes of its
// first word swapped in pairs.
void SortByRow(const std::vector<Agreement>& found, int nF, std::vector<int>& rowStart, std::vector<Agreement>& room,
               std::vector<Agreement>& out, Path path = Path::kFast);

}  // namespace ridge::match
