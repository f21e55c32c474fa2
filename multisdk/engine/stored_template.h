// The stored template: a 4096-byte buffer holding one nested, tagged record
// (person block > finger blocks > impression blocks > EFS records), all
// integers big-endian, every block with its own length, count, checksum and
// terminator. The writers build it from `ExFeatureSet` records; the readers
// validate each level against the length they were given and return pointers
// into the buffer. Every codec operation writes its failure text into a
// caller buffer of at least kMessageBytes and returns -1.
//
// The in-memory records below hold pointers and use the native 64-bit layout;
// only the bytes they describe are the stored format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollis {

inline constexpr int kStoredTemplateBytes = 4096;
inline constexpr int kMessageBytes = 256;
inline constexpr int kTgmBytes = 2048;             // 256 entries of 8 bytes
inline constexpr int kTgmCountOffset = 2044;       // i16 minutia count
inline constexpr int kTgmMaxMinutiae = 254;        // entries 1..254 (255 holds the count)
inline constexpr int kEfsWriteLength = 2016;       // capacity BuildTemplate gives each record

inline constexpr uint8_t kPersonTag = 0x55;
inline constexpr uint8_t kFingerTag = 0xAA;
inline constexpr uint8_t kImpressionTag = 0xA5;
inline constexpr uint8_t kEfsTag = 0xFF;

// One Tgm entry (also the engine's minutiae buffer entry).
struct TgmEntry {
  int16_t row;
  int16_t column;
  int16_t direction;  // 504 steps per turn
  uint8_t quality;
  uint8_t classByte;
};
static_assert(sizeof(TgmEntry) == 8);

// Core and delta block: core 1, core 2 {row, column, direction, quality},
// delta 1, delta 2 {row, column, quality}, block quality.
struct CoreDeltaBlock {
  int16_t core[2][4];
  int16_t delta[2][3];
  uint32_t blockQuality;
};
static_assert(sizeof(CoreDeltaBlock) == 32);

struct ExFeatureSet {
  uint16_t Length = 0;  // in: capacity; out: record length
  uint16_t Line = 0;    // image height
  uint16_t Column = 0;  // image width
  uint16_t Resolution = 0;
  int16_t centreRow = 0, centreColumn = 0, areaTop = 0, areaLeft = 0;
  int16_t areaHeight = 0, areaWidth = 0, secondHeight = 0, areaFlag = 0;
  uint8_t headerA = 0, headerB = 0, areaByte = 0, headerC = 0, spare = 0;
  uint8_t QualityArrayLen = 0;
  uint8_t coreDeltaFlag = 0;
  uint8_t PttnLen = 0;
  uint8_t mntRcFlag = 0;
  uint8_t minutiaCount = 0;
  uint8_t qtyMapFlag = 0, dirMapFlag = 0;
  CoreDeltaBlock* CoreDelta = nullptr;
  uint8_t* Tgm = nullptr;         // kTgmBytes
  uint8_t* MntRc = nullptr;       // 32-byte entries with neighbour data
  uint8_t* QualityArray = nullptr;
  uint8_t* PttnArray = nullptr;
};

// Decoded block information. The caller sets `Length` (the bytes readable at
// the block) and the child capacity, and provides the child arrays.
struct BlockInfo {
  uint32_t Length = 0;
  uint8_t type01Length = 0;
  uint8_t count = 0;  // in: capacity of the child arrays; out: children found
  const uint8_t** childData = nullptr;
  uint32_t* childLength = nullptr;
};
struct PerDataInfo : BlockInfo {
  uint8_t personIdLength = 0;
  const uint8_t* personId = nullptr;
};
struct FgDataInfo : BlockInfo {
  uint8_t securityLevel = 0;
  uint8_t version = 0;
};
struct ImpDataInfo : BlockInfo {
  uint8_t sensorType = 0;
  int32_t timeStamp = 0;
};

int MakeSimpleEFS(ExFeatureSet* set, uint8_t* out, size_t outBytes, char* message);
int EfsStripe(uint8_t* efs, int capacity, char* message);
int PackImpressionData(uint8_t* out, int capacity, const uint8_t* efs, int efsLength, uint8_t sensorType,
                       uint32_t timeStamp, char* message);
int PackFingerData(uint8_t* out, int capacity, uint8_t sensorType, uint8_t securityLevel, int impressions,
                   const uint8_t* present, const uint8_t* const* efs, const int* efsLength,
                   const uint32_t* timeStamps, char* message);
// Wraps a finger block (already written at out + 9) into the person block.
int PackPersonData(uint8_t* out, int fingerLength);

int DecodePerData(const uint8_t* block, PerDataInfo* info, char* message);
int DecodeFgData(const uint8_t* block, FgDataInfo* info, char* message);
int DecodeImpData(const uint8_t* block, ImpDataInfo* info, char* message);
// `set->Length` is the number of bytes readable at `efs`.
int DecodeEFS_Simple(const uint8_t* efs, ExFeatureSet* set, char* message);

// Reads a whole stored template of `length` bytes down to its feature sets:
// the Tgm buffer of each impression (at most kMaxImpressions) and their count.
// 0, or the level that failed: -74 person block, -75 no finger, -80 finger
// block, -77 impression block, -79 feature set.
inline constexpr int kMaxImpressions = 4;
struct DecodedTemplate {
  int impressions = 0;
  alignas(8) uint8_t tgm[kMaxImpressions][kTgmBytes];
};
int DecodeStoredTemplate(const uint8_t* bytes, uint32_t length, DecodedTemplate& out, char* message);

}  // namespace hollis
