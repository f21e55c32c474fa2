// The GIF encoder: checks the picture, then writes it record by record with giflib.
#include "clientparts/gif_writer.h"

#include <gif_lib.h>

#include <memory>

namespace clientparts {
namespace {

int AppendBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// The smallest power of two (at least 2) that holds `colours`, as giflib's colour tables must be.
int TableSize(std::size_t colours) {
  int size = 2;
  while (static_cast<std::size_t>(size) < colours) size *= 2;
  return size;
}

int BitsFor(int tableSize) {
  int bits = 1;
  while ((1 << bits) < tableSize) ++bits;
  return bits;
}

std::string CheckPicture(const GifPicture& p) {
  if (p.width <= 0 || p.height <= 0 || p.width > 0xFFFF || p.height > 0xFFFF) return "bad canvas size";
  if (p.palette.empty() || p.palette.size() > 256) return "the palette needs 1 to 256 colours";
  const auto colours = static_cast<int>(p.palette.size());
  if (p.background < 0 || p.background >= colours) return "background outside the palette";
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    const GifFrameImage& f = p.frames[i];
    const std::string frame = "frame " + std::to_string(i) + ": ";
    if (f.width <= 0 || f.height <= 0 || f.left < 0 || f.top < 0 || f.left + f.width > 0xFFFF ||
        f.top + f.height > 0xFFFF)
      return frame + "bad place or size";
    if (f.indices.size() != static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height))
      return frame + "wrong number of pixels";
    for (uint8_t index : f.indices)
      if (index >= colours) return frame + "a pixel outside the palette";
    if (f.delay > 0xFFFF || f.disposal < 0 || f.disposal > 7 || f.transparent >= colours)
      return frame + "bad delay, disposal or transparent index";
  }
  return {};
}

struct Encoder {
  ~Encoder() {
    if (gif) EGifCloseFile(gif, nullptr);
  }
  GifFileType* gif = nullptr;
};

}  // namespace

std::vector<uint8_t> EncodeGif(const GifPicture& picture, std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return std::vector<uint8_t>{};
  };
  if (std::string fault = CheckPicture(picture); !fault.empty()) return fail(fault);

  std::vector<uint8_t> bytes;
  int error = 0;
  Encoder encoder;
  encoder.gif = EGifOpen(&bytes, AppendBytes, &error);
  if (!encoder.gif) return fail(GifErrorString(error));
  GifFileType* gif = encoder.gif;
  EGifSetGifVersion(gif, true);
  auto failed = [&] {
    const char* text = GifErrorString(gif->Error);
    return fail(text ? text : "GIF error");
  };

  const int tableSize = TableSize(picture.palette.size());
  std::vector<GifColorType> colours(static_cast<std::size_t>(tableSize), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < picture.palette.size(); ++i)
    colours[i] = {picture.palette[i].red, picture.palette[i].green, picture.palette[i].blue};
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(tableSize, colours.data()),
                                                                  GifFreeMapObject);
  if (!map) return fail("no memory for the colour table");
  if (EGifPutScreenDesc(gif, picture.width, picture.height, BitsFor(tableSize), picture.background, map.get()) ==
      GIF_ERROR)
    return failed();

  if (picture.loop) {
    static const GifByteType kApplication[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType kForever[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof kApplication, kApplication) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof kForever, kForever) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
      return failed();
  }

  for (const GifFrameImage& f : picture.frames) {
    if (f.delay >= 0) {
      const GifByteType control[4] = {
          static_cast<GifByteType>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)),
          static_cast<GifByteType>(f.delay & 0xFF), static_cast<GifByteType>(f.delay >> 8),
          static_cast<GifByteType>(f.transparent >= 0 ? f.transparent : 0)};
      if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof control, control) == GIF_ERROR) return failed();
    }
    if (EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr) == GIF_ERROR) return failed();
    std::vector<GifPixelType> row(static_cast<std::size_t>(f.width));
    for (int y = 0; y < f.height; ++y) {
      const auto* line = &f.indices[static_cast<std::size_t>(y) * f.width];
      row.assign(line, line + f.width);
      if (EGifPutLine(gif, row.data(), f.width) == GIF_ERROR) return failed();
    }
  }
  encoder.gif = nullptr;
  if (EGifCloseFile(gif, &error) == GIF_ERROR) return fail(GifErrorString(error));
  return bytes;
}

}  // namespace clientparts
