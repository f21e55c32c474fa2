/*
 * Each dump is built whole in memory and handed to plat::WritePrivateFile in one call: a
 * tab-separated table of byte values under a header row of column numbers, an 8-bit BMP laid out
 * by hand in little-endian order, or the bytes as they are. The log instead opens its file in
 * append mode for every message and closes it again, so the log needs no shared handle and no
 * order of calls.
 */
#include "swipe/debug_files.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "plat/private_file.h"

namespace swipe {
namespace {

// 14 bytes of file header, 40 of information header and 256 four-byte palette entries.
constexpr int kBmpHeaderBytes = 1078;  // file header, information header, 256 palette entries
constexpr int kPixelsPerMetre = 19685;
constexpr size_t kLogBuffer = 512;

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

}  // namespace

// The dumps hold the person's print (lines, rates, images): each is a new
// file of the user's alone; a name the user cannot have is skipped.
void WriteTextTable(const char* path, const uint8_t* bytes, int columns, int rows) {
  std::string text;
  char cell[16];
  // snprintf returns the length it wrote, which is what gets appended. For example, three columns
  // give the header "0\t1\t2\t". A byte value needs at most four of the 16 cell bytes.
  for (int c = 0; c < columns; ++c) text.append(cell, static_cast<size_t>(std::snprintf(cell, sizeof cell, "%d\t", c)));
  text += '\n';
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c)
      text.append(cell, static_cast<size_t>(std::snprintf(cell, sizeof cell, "%d\t",
                                                          bytes[static_cast<size_t>(r) * columns + c])));
    text += '\n';
  }
  plat::WritePrivateFile(path, text);
}

void WriteGreyBmp(const char* path, const uint8_t* bytes, int width, int rows) {
  const uint32_t imageBytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(rows);
  std::vector<uint8_t> h;
  h.reserve(kBmpHeaderBytes + static_cast<size_t>(imageBytes));
  h.push_back('B');
  h.push_back('M');
  Put32(h, imageBytes + kBmpHeaderBytes);
  Put32(h, 0);
  Put32(h, kBmpHeaderBytes);
  Put32(h, 40);
  Put32(h, static_cast<uint32_t>(width));
  Put32(h, static_cast<uint32_t>(rows));
  Put16(h, 1);
  Put16(h, 8);
  Put32(h, 0);
  Put32(h, imageBytes);
  Put32(h, kPixelsPerMetre);
  Put32(h, kPixelsPerMetre);
  Put32(h, 256);
  Put32(h, 256);
  // Blue, green and red are all i and the fourth byte is zero, so pixel value i shows as grey
  // level i.
  for (uint32_t i = 0; i < 256; ++i) Put32(h, i | (i << 8) | (i << 16));
  // With a positive height, BMP stores rows bottom-up, so the last source row is written first.
  for (int r = rows - 1; r >= 0; --r) {
    const uint8_t* row = bytes + static_cast<size_t>(r) * width;
    h.insert(h.end(), row, row + width);
  }
  plat::WritePrivateFile(path, h);
}

void WriteRawFile(const char* path, const uint8_t* bytes, int width, int rows) {
  plat::WritePrivateFile(path, std::span<const uint8_t>(bytes, static_cast<size_t>(width) * static_cast<size_t>(rows)));
}

void LogMessage(bool enabled, const char* format, ...) {
  if (!enabled) return;
  char text[kLogBuffer];
  va_list args;
  va_start(args, format);
  // Output is truncated to 511 characters and always terminated.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  FILE* f = std::fopen("SWIPECTL(imgconst).LOG", "a");
  if (!f) return;
  // The milliseconds come from tv_usec / 1000, which stays in 0–999.
  std::fprintf(f, "[%02d:%02d:%02d.%03d]%s\n", local.tm_hour, local.tm_min, local.tm_sec,
               static_cast<int>(now.tv_usec / 1000), text);
  std::fclose(f);
}

}  // namespace swipe
