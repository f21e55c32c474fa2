// Slice stitching for swipe sensors: the slices of a swipe (strips of a few
// rows) are matched each against the last one kept, the direction of the
// swipe is voted from the pairs, and the kept slices' new rows are merged
// into one image, which is then fitted into the sensor's fixed image size.
#pragma once

#include <cstdint>
#include <vector>

namespace hollis {

// The stitch configuration: the first 60 bytes of the context.
struct StitchConfig {
  uint16_t sliceWidth = 192;  // bytes per slice row
  uint16_t sliceHeight = 16;  // rows per slice
  int32_t sliceBytes = 3072;
  uint16_t firstRow = 1;    // first candidate row of the next slice
  uint16_t lastRow = 14;    // last candidate row
  uint16_t downRefRow = 14; // reference row of the previous slice, moving down
  uint16_t upRefRow = 1;    // reference row, moving up
  uint16_t firstCol = 32;   // first compared column
  uint16_t lastCol = 160;   // last compared column
  uint32_t twoRowMatch = 0;
  uint32_t allowUnknownDirection = 1;
  int32_t maxShift = 1;        // horizontal search range, pixels
  uint32_t validate = 1;
  int32_t badMatchLevel = 72;  // mean difference per column above which a match is refused
  int32_t stillLevel = 3;      // mean difference per column below which two slices are the same
  int32_t maxSlices = 800;
  int32_t voteBias = 5;
  int32_t stillLimit = 32;     // consecutive still slices that end the swipe
  int32_t rowLimit = 100;
};
static_assert(sizeof(StitchConfig) == 60);

enum StitchDirection : int32_t { kDirectionNone = 0, kDirectionUnknown = 1, kDirectionDown = 2, kDirectionUp = 3 };

// AddSlices' answers.
enum StitchProgress : int32_t {
  kStitchGoing = 0,       // fewer than rowLimit slices kept
  kStitchStill = 1,       // stillLimit consecutive still slices: the finger rests
  kStitchEnough = 2,      // rowLimit slices kept
  kStitchFull = 3,        // maxSlices or more slices received (all of them are taken)
  kStitchFailed = 4,
};

struct StitchContext {
  StitchConfig config;
  std::vector<uint8_t> slices;  // every slice received
  int32_t count = 0;
  int32_t processed = 0;        // slices the overlap step has seen
  std::vector<int32_t> kept;    // indexes of the kept slices
  int32_t totalRows = 0;
  int32_t direction = kDirectionNone;
  int32_t stage = 0;            // 0 new, 1 direction voted, 2 overlaps done
  // Per kept slice after the first: its position against the one kept before
  // it, and the rows it adds (sliceHeight: it matched nothing).
  std::vector<int32_t> shifts, steps;
  // Per pair of consecutive slices: best row offset and its cost, moving down and up.
  std::vector<int32_t> downOffsets, downCosts, upOffsets, upCosts;
  int32_t pairs = 0;
  int32_t downVotes = 0, upVotes = 0;
  int32_t still = 0;            // consecutive still slices
};

// The configuration of the AES2501 sensor's slices.
StitchConfig Aes2501StitchConfig();

// Copies `config` (when given), clears the state and puts out-of-range values back to defaults.
void StitchReset(StitchContext& c, const StitchConfig* config);
// Appends `n` slices and runs the overlap step on them.
int StitchAddSlices(StitchContext& c, const uint8_t* slices, int n);
// -1 failed, else the direction (1 unknown, 2 down, 3 up).
int StitchVoteDirection(StitchContext& c);
// -1 failed, else the count of consecutive still slices.
int StitchOverlapStep(StitchContext& c);
// Merges the kept slices into `buffer` (width x height bytes): 0, or -1.
// The image never holds more than `capacity` bytes: a swipe longer than that
// ends with the last kept slice that fits.
int StitchMerge(StitchContext& c, uint8_t* buffer, int capacity, int* width, int* height);

// Stitches the slices of one swipe into the image: 0, or -1 with width and
// height 0. `flip` is -1 when the swipe moved up (the image stands upright),
// else 1 (it is to be turned by 180 degrees).
class Stitcher {
 public:
  static constexpr int kBufferBytes = 980000;
  int StitchImage(const uint8_t* slices, int n, uint8_t* output, int capacity, int* width, int* height, int* flip);
  const StitchContext& Context() const { return context_; }

 private:
  StitchContext context_;
  std::vector<uint8_t> buffer_;
};

// Fits a stitched image (width x height, may be 0 x 0) into `target` of
// targetWidth x targetHeight: the print's rows and columns found by their
// sums, centred on white; a positive flip turns the result by 180 degrees.
void FormatToFixSize(const uint8_t* source, int width, int height, uint8_t* target, int targetWidth, int targetHeight,
                     int flip);

}  // namespace hollis
