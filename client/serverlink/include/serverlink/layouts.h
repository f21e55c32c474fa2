// Byte layouts shared between processes: the two mappings between the capture
// client and the browser control, and the LOCAL block of the identification
// server in the client's and the device broker's forms. Integers are 32-bit
// little-endian; every layout is packed and pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serverlink {

#pragma pack(push, 1)

// "Local\Palvex-ActXSharedMem": templates as Base64 text for the browser control.
struct ControlDataBlock {
  uint8_t unused[516];
  char leftData[1024];
  char rightData[1024];
  int32_t leftSize;     // characters of leftData
  int32_t rightSize;    // characters of rightData
  int32_t leftFinger;   // finger numbers of the enrolment dialog
  int32_t rightFinger;
  int32_t unused2;
};

inline constexpr size_t kImagePixelBytes = 421792;

// "Local\Palvex-ActXImageData": the last capture as a bottom-up 24-bit DIB pixel array.
struct ControlImageBlock {
  uint8_t pixels[kImagePixelBytes];
  int32_t byteSize;    // stride x height
  int32_t width;
  int32_t height;
  int32_t rowPadding;  // 0..3 bytes after each row
};

// The request part of the LOCAL server block, common to both callers (2576 bytes).
struct ExchangeBlockHead {
  uint32_t processId;
  char request[512];
  uint8_t left[1024];
  uint8_t right[1024];
  uint32_t leftSize;
  uint32_t rightSize;
  uint32_t minutiaCount;  // written by the device broker only
};

// The capture client's LOCAL server block (2876 bytes); the server answers at `reply`.
struct ServerExchangeBlock {
  ExchangeBlockHead head;
  char reply[300];
};

// The device broker's view of the same block (2584 bytes): the minutia count
// twice, and the server answers over the request field at offset 4.
struct BrokerExchangeBlock {
  ExchangeBlockHead head;
  uint32_t minutiaCount2;
  uint32_t unused;
};

#pragma pack(pop)

static_assert(sizeof(ControlDataBlock) == 2584);
static_assert(offsetof(ControlDataBlock, leftData) == 516);
static_assert(offsetof(ControlDataBlock, rightData) == 1540);
static_assert(offsetof(ControlDataBlock, leftSize) == 2564);
static_assert(offsetof(ControlDataBlock, rightSize) == 2568);
static_assert(offsetof(ControlDataBlock, leftFinger) == 2572);
static_assert(offsetof(ControlDataBlock, rightFinger) == 2576);
static_assert(sizeof(ControlImageBlock) == 421808);
static_assert(offsetof(ControlImageBlock, byteSize) == 421792);
static_assert(offsetof(ControlImageBlock, width) == 421796);
static_assert(offsetof(ControlImageBlock, height) == 421800);
static_assert(offsetof(ControlImageBlock, rowPadding) == 421804);
static_assert(sizeof(ExchangeBlockHead) == 2576);
static_assert(offsetof(ExchangeBlockHead, request) == 4);
static_assert(offsetof(ExchangeBlockHead, left) == 516);
static_assert(offsetof(ExchangeBlockHead, right) == 1540);
static_assert(offsetof(ExchangeBlockHead, leftSize) == 2564);
static_assert(offsetof(ExchangeBlockHead, rightSize) == 2568);
static_assert(offsetof(ExchangeBlockHead, minutiaCount) == 2572);
static_assert(sizeof(ServerExchangeBlock) == 2876);
static_assert(offsetof(ServerExchangeBlock, reply) == 2576);
static_assert(sizeof(BrokerExchangeBlock) == 2584);
static_assert(offsetof(BrokerExchangeBlock, minutiaCount2) == 2576);

// Names of the mappings and objects.
inline constexpr char kControlDataName[] = "Local\\Palvex-ActXSharedMem";
inline constexpr char kControlImageName[] = "Local\\Palvex-ActXImageData";

// Reads and writes of the two control blocks. The peer may write a block at
// any moment: every access is a shared one (plat/shared_access.h), and what
// is checked is read once.

// Writes an 8-bit grey image of width x height into `dest` (`destSize` bytes)
// as bottom-up 24-bit rows (g, g, g), each padded to a multiple of 4 bytes; the
// padding bytes are not written. Returns the row padding (0..3), or -1 when the
// image does not fit or the arguments are invalid (nothing is written then).
int ExpandGreyToRgbRows(uint8_t* dest, size_t destSize, const uint8_t* grey, int width, int height);

// Stride of such a row: 3 x width plus the padding.
inline int RgbRowPadding(int width) { return (4 - (3 * width) % 4) % 4; }

// The image into the block: its rows as ExpandGreyToRgbRows writes them, then
// its header. False (nothing written) when it does not fit the area.
bool PublishImage(ControlImageBlock& block, const uint8_t* grey, int width, int height);

// The sides of the image a block holds: nullopt when its first byte is 0 (no
// image) or its header describes no rows within the area.
struct ImageSides {
  int width = 0, height = 0;
};
std::optional<ImageSides> PublishedImage(const ControlImageBlock& block);
// Copies the rows of an image of `sides` top-down into `to`: 3 x width bytes
// a row, `pitch` bytes apart.
void CopyPublishedRows(const ControlImageBlock& block, ImageSides sides, uint8_t* to, size_t pitch);

// A template's text (Base64) into one side's area, zero-filled first, and its
// size; false (nothing written) when it does not fit the area.
bool PutTemplateText(ControlDataBlock& block, bool left, std::string_view text);
// The first `size` characters of one side's area, the size bounded by the area.
std::string TemplateText(const ControlDataBlock& block, bool left);
// One side's area zeroed and its size 0.
void ClearTemplate(ControlDataBlock& block, bool left);

}  // namespace serverlink
