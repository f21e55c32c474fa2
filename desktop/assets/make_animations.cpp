// make_animations FOLDER: draws the capture client's GIF resources when the
// program is built and writes them into <folder>: swipe.gif (resource 185,
// 139 x 149: a finger swiped down across the swipe sensor), searching.gif
// (resource 140, 195 x 90: a magnifying glass passing over stored prints) and
// gif_resources.cpp, which holds both in the program.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clientparts/gif_writer.h"
#include "program_cli.h"

namespace {

using clientparts::GifFrameImage;
using clientparts::GifPicture;
using clientparts::GifRgb;

// One palette-indexed frame with the few shapes the pictures are made of;
// every shape is clipped to the canvas.
class Canvas {
 public:
  Canvas(int width, int height, uint8_t colour)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height, colour) {}

  void Rect(double x0, double y0, double x1, double y1, uint8_t colour) {
    Shape([&](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }, colour);
  }
  // A rectangle with corners rounded by `r`.
  void RoundRect(double x0, double y0, double x1, double y1, double r, uint8_t colour) {
    Shape([&](double x, double y) { return RoundRectDistance(x, y, x0, y0, x1, y1, r) <= 0; }, colour);
  }
  void RoundRectOutline(double x0, double y0, double x1, double y1, double r, double width, uint8_t colour) {
    Shape([&](double x, double y) { return std::fabs(RoundRectDistance(x, y, x0, y0, x1, y1, r)) <= width / 2; },
          colour);
  }
  void Ellipse(double cx, double cy, double rx, double ry, uint8_t colour) {
    Shape([&](double x, double y) { return Sq((x - cx) / rx) + Sq((y - cy) / ry) <= 1; }, colour);
  }
  // An elliptic ring of `width` pixels; `upperOnly` keeps the half above the centre.
  void Ring(double cx, double cy, double rx, double ry, double width, uint8_t colour, bool upperOnly = false) {
    Shape([&](double x, double y) {
      if (upperOnly && y > cy) return false;
      const double scale = std::sqrt(Sq((x - cx) / rx) + Sq((y - cy) / ry));
      return std::fabs(scale - 1) * std::min(rx, ry) <= width / 2;
    }, colour);
  }
  void Line(double x0, double y0, double x1, double y1, double width, uint8_t colour) {
    Shape([&](double x, double y) {
      const double dx = x1 - x0, dy = y1 - y0;
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      return std::hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= width / 2;
    }, colour);
  }
  // A pointed arrow down from (x, y0) to (x, y1).
  void ArrowDown(double x, double y0, double y1, uint8_t colour) {
    Line(x, y0, x, y1 - 6, 3, colour);
    Shape([&](double px, double py) { return py <= y1 && py >= y1 - 10 && std::fabs(px - x) <= (y1 - py) * 0.7; },
          colour);
  }

  GifFrameImage Frame(int delay) const { return {0, 0, width_, height_, delay, 1, -1, pixels_}; }

 private:
  static double Sq(double v) { return v * v; }
  static double RoundRectDistance(double x, double y, double x0, double y0, double x1, double y1, double r) {
    const double qx = std::fabs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - r);
    const double qy = std::fabs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
  }
  // Pixel centres inside the shape take the colour.
  template <typename Inside>
  void Shape(Inside inside, uint8_t colour) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        if (inside(x + 0.5, y + 0.5)) pixels_[static_cast<std::size_t>(y) * width_ + x] = colour;
  }

  int width_, height_;
  std::vector<uint8_t> pixels_;
};

// The dialogs' face colour, as the player's canvas shows it before a frame.
constexpr GifRgb kFace{0xF0, 0xF0, 0xF0};

// The swipe sensor seen from above, the finger (nail up) pulled down across
// its sensing line, which lights while the finger passes; then a pause.
GifPicture SwipeAnimation() {
  enum : uint8_t { Face, Housing, HousingEdge, Line, LineLit, Skin, SkinEdge, Nail, Crease, Arrow };
  GifPicture gif{139, 149, {}, Face, true, {}};
  gif.palette = {kFace, {0xA8, 0xAE, 0xB4}, {0x40, 0x46, 0x4E}, {0x20, 0x26, 0x2E}, {0x3A, 0xB0, 0x5A},
                 {0xF2, 0xC7, 0xA5}, {0x8A, 0x5A, 0x3C}, {0xFB, 0xE6, 0xDA}, {0xC0, 0x8C, 0x6A}, {0x1F, 0x4E, 0x79}};
  constexpr int kMoving = 20, kFrames = 24;
  constexpr double kLineTop = 74, kLineBottom = 79;
  for (int i = 0; i < kFrames; ++i) {
    Canvas c(gif.width, gif.height, Face);
    const bool moving = i < kMoving;
    const double tip = 14 + i * 5.0;  // the fingertip's top edge
    const double left = 50, right = 89;
    const bool over = moving && tip < kLineBottom && tip + 120 > kLineTop;
    c.RoundRect(18, 60, 121, 94, 8, Housing);
    c.RoundRectOutline(18, 60, 121, 94, 8, 2, HousingEdge);
    c.Rect(28, kLineTop, 111, kLineBottom, over ? LineLit : Line);
    if (moving) {
      c.RoundRect(left, tip, right, tip + 170, 19.5, Skin);
      c.RoundRectOutline(left, tip, right, tip + 170, 19.5, 2, SkinEdge);
      c.RoundRect(left + 8, tip + 6, right - 8, tip + 34, 9, Nail);
      c.RoundRectOutline(left + 8, tip + 6, right - 8, tip + 34, 9, 1.2, Crease);
      for (double crease : {tip + 58, tip + 63}) c.Ring((left + right) / 2, crease + 8, 11, 8, 1.2, Crease, true);
      c.ArrowDown(129, 30 + (i % 4) * 4, 108 + (i % 4) * 4, Arrow);
    }
    gif.frames.push_back(c.Frame(moving ? 8 : 15));
  }
  return gif;
}

// Four stored prints side by side; the magnifying glass passes over them and
// the print under it is framed and shown enlarged in the lens.
GifPicture SearchingAnimation() {
  enum : uint8_t { Face, Card, CardEdge, Ridge, Found, Glass, Rim, Handle };
  GifPicture gif{195, 90, {}, Face, true, {}};
  gif.palette = {kFace, {0xFF, 0xFF, 0xFF}, {0x80, 0x86, 0x8C}, {0x3C, 0x5A, 0x8C},
                 {0x3A, 0xB0, 0x5A}, {0xDC, 0xEC, 0xF8}, {0x1F, 0x4E, 0x79}, {0x6B, 0x45, 0x2A}};
  constexpr int kFrames = 12, kCards = 4;
  constexpr double kCardWidth = 36, kCardTop = 18, kCardBottom = 70, kStep = 46, kFirst = 14;
  auto fingerprint = [](Canvas& c, double cx, double cy, double scale) {
    for (int k = 0; k < 4; ++k) c.Ring(cx, cy, (4 + 3 * k) * scale, (5 + 4 * k) * scale, 1.1 * scale, Ridge, k == 3);
  };
  for (int i = 0; i < kFrames; ++i) {
    Canvas c(gif.width, gif.height, Face);
    const double lensX = kFirst + kCardWidth / 2 + i * (3 * kStep) / (kFrames - 1);
    const double lensY = 40;
    const int under = static_cast<int>(std::lround((lensX - kFirst - kCardWidth / 2) / kStep));
    for (int k = 0; k < kCards; ++k) {
      const double x0 = kFirst + k * kStep;
      c.Rect(x0, kCardTop, x0 + kCardWidth, kCardBottom, Card);
      c.RoundRectOutline(x0, kCardTop, x0 + kCardWidth, kCardBottom, 1, k == under ? 3 : 1.2,
                         k == under ? Found : CardEdge);
      fingerprint(c, x0 + kCardWidth / 2, (kCardTop + kCardBottom) / 2, 1.0);
    }
    c.Line(lensX + 12, lensY + 12, lensX + 26, lensY + 26, 6, Handle);
    c.Ellipse(lensX, lensY, 16, 16, Glass);
    fingerprint(c, lensX, lensY + 2, 1.25);
    c.Ring(lensX, lensY, 16, 16, 3, Rim);
    gif.frames.push_back(c.Frame(10));
  }
  return gif;
}

struct Resource {
  int id;
  const char* file;
  GifPicture picture;
};

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The resources as C++ arrays, found by their ids.
std::string ResourceSource(const std::vector<std::pair<int, std::vector<uint8_t>>>& resources) {
  std::string text =
      "// Made by make_animations when the program is built: the client's GIF resources.\n"
      "#include \"desktop/gif_resources.h\"\n\nnamespace desktop {\nnamespace {\n";
  for (const auto& [id, bytes] : resources) {
    text += "\nconst uint8_t kGif" + std::to_string(id) + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      text += (i % 20 == 0 ? "\n   " : "") + (" " + std::to_string(bytes[i])) + ",";
    }
    text += "\n};\n";
  }
  text += "\n}  // namespace\n\nstd::span<const uint8_t> GifResource(int id) {\n  switch (id) {\n";
  for (const auto& [id, bytes] : resources)
    text += "    case " + std::to_string(id) + ":\n      return kGif" + std::to_string(id) + ";\n";
  text += "  }\n  return {};\n}\n\n}  // namespace desktop\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"make_animations: draws the capture client's GIF animations (swipe.gif, searching.gif) and "
               "gif_resources.cpp, which holds them in the program, into a folder. The build runs it."};
  std::string output;
  app.add_option("folder", output, "Folder to write into (made when missing)")->required();
  fpcli::AddVersion(app, "make_animations");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  const std::filesystem::path folder = output;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const Resource resources[] = {{185, "swipe.gif", SwipeAnimation()}, {140, "searching.gif", SearchingAnimation()}};
  std::vector<std::pair<int, std::vector<uint8_t>>> encoded;
  for (const Resource& r : resources) {
    std::string why;
    std::vector<uint8_t> bytes = clientparts::EncodeGif(r.picture, &why);
    if (bytes.empty()) {
      std::fprintf(stderr, "make_animations: %s: %s\n", r.file, why.c_str());
      return 1;
    }
    if (!WriteFile(folder / r.file, std::string(bytes.begin(), bytes.end()))) {
      std::fprintf(stderr, "make_animations: cannot write %s\n", (folder / r.file).c_str());
      return 1;
    }
    encoded.emplace_back(r.id, std::move(bytes));
  }
  if (!WriteFile(folder / "gif_resources.cpp", ResourceSource(encoded))) {
    std::fprintf(stderr, "make_animations: cannot write %s\n", (folder / "gif_resources.cpp").c_str());
    return 1;
  }
  return 0;
}
