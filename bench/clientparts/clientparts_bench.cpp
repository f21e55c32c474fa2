// Preview zoom of a 256 x 300 capture by the dialogs' factors, typing a result
// through the key-script interpreter (recording keyboard), and decoding a
// 195 x 90 GIF of 12 frames (the searching animation's size).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <random>
#include <vector>

#include "clientparts/gif_animation.h"
#include "clientparts/key_injection.h"
#include "clientparts/preview_image.h"
#include "plat/keyboard.h"

namespace {

using namespace clientparts;

// The mt19937 seed is fixed at 7, so every run zooms the same 256 x 300 grey bytes; each pixel is
// the low 8 bits of one 32-bit draw.
ImageBitmap Capture() {
  std::mt19937 random(7);
  std::vector<uint8_t> grey(256 * 300);
  for (uint8_t& g : grey) g = static_cast<uint8_t>(random());
  ImageBitmap image;
  image.AssignGrey(grey.data(), 256, 300);
  return image;
}

void BM_PreviewZoom(benchmark::State& state) {
  const ImageBitmap capture = Capture();
  // Argument 0 takes the factor from ScanPreviewFactor and argument 1 from DialogPreviewFactor,
  // both for a width of 256.
  const double factor = state.range(0) == 0 ? ScanPreviewFactor(256) : DialogPreviewFactor(256);
  const ZoomProcess zoom(factor);
  const ImageProcess* chain[] = {&zoom};
  for (auto _ : state) {
    // Each iteration copies the capture afresh, so every zoom starts from the same image; the copy
    // is inside the timed loop and counts toward the time.
    ImageBitmap preview;
    preview.CopyFrom(capture);
    benchmark::DoNotOptimize(preview.ApplyProcesses(chain));
  }
  state.SetLabel(state.range(0) == 0 ? "scan dialog" : "enrol/verify dialogs");
}
BENCHMARK(BM_PreviewZoom)->Arg(0)->Arg(1);

void BM_DeliverResultByKeys(benchmark::State& state) {
  const KeyTarget target{"", "{HOME}+{END}{DEL}", "~"};
  const std::string result = "ID-20261212-{0042}+(A^B)%C@D~E";
  for (auto _ : state) {
    plat::RecordingKeyboard keyboard;
    benchmark::DoNotOptimize(DeliverResultByKeys(keyboard, target, result));
  }
}
BENCHMARK(BM_DeliverResultByKeys);

// This is giflib's output callback: it appends each chunk to the vector held in UserData and
// returns the full length so giflib sees the write succeed.
int Write(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

std::vector<uint8_t> SearchingGif() {
  std::vector<uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, Write, &error);
  // GIF89 is selected because each frame carries a graphics control extension.
  EGifSetGifVersion(gif, true);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i), 128};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(gif, 195, 90, 8, 0, map);
  GifFreeMapObject(map);
  std::mt19937 random(3);
  std::vector<GifPixelType> row(195);
  for (int frame = 0; frame < 12; ++frame) {
    // In the graphics control block, bytes 1 and 2 hold the little-endian delay in hundredths of a
    // second: 8, so 80 ms per frame.
    const GifByteType control[4] = {0, 8, 0, 0};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    EGifPutImageDesc(gif, 0, 0, 195, 90, false, nullptr);
    for (int y = 0; y < 90; ++y) {
      // Pixel indices are frame * 16 + 0..15, so frame 11 uses 176..191, which stays inside the
      // 256-entry map.
      for (auto& p : row) p = static_cast<GifPixelType>((random() % 16) + frame * 16);
      EGifPutLine(gif, row.data(), 195);
    }
  }
  // The bytes form a whole GIF only after the close writes the trailer.
  EGifCloseFile(gif, &error);
  return bytes;
}

void BM_GifLoad(benchmark::State& state) {
  const std::vector<uint8_t> bytes = SearchingGif();
  for (auto _ : state) {
    CGifAnimation animation;
    benchmark::DoNotOptimize(animation.Load(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GifLoad);

}  // namespace
