/*
 * Builds and reads the stored template. MakeSimpleEFS turns a feature set and its Tgm minutiae
 * into one sealed EFS record, and EfsStripe cuts that record's padding. PackImpressionData,
 * PackFingerData and PackPersonData then nest the record into impression, finger and person
 * blocks, innermost first, each written in place inside the caller's buffer. DecodeBlock checks
 * one block level and returns child pointers into that same buffer; DecodeStoredTemplate chains
 * the three levels down to DecodeEFS_Simple, which fills a Tgm buffer. Every block and record
 * starts with a 16-bit big-endian length and carries a byte-sum checksum (byte 3 for blocks, byte
 * 11 for EFS), and types above 48 use a 16-bit record length.
 */
#include "stored_template.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "big_endian.h"

namespace hollis {
namespace {

// Formats the failure text only when a message buffer is given, cut to kMessageBytes, and always
// returns -1 so callers can write `return Fail(...)`.
int Fail(char* message, const char* format, ...) {
  if (message) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, kMessageBytes, format, args);
    va_end(args);
  }
  return -1;
}

// The sum wraps modulo 256 through the uint8_t cast; e.g. bytes 200 and 100 give 44.
uint8_t SumBytes(const uint8_t* p, int length) {
  unsigned sum = 0;
  for (int i = 0; i < length; ++i) sum += p[i];
  return static_cast<uint8_t>(sum);
}

// Writes the checksum byte at `at` so that it equals the sum of the others.
void Seal(uint8_t* p, int length, int at) {
  // Zeroing first keeps the old checksum out of the sum, so the seal comes out the same whether or
  // not the buffer was sealed before.
  p[at] = 0;
  p[at] = SumBytes(p, length);
}
// The stored checksum byte equals the sum of the other bytes.
bool SealHolds(const uint8_t* p, int length, int at) {
  // The sum includes the checksum byte itself, so after Seal the whole sum is twice that byte
  // modulo 256: other bytes summing to 300 store 44, the total is 344, which as a byte is 88 = 2 *
  // 44.
  return static_cast<uint8_t>(2 * p[at]) == SumBytes(p, length);
}

// Tgm layout: 8-byte entries, where entry 0 holds the core and entries 1..count the minutiae; the
// count sits at kTgmCountOffset, inside entry 255.
TgmEntry* Entries(uint8_t* tgm) { return reinterpret_cast<TgmEntry*>(tgm); }
int16_t& TgmCount(uint8_t* tgm) { return *reinterpret_cast<int16_t*>(tgm + kTgmCountOffset); }

// A value halved by integer division (toward zero), then cut to `mask`.
uint32_t Half(int value, uint32_t mask) { return uint32_t(value / 2) & mask; }

// Packs one minutia into 32 bits: halved row in bits 23-31, halved column in 14-22, halved
// direction in 6-13, quality's low four bits in 2-5 and its bits 4-5 in 0-1. Halving loses the odd
// bit, so row 301 is stored as 150 and read back as 300.
uint32_t MinutiaCode(const TgmEntry& m) {
  return (Half(m.row, 0x1FF) << 23) | (Half(m.column, 0x1FF) << 14) | (Half(m.direction, 0xFF) << 6) |
         ((m.quality & 0x0Fu) << 2) | ((m.quality >> 4) & 0x03u);
}
// Same layout as MinutiaCode for the first three values, with the core quality's low six bits in
// bits 0-5.
uint32_t CoreCode(const int16_t core[4]) {
  return (Half(core[0], 0x1FF) << 23) | (Half(core[1], 0x1FF) << 14) | (Half(core[2], 0xFF) << 6) |
         (uint32_t(core[3]) & 0x3F);
}
// A 24-bit code (row in bits 15-23, column in 6-14, quality in 0-5); MakeSimpleEFS writes only its
// three low bytes.
uint32_t DeltaCode(const int16_t delta[3]) {
  return (Half(delta[0], 0x1FF) << 15) | (Half(delta[1], 0x1FF) << 6) | (uint32_t(delta[2]) & 0x3F);
}

// Window of 500 x 500 over which minutiae are classed.
struct Window {
  // height and width stay below 500 when the image is smaller on that axis.
  int top = 0, left = 0, height = 0, width = 0;
};

// The start of the 500-long stretch along one axis that holds most minutiae.
int SlidingStart(const TgmEntry* m, int n, int extent, bool rows) {
  // Only values 0..999 are counted, and others are ignored; entry 0, the core, is skipped because
  // the loop starts at 1.
  int counts[1000] = {};
  for (int i = 1; i <= n; ++i) {
    int v = rows ? m[i].row : m[i].column;
    if (v >= 0 && v < 1000) ++counts[v];
  }
  // The first stretch, 0..499, is the starting best; start moves only on a strictly larger count,
  // so ties keep the earlier stretch.
  int sum = 0;
  for (int r = 0; r < 500; ++r) sum += counts[r];
  int best = sum, start = 0;
  // Each step slides the stretch by one pixel and r - 499 is its new first index; with extent 700,
  // r runs 500..699, so the last start checked is 200 = 700 - 500.
  for (int r = 500; r < extent && r < 1000; ++r) {
    sum += counts[r] - counts[r - 500];
    if (sum > best) {
      best = sum;
      start = r - 499;
    }
  }
  return start;
}

Window ChooseWindow(const ExFeatureSet& set, const TgmEntry* m, int n) {
  Window w;
  const int line = set.Line, column = set.Column;
  // Small images, or no minutiae to place, take the whole image clipped to 500 per axis at the
  // origin; the n == 0 case also keeps the mean below from dividing by zero.
  if ((line <= 500 && column <= 500) || n == 0) {
    w.height = std::min(line, 500);
    w.width = std::min(column, 500);
  } else if (column <= 500) {
    w.width = column;
    w.height = 500;
    w.top = line - 500 < 11 ? (line - 500) / 2 : SlidingStart(m, n, line, true);
  } else if (line <= 500) {
    w.height = line;
    w.width = 500;
    w.left = column - 500 < 11 ? (column - 500) / 2 : SlidingStart(m, n, column, false);
  } else {
    // When both axes exceed 500, the window is centred on the mean minutia position and pushed
    // back inside the image: a mean column of 600 out of 1000 gives left 350, while a mean of 900
    // gives 900 + 250 >= 1000, so left 500.
    long rows = 0, cols = 0;
    for (int i = 1; i <= n; ++i) {
      rows += m[i].row;
      cols += m[i].column;
    }
    auto place = [](long mean, int extent) -> int {
      if (mean < 250) return 0;
      if (mean + 250 < extent) return static_cast<int>(mean - 250);
      return extent - 500;
    };
    w.left = place(cols / n, column);
    w.top = place(rows / n, line);
    w.height = w.width = 500;
  }
  return w;
}

}  // namespace

// Validates the set, fills its area fields, reorders and reclasses the caller's Tgm minutiae in
// place, then writes set->Length bytes of EFS record into `out` and returns that length.
int MakeSimpleEFS(ExFeatureSet* set, uint8_t* out, size_t outBytes, char* message) {
  if (!set || !out) return Fail(message, "Err: MakeSimpleEFS input or output is NULL");
  if (set->mntRcFlag && !set->MntRc) return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->MntRc is NULL");
  if (!set->mntRcFlag && !set->Tgm) return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Tgm is NULL");
  if (set->QualityArrayLen != 0 && !set->QualityArray)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->QualityArray is null");
  if (set->QualityArrayLen != 0 && set->QualityArrayLen != 14)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->QualityArrayLen = %d", set->QualityArrayLen);
  if (set->coreDeltaFlag && !set->CoreDelta)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->CoreDelta is null");
  if (set->PttnLen != 0 && !set->PttnArray) return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->PttnArray is null");
  if (set->PttnLen != 0 && set->PttnLen != 2)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->PttnLen = %d", set->PttnLen);
  if (set->Line < 100 || set->Line > 1000) return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Line = %d", set->Line);
  if (set->Column < 100 || set->Column > 1000)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Column = %d", set->Column);
  if (set->Resolution != 500)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Resolution = %d", set->Resolution);
  // The record is always written at its full requested length, so outBytes must cover all of it.
  if (set->Length < 256 || set->Length > 3040 || outBytes < set->Length)
    return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Length = %d", set->Length);
  // The minutiae are always taken from Tgm, also when the flag of neighbour data is set.
  if (!set->Tgm) return Fail(message, "Err: MakeSimpleEFS ExFeatureSet->Tgm is NULL");

  // The area is reset to the whole image, whatever the caller had stored in these fields.
  set->areaTop = set->areaLeft = 0;
  set->areaHeight = set->secondHeight = static_cast<int16_t>(set->Line);
  set->areaWidth = static_cast<int16_t>(set->Column);
  set->areaFlag = 0;
  set->areaByte = 12;
  set->headerC = 1;
  set->spare = 0;
  set->qtyMapFlag = set->dirMapFlag = 0;

  TgmEntry* m = Entries(set->Tgm);
  // A negative count reads as none, and any count above kTgmMaxMinutiae is capped.
  const int n = std::clamp<int>(TgmCount(set->Tgm), 0, kTgmMaxMinutiae);
  const Window w = ChooseWindow(*set, m, n);
  // The centre written to the area record is the middle of the chosen window, not of the image.
  set->centreRow = static_cast<int16_t>(w.height / 2 + w.top);
  set->centreColumn = static_cast<int16_t>(w.width / 2 + w.left);

  // Class 0: inside the window, at most 126; class 1: further inside; class 2: near the edge or outside.
  int counts[3] = {};
  // The edge band is 5 pixels inside each side of the window. Class 0 versus 1 depends on order of
  // appearance: with 130 interior minutiae, the first 126 seen become class 0 and the other 4
  // class 1.
  for (int i = 1; i <= n; ++i) {
    const bool edge = m[i].row < w.top + 5 || m[i].row > w.top + w.height - 5 || m[i].column < w.left + 5 ||
                      m[i].column > w.left + w.width - 5;
    const int cls = edge ? 2 : (counts[0] < 126 ? 0 : 1);
    m[i].classByte = static_cast<uint8_t>(cls);
    ++counts[cls];
  }
  // bounds[k] is the last entry index of classes 0..k, and bounds 2..5 all hold n; counts {126, 4,
  // 10} with n = 140 give {126, 130, 140, 140, 140, 140}.
  int bounds[6];
  bounds[0] = counts[0];
  bounds[1] = counts[0] + counts[1];
  for (int k = 2; k < 6; ++k) bounds[k] = n;
  // Groups entries by class without a full sort. For each class k, any slot in its range holding
  // another class is swapped with the next class-k entry found after the range, and class 2 fills
  // what remains. Order within a class may change.
  if (counts[0] != n) {
    int start = 1;
    for (int k = 0; k < 2; ++k) {
      int cursor = bounds[k] + 1;
      for (int p = start; p <= bounds[k]; ++p) {
        if (m[p].classByte == k) continue;
        while (cursor <= n && m[cursor].classByte != k) ++cursor;
        if (cursor > n) break;
        std::swap(m[p], m[cursor]);
      }
      start = bounds[k] + 1;
    }
  }

  // Header: 16-bit length, line, column and resolution, three header bytes, then checksum byte 11,
  // which stays zero until Seal at the end.
  const int length = set->Length;
  Put16(out + 0, length);
  Put16(out + 2, set->Line);
  Put16(out + 4, set->Column);
  Put16(out + 6, set->Resolution);
  out[8] = set->headerA;
  out[9] = set->headerB;
  out[10] = set->headerC;
  out[11] = 0;
  int pos = 12;
  // Area record: tag, type 0x11, one-byte length 16, then centre, area and flags; types up to 48
  // use a one-byte length.
  out[pos++] = kEfsTag;
  out[pos++] = 0x11;
  out[pos++] = 16;
  Put16(out + pos, set->centreRow);
  Put16(out + pos + 2, set->centreColumn);
  Put16(out + pos + 4, set->areaTop);
  Put16(out + pos + 6, set->areaLeft);
  Put16(out + pos + 8, set->areaHeight);
  Put16(out + pos + 10, set->areaWidth);
  Put16(out + pos + 12, set->secondHeight);
  out[pos + 14] = static_cast<uint8_t>(set->areaFlag);
  out[pos + 15] = set->areaByte;
  pos += 16;
  if (set->QualityArrayLen) {
    out[pos++] = kEfsTag;
    out[pos++] = 0x12;
    out[pos++] = 14;
    std::memcpy(out + pos, set->QualityArray, 14);
    pos += 14;
  }
  // Core/delta record: two 32-bit core codes followed by two 3-byte delta codes, 14 bytes in all.
  if (set->coreDeltaFlag) {
    out[pos++] = kEfsTag;
    out[pos++] = 0x13;
    out[pos++] = 14;
    Put32(out + pos, CoreCode(set->CoreDelta->core[0]));
    Put32(out + pos + 4, CoreCode(set->CoreDelta->core[1]));
    const uint32_t d1 = DeltaCode(set->CoreDelta->delta[0]), d2 = DeltaCode(set->CoreDelta->delta[1]);
    const uint8_t deltas[6] = {uint8_t(d1 >> 16), uint8_t(d1 >> 8), uint8_t(d1),
                               uint8_t(d2 >> 16), uint8_t(d2 >> 8), uint8_t(d2)};
    std::memcpy(out + pos + 8, deltas, 6);
    pos += 14;
  }
  if (set->PttnLen) {
    out[pos++] = kEfsTag;
    out[pos++] = 0x14;
    out[pos++] = 2;
    std::memcpy(out + pos, set->PttnArray, 2);
    pos += 2;
  }

  // fit drops until the record header (tag, type, 16-bit length and six bounds, 10 bytes) plus
  // entryBytes per minutia fits in the length. With pos 31, length 256 and 4-byte entries, 10 + 31
  // + 4 * 53 = 253 fits and 54 does not, so fit is 53.
  const int entryBytes = set->mntRcFlag ? 10 : 4;
  int fit = n;
  while (fit > 0 && 10 + pos + entryBytes * fit > length) --fit;
  // Clipping keeps the bounds consistent with the written count, so minutiae past `fit` drop from
  // whichever class held them, class 2 first since it sits last.
  for (int& b : bounds) b = std::min(b, fit);
  out[pos++] = kEfsTag;
  out[pos++] = 0x61;
  // The record length covers the six bound bytes plus 4 bytes per minutia; type 0x61 is above 48,
  // so the length takes 16 bits.
  Put16(out + pos, 4 * fit + 6);
  pos += 2;
  for (int b : bounds) out[pos++] = static_cast<uint8_t>(b);
  for (int i = 1; i <= fit; ++i, pos += 4) Put32(out + pos, MinutiaCode(m[i]));
  // Spare bytes become 0x00, which ends the record walk in EfsStripe and DecodeEFS_Simple,
  // followed by a fill of (13 * i) % 256 up to the length.
  if (pos < length) {
    out[pos] = 0x00;
    for (int i = pos + 1; i < length; ++i) out[i] = static_cast<uint8_t>((13 * i) % 256);
  }
  // Sealed last, after every byte including the fill, because the checksum covers the whole
  // record.
  Seal(out, length, 11);
  set->Length = static_cast<uint16_t>(length);
  return length;
}

// Shortens a sealed EFS record to its last tagged record plus the terminator 0x00 and kEfsTag,
// then rewrites its length and checksum and returns the new length; a 2016-byte record whose
// records end at 300 comes back as 302 bytes.
int EfsStripe(uint8_t* efs, int capacity, char* message) {
  if (!efs) return Fail(message, "Err: EfsStripe input is NULL");
  if (capacity < 2) return Fail(message, "Err: EfsStripe EFSLen = %d %d", capacity, 0);
  const int length = Get16(efs);
  if (length < 256) return Fail(message, "Err: EfsStripe EFSLen = %d less than minimum", length);
  if (capacity < length) return Fail(message, "Err: EfsStripe EFSLen = %d %d", capacity, length);
  // Checked before walking, so a damaged record is refused rather than resealed.
  if (!SealHolds(efs, length, 11)) return Fail(message, "Err: EfsStripe Data format is not correct");
  int pos = 12;
  // Walks records until a byte that isn't the tag, such as the 0x00 that MakeSimpleEFS writes
  // after the minutiae.
  while (pos < length && efs[pos] == kEfsTag) {
    if (pos + 2 >= length) return Fail(message, "Err: EfsStripe Data format is not correct");
    const int type = efs[pos + 1];
    // Types above 48 carry a 16-bit length and a 4-byte header.
    const int header = type > 48 ? 4 : 3;
    if (pos + header > length) return Fail(message, "Err: EfsStripe Data format is not correct");
    const int dataLength = type > 48 ? Get16(efs + pos + 2) : efs[pos + 2];
    if (pos + header + dataLength > length)
      return Fail(message, "Err: EfsStripe Data type 0x%x len %d + %d > total len %d", type, header + dataLength, pos,
                  length);
    pos += header + dataLength;
  }
  // Records that fill the record are closed just past it, within the buffer only.
  if (pos + 2 > capacity) return Fail(message, "Err: EfsStripe Data format is not correct");
  efs[pos] = 0x00;
  efs[pos + 1] = kEfsTag;
  const int stripped = pos + 2;
  // The new length and seal let the shortened record pass SealHolds and the length checks in
  // DecodeEFS_Simple.
  Put16(efs, stripped);
  Seal(efs, stripped, 11);
  return stripped;
}

// Writes an impression block: a 4-byte head (length, count 1, checksum), a sensor record, a
// time-stamp record only when timeStamp is nonzero, one 0x71 record holding index byte 0 and the
// EFS bytes, then 0x00 and the tag.
int PackImpressionData(uint8_t* out, int capacity, const uint8_t* efs, int efsLength, uint8_t sensorType,
                       uint32_t timeStamp, char* message) {
  if (!out || !efs || efsLength <= 0) return Fail(message, "Err: Template packing buffer size %d %d", 0, capacity);
  int pos = 4;
  // 8 covers the head and the 4-byte sensor record, a time stamp adds 7, and the trailing 7 covers
  // the 4-byte child header, the index byte and the 2-byte terminator; a 302-byte EFS with a time
  // stamp needs 15 + 302 + 7 = 324.
  const int needed = (timeStamp ? 15 : 8) + efsLength + 7;
  if (capacity < needed) return Fail(message, "Err: Template packing buffer size %d %d", needed, capacity);
  out[pos++] = kImpressionTag;
  out[pos++] = 0x04;
  out[pos++] = 0x01;
  out[pos++] = sensorType;
  if (timeStamp) {
    out[pos++] = kImpressionTag;
    out[pos++] = 0x10;
    out[pos++] = 0x04;
    Put32(out + pos, timeStamp);
    pos += 4;
  }
  out[pos++] = kImpressionTag;
  out[pos++] = 0x71;
  // The child length counts the index byte, so a reader that skips that byte gets back efsLength.
  Put16(out + pos, efsLength + 1);
  pos += 2;
  out[pos++] = 0;  // set index
  std::memcpy(out + pos, efs, efsLength);
  pos += efsLength;
  out[pos++] = 0x00;
  out[pos++] = kImpressionTag;
  // Byte 2 is the child count; byte 3 is written by Seal over the whole block.
  Put16(out, pos);
  out[2] = 1;
  Seal(out, pos, 3);
  return pos;
}

// Writes a finger block: head, a 0x03 record holding the security level and version 1, then, for
// each impression whose `present` flag is nonzero, a 5-byte 0x71 child header with the impression
// block packed right after it.
int PackFingerData(uint8_t* out, int capacity, uint8_t sensorType, uint8_t securityLevel, int impressions,
                   const uint8_t* present, const uint8_t* const* efs, const int* efsLength,
                   const uint32_t* timeStamps, char* message) {
  if (!out || capacity < 11 || impressions < 0 || (impressions > 0 && (!present || !efs || !efsLength)))
    return Fail(message, "Err: Template packing buffer size %d %d", 11, capacity);
  int pos = 4;
  out[pos++] = kFingerTag;
  out[pos++] = 0x03;
  out[pos++] = 0x02;
  out[pos++] = securityLevel;
  out[pos++] = 1;  // version
  int written = 0;
  for (int i = 0; i < impressions; ++i) {
    if (!present[i]) continue;
    // room leaves space for this child's 5-byte header and the block's 2-byte terminator.
    const int room = capacity - pos - 5 - 2;
    if (room <= 0) return Fail(message, "Err: Template packing buffer size %d %d", pos + 7, capacity);
    const int length = PackImpressionData(out + pos + 5, room, efs[i], efsLength[i], sensorType,
                                          timeStamps ? timeStamps[i] : 0, message);
    // The message already holds the impression's failure text.
    if (length < 0) return -1;
    out[pos] = kFingerTag;
    out[pos + 1] = 0x71;
    Put16(out + pos + 2, length + 1);
    // Indices count only written impressions, so present {1, 0, 1} gives indices 0 and 1, the
    // order DecodeBlock requires.
    out[pos + 4] = static_cast<uint8_t>(written);
    pos += 5 + length;
    ++written;
  }
  out[pos++] = 0x00;
  out[pos++] = kFingerTag;
  // The block count is the number of impressions written, cast to a byte.
  out[2] = static_cast<uint8_t>(written);
  Put16(out, pos);
  Seal(out, pos, 3);
  return pos;
}

// Requires the finger block already at out + 9 and room for fingerLength + 11 bytes: 4-byte head,
// child header (tag, 0x71, 16-bit length, index 0), the finger bytes and the terminator. No 0x02
// person-ID record is written, so DecodePerData leaves personId null.
int PackPersonData(uint8_t* out, int fingerLength) {
  out[2] = 1;
  out[4] = kPersonTag;
  out[5] = 0x71;
  Put16(out + 6, fingerLength + 1);
  out[8] = 0;
  const int end = 9 + fingerLength;
  out[end] = 0x00;
  out[end + 1] = kPersonTag;
  Put16(out, fingerLength + 11);
  Seal(out, fingerLength + 11, 3);
  return fingerLength + 11;
}

namespace {

enum class Kind { Person, Finger, Impression };

// The per-level message text, tag and minimum block length that DecodeBlock uses.
struct Names {
  const char* op;
  const char* info;
  const char* count;
  const char* child;
  const char* index;  // prefix of the index message
  const char* more;
  const char* none;
  uint8_t tag;
  int minimum;
};

// Function-local statics, built once on first use; person and finger blocks need 32 bytes,
// impression blocks 10.
const Names& NamesOf(Kind kind) {
  static const Names person{"DecodePerData", "PerDataInfo", "NumFinger", "finger feature", "DecodePerData finger",
                            "more than enough finger found", "no enough finger found", kPersonTag, 32};
  static const Names finger{"DecodeFgData", "FgDataInfo", "NumImp", "impression feature", "DecodeFgData impression",
                            "more than enough impression found", "no enough finger found", kFingerTag, 32};
  static const Names impression{"DecodeImpData", "ImpDataInfo", "NumSet", "feature set", "DecodeSetData Set",
                                "more than enough data set found", "no enough data set found", kImpressionTag, 10};
  return kind == Kind::Person ? person : kind == Kind::Finger ? finger : impression;
}

// Validates one block of any level and fills `info` with the block length, the child count and,
// for each 0x71 child, a pointer into `block` past its index byte plus its length; returns the
// block length. Callers pass only the level struct that matches `kind`.
int DecodeBlock(Kind kind, const uint8_t* block, BlockInfo* info, char* message,
                PerDataInfo* person, FgDataInfo* finger, ImpDataInfo* impression) {
  const Names& n = NamesOf(kind);
  if (!block || !info) return Fail(message, "Err: %s buffer is NULL", n.op);
  // On entry info->Length is the readable capacity; it is overwritten below with the block's own
  // length.
  const uint32_t capacity = info->Length;
  if (capacity < 4) return Fail(message, "Err: %s %s->Length = %d %d", n.op, n.info, capacity, 0);
  const int length = Get16(block);
  if (length < n.minimum) return Fail(message, "Err: %s %s->Length = %d less than minimum", n.op, n.info, length);
  if (static_cast<uint32_t>(length) > capacity)
    return Fail(message, "Err: %s %s->Length = %d %d", n.op, n.info, capacity, length);
  info->Length = static_cast<uint32_t>(length);
  if (!SealHolds(block, length, 3)) return Fail(message, "Err: %s Data format is not correct", n.op);
  // Byte 2 declares the child count, which may not exceed the caller's arrays, and the block must
  // then hold exactly that many children.
  const int declared = block[2];
  if (declared > info->count) return Fail(message, "Err: %s %s->%s = %d %d", n.op, n.info, n.count, info->count, declared);
  if (declared > 0 && (!info->childData || !info->childLength))
    return Fail(message, "Err: %s %s->%s = %d %d", n.op, n.info, n.count, 0, declared);
  info->count = static_cast<uint8_t>(declared);
  // Reset so that optional records missing from the block read as zero or null.
  info->type01Length = 0;
  if (person) {
    person->personIdLength = 0;
    person->personId = nullptr;
  }
  if (finger) finger->securityLevel = finger->version = 0;
  if (impression) {
    impression->sensorType = 0;
    impression->timeStamp = 0;
  }

  int found = 0;
  int pos = 4;
  int stop = -1;
  // The walk stops at the first byte that isn't the tag; a truncated header breaks with stop still
  // -1, which then fails the terminator check.
  while (pos < length) {
    if (block[pos] != n.tag) {
      stop = pos;
      break;
    }
    if (pos + 3 > length) break;
    const int type = block[pos + 1];
    const int header = type > 48 ? 4 : 3;
    if (pos + header > length) break;
    const int dataLength = type > 48 ? Get16(block + pos + 2) : block[pos + 2];
    const int data = pos + header;
    if (data + dataLength > length)
      return Fail(message, "Err: %s Data type 0x%x len %d + %d > total len %d", n.op, type, dataLength, data, length);
    const uint8_t* p = block + data;
    // Types not handled at this level are skipped by their length, and type 0x01 is recorded only
    // by its length.
    if (type == 0x01) {
      info->type01Length = static_cast<uint8_t>(dataLength);
    } else if (type == 0x02 && person) {
      if (dataLength < 4) return Fail(message, "Err: %s PersonID length %d", n.op, dataLength);
      person->personId = p;
      person->personIdLength = static_cast<uint8_t>(dataLength);
    } else if (type == 0x03 && finger) {
      if (dataLength < 2) return Fail(message, "Err: %s Security&Version len %d", n.op, dataLength);
      finger->securityLevel = p[0];
      finger->version = p[1];
    } else if (type == 0x04 && impression) {
      if (dataLength < 1) return Fail(message, "Err: %s sensor type length %d", n.op, dataLength);
      impression->sensorType = p[0];
    } else if (type == 0x10 && impression) {
      if (dataLength < 4) return Fail(message, "Err: %s time stamp length %d", n.op, dataLength);
      impression->timeStamp = static_cast<int32_t>(Get32(p));
    } else if (type == 0x71) {
      if (dataLength < 8) return Fail(message, "Err: %s %s length %d", n.op, n.child, dataLength);
      // Children must arrive with indices 0, 1, 2 and so on, in order.
      if (p[0] != found) return Fail(message, "Err: %s index %d %d", n.index, p[0], found);
      if (found >= declared) return Fail(message, "Err: %s %s %d", n.op, n.more, found + 1);
      info->childData[found] = p + 1;
      info->childLength[found] = static_cast<uint32_t>(dataLength - 1);
      ++found;
    }
    pos = data + dataLength;
  }
  // The last record must end exactly at length - 2, followed by 0x00 and the tag, so trailing
  // bytes or a missing terminator both fail.
  if (stop != length - 2 || block[length - 2] != 0x00 || block[length - 1] != n.tag)
    return Fail(message, "Err: %s Data format is not correct", n.op);
  if (found < declared) return Fail(message, "Err: %s %s %d", n.op, n.none, found);
  return length;
}

}  // namespace

// Each wrapper passes its info twice: as BlockInfo for the shared fields, and as its own type for
// that level's records.
int DecodePerData(const uint8_t* block, PerDataInfo* info, char* message) {
  return DecodeBlock(Kind::Person, block, info, message, info, nullptr, nullptr);
}
int DecodeFgData(const uint8_t* block, FgDataInfo* info, char* message) {
  return DecodeBlock(Kind::Finger, block, info, message, nullptr, info, nullptr);
}
int DecodeImpData(const uint8_t* block, ImpDataInfo* info, char* message) {
  return DecodeBlock(Kind::Impression, block, info, message, nullptr, nullptr, info);
}

// Reads a sealed EFS record into `set`: header fields, area, optional quality, pattern and
// core/delta, and the minutiae into set->Tgm after clearing it; returns the record length.
// QualityArrayLen and PttnLen act as capacities on entry and as the lengths read on return.
int DecodeEFS_Simple(const uint8_t* efs, ExFeatureSet* set, char* message) {
  if (!efs || !set) return Fail(message, "Err: DecodeEFS_Simple input or output is NULL");
  if (!set->Tgm) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->Tgm is NULL");
  if (set->mntRcFlag) return Fail(message, "Err: DecodeEFS_Simple do not support RC");
  if (set->coreDeltaFlag && !set->CoreDelta) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->CoreDelta is null");
  if (set->qtyMapFlag) return Fail(message, "Err: DecodeEFS_Simple do not support QtyMap");
  if (set->dirMapFlag) return Fail(message, "Err: DecodeEFS_Simple do not support DirMap");
  // CoreDelta is cleared before the length checks, so it reads as zero even when decoding fails
  // later.
  if (set->coreDeltaFlag) std::memset(set->CoreDelta, 0, sizeof(CoreDeltaBlock));
  if (set->Length < 2) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->Length = %d %d", set->Length, 0);
  const int length = Get16(efs);
  if (length < 32) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->Length = %d less than minimum", length);
  if (set->Length < length)
    return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->Length = %d %d", set->Length, length);
  set->Length = static_cast<uint16_t>(length);
  if (!SealHolds(efs, length, 11)) return Fail(message, "Err: DecodeEFS_Simple Data format is not correct");
  set->Line = static_cast<uint16_t>(Get16(efs + 2));
  set->Column = static_cast<uint16_t>(Get16(efs + 4));
  set->Resolution = static_cast<uint16_t>(Get16(efs + 6));
  set->headerA = efs[8];
  set->headerB = efs[9];
  set->headerC = efs[10];
  // Clearing the whole Tgm leaves entries past the count, and any fields not set below, at zero.
  std::memset(set->Tgm, 0, kTgmBytes);
  TgmEntry* m = Entries(set->Tgm);

  bool area = false, minutiae = false, quality = false, core = false, pattern = false;
  int count = 0;
  int pos = 12;
  // Same walk as EfsStripe; unknown types are skipped by their length.
  while (pos < length && efs[pos] == kEfsTag) {
    if (pos + 3 > length) return Fail(message, "Err: DecodeEFS_Simple Data format is not correct");
    const int type = efs[pos + 1];
    const int header = type > 48 ? 4 : 3;
    if (pos + header > length) return Fail(message, "Err: DecodeEFS_Simple Data format is not correct");
    const int dataLength = type > 48 ? Get16(efs + pos + 2) : efs[pos + 2];
    const int data = pos + header;
    if (data + dataLength > length)
      return Fail(message, "Err: DecodeEFS_Simple Data type 0x%x len %d + %d > total len %d", type, dataLength, data,
                  length);
    const uint8_t* p = efs + data;
    switch (type) {
      case 0x11:
        if (dataLength != 16) return Fail(message, "Err: DecodeEFS_Simple Data 0x11 len %d is not correct", dataLength);
        set->centreRow = static_cast<int16_t>(Get16(p));
        set->centreColumn = static_cast<int16_t>(Get16(p + 2));
        set->areaTop = static_cast<int16_t>(Get16(p + 4));
        set->areaLeft = static_cast<int16_t>(Get16(p + 6));
        set->areaHeight = static_cast<int16_t>(Get16(p + 8));
        set->areaWidth = static_cast<int16_t>(Get16(p + 10));
        set->secondHeight = static_cast<int16_t>(Get16(p + 12));
        set->areaFlag = p[14];
        set->areaByte = p[15];
        area = true;
        break;
      case 0x12:
        if (dataLength != 14) return Fail(message, "Err: DecodeEFS_Simple Data 0x12 len %d is not correct", dataLength);
        // When the caller gives no quality capacity, the record is skipped and `quality` stays
        // false, so the length reports as 0.
        if (set->QualityArrayLen == 0) break;
        if (!set->QualityArray) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->QualityArray is null");
        if (set->QualityArrayLen < 14)
          return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->QualityArrayLen %d < %d", set->QualityArrayLen, 14);
        std::memcpy(set->QualityArray, p, 14);
        set->QualityArrayLen = 14;
        quality = true;
        break;
      case 0x13: {
        if (dataLength != 14) return Fail(message, "Err: DecodeEFS_Simple Data 0x13 len %d is not correct", dataLength);
        // The inverse of CoreCode: fields are doubled back, so odd values return one lower (stored
        // 150 reads as 300).
        auto core4 = [](uint32_t v, int16_t out[4]) {
          out[0] = static_cast<int16_t>(((v >> 23) & 0x1FF) * 2);
          out[1] = static_cast<int16_t>(((v >> 14) & 0x1FF) * 2);
          out[2] = static_cast<int16_t>(((v >> 6) & 0xFF) * 2);
          out[3] = static_cast<int16_t>(v & 0x3F);
        };
        auto delta3 = [](const uint8_t* q, int16_t out[3]) {
          const uint32_t v = (uint32_t(q[0]) << 16) | (uint32_t(q[1]) << 8) | q[2];
          out[0] = static_cast<int16_t>(((v >> 15) & 0x1FF) * 2);
          out[1] = static_cast<int16_t>(((v >> 6) & 0x1FF) * 2);
          out[2] = static_cast<int16_t>(v & 0x3F);
        };
        int16_t c1[4];
        core4(Get32(p), c1);
        // Tgm entry 0 takes the first core whether or not coreDeltaFlag is set.
        m[0] = TgmEntry{c1[0], c1[1], c1[2], static_cast<uint8_t>(c1[3]), 0};
        if (set->coreDeltaFlag) {
          core4(Get32(p), set->CoreDelta->core[0]);
          core4(Get32(p + 4), set->CoreDelta->core[1]);
          delta3(p + 8, set->CoreDelta->delta[0]);
          // Delta 2 starts at p + 11, right after the first 3-byte delta code.
          delta3(p + 11, set->CoreDelta->delta[1]);
        }
        core = true;
        break;
      }
      case 0x14:
        if (dataLength != 2 && dataLength != 6)
          return Fail(message, "Err: DecodeEFS_Simple Data 0x14 len %d is not correct", dataLength);
        if (set->PttnLen == 0) break;
        if (!set->PttnArray) return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->PttnArray is null");
        if (set->PttnLen < dataLength)
          return Fail(message, "Err: DecodeEFS_Simple ExFeatureSet->PttnLen %d < %d", set->PttnLen, dataLength);
        std::memcpy(set->PttnArray, p, dataLength);
        set->PttnLen = static_cast<uint8_t>(dataLength);
        pattern = true;
        break;
      case 0x61:
      case 0x62: {
        const int entry = type == 0x61 ? 4 : 10;
        if (dataLength < 6)
          return Fail(message, "Err: DecodeEFS_Simple data 0x%x size %d ERROR ! (%d)\n", type, dataLength, 6);
        // b[0..2] are the class bounds written by MakeSimpleEFS, b[3] the count to load and b[5]
        // the number of entries, which fixes the record length at 6 + entry * b[5].
        const int b[6] = {p[0], p[1], p[2], p[3], p[4], p[5]};
        if (dataLength != entry * b[5] + 6)
          return Fail(message, type == 0x61 ? "Err: DecodeEFS_Simple data 0x61 size %d ERROR ! (%d)\n"
                                            : "Err: DecodeEFS_Simple data 0x62 size %d ERROR ! (%d)\n",
                      dataLength, entry * b[5] + 6);
        if (b[5] > 254)
          return Fail(message, type == 0x61 ? "Err: DecodeEFS_Simple Num of Minutia %d ERROR !\n"
                                            : "Err: DecodeEFS_Simple Num of MntRc %d ERROR !\n",
                      b[5]);
        // A record that claims to load more than it holds is read only as far as it holds.
        const int load = std::min(b[3], b[5]);
        for (int i = 1; i <= load; ++i) {
          const uint32_t code = Get32(p + 6 + (i - 1) * entry);
          // cls counts how many of b[0..2] lie below i, so entries past b[0] get class 1, past
          // b[1] class 2 and past b[2] class 3; bounds {50, 60, 70} put i = 55 in class 1. The
          // class goes into bits 2-3 of classByte, above the code's two low bits.
          int cls = 0;
          for (int k = 0; k < 3; ++k)
            if (b[k] < i) ++cls;
          m[i].row = static_cast<int16_t>(((code >> 23) & 0x1FF) * 2);
          m[i].column = static_cast<int16_t>(((code >> 14) & 0x1FF) * 2);
          m[i].direction = static_cast<int16_t>(((code >> 6) & 0xFF) * 2);
          // Only the code's quality nibble returns to quality; bits 0-1, which MakeSimpleEFS
          // filled from quality bits 4-5, go to classByte.
          m[i].quality = static_cast<uint8_t>((code >> 2) & 0x0F);
          m[i].classByte = static_cast<uint8_t>((code & 0x03) + 4 * cls);
        }
        // A later minutiae record replaces the count taken from an earlier one.
        count = load;
        minutiae = true;
        break;
      }
      default:
        break;
    }
    pos = data + dataLength;
  }
  // Area and minutiae records are required; quality, core and pattern records are optional.
  if (!area) return Fail(message, "Err: DecodeEFS_Simple Area is not available");
  if (!minutiae) return Fail(message, "Err: DecodeEFS_Simple no minutia data available in the package\n");
  set->minutiaCount = static_cast<uint8_t>(count);
  TgmCount(set->Tgm) = static_cast<int16_t>(count);
  if (!quality) set->QualityArrayLen = 0;
  if (!pattern) set->PttnLen = 0;
  // With no core record, entry 0 becomes the area centre with direction 126 and quality 4, and
  // CoreDelta gets the same defaults before coreDeltaFlag is cleared.
  if (!core) {
    m[0] = TgmEntry{set->centreRow, set->centreColumn, 126, 4, 0};
    if (set->coreDeltaFlag) {
      CoreDeltaBlock& cd = *set->CoreDelta;
      cd.core[0][0] = set->centreRow;
      cd.core[0][1] = set->centreColumn;
      cd.core[0][2] = 126;
      cd.core[0][3] = cd.core[1][3] = 4;
      cd.delta[0][2] = cd.delta[1][2] = 4;
      set->coreDeltaFlag = 0;
    }
  }
  // Block quality is the last quality byte when a quality record was read, otherwise 15.
  if (set->coreDeltaFlag) set->CoreDelta->blockQuality = set->QualityArrayLen ? set->QualityArray[13] : 15;
  return length;
}

// Walks person, finger, impression and EFS, each level bounded by the child length the level above
// returned, and decodes impression k into out.tgm[k]. out.impressions stays 0 unless every level
// succeeds, even when earlier tgm buffers were already filled.
int DecodeStoredTemplate(const uint8_t* bytes, uint32_t length, DecodedTemplate& out, char* message) {
  out.impressions = 0;
  const uint8_t* fingers[1];
  uint32_t fingerLengths[1];
  PerDataInfo person;
  person.Length = length;
  person.count = 1;
  person.childData = fingers;
  person.childLength = fingerLengths;
  if (DecodePerData(bytes, &person, message) < 0) return -74;
  // DecodeBlock requires exactly the declared number of children, so a count below 1 means the
  // block declared none.
  if (person.count < 1) return -75;
  const uint8_t* impressions[kMaxImpressions];
  uint32_t impressionLengths[kMaxImpressions];
  FgDataInfo finger;
  finger.Length = fingerLengths[0];
  // The count acts as capacity, so a finger block declaring more than kMaxImpressions fails
  // DecodeFgData.
  finger.count = kMaxImpressions;
  finger.childData = impressions;
  finger.childLength = impressionLengths;
  if (DecodeFgData(fingers[0], &finger, message) < 0) return -80;
  for (int k = 0; k < finger.count; ++k) {
    const uint8_t* sets[1];
    uint32_t setLengths[1];
    ImpDataInfo impression;
    impression.Length = impressionLengths[k];
    impression.count = 1;
    impression.childData = sets;
    impression.childLength = setLengths;
    if (DecodeImpData(impressions[k], &impression, message) < 0 || impression.count < 1) return -77;
    // Core/delta and quality are decoded into locals and dropped, so only the Tgm buffers reach
    // the caller; QualityArrayLen 16 leaves room for the 14-byte record.
    CoreDeltaBlock coreDelta;
    uint8_t quality[16];
    ExFeatureSet set;
    // The child length is clamped to fit the 16-bit Length field.
    set.Length = uint16_t(std::min<uint32_t>(setLengths[0], 0xFFFF));
    set.Tgm = out.tgm[k];
    set.coreDeltaFlag = 1;
    set.CoreDelta = &coreDelta;
    set.QualityArrayLen = 16;
    set.QualityArray = quality;
    if (DecodeEFS_Simple(sets[0], &set, message) < 0) return -79;
  }
  // A finger with zero impressions counts as success with nothing decoded.
  out.impressions = finger.count;
  return 0;
}

}  // namespace hollis
