// Draws the control's own picture (a stylised fingerprint on a light panel
// with the control's name) and writes it, JPEG-encoded, as a C++ source that
// holds the bytes of the control's picture resource. Run at build time.
#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "program_cli.h"

namespace {

// The panel's size in pixels; every coordinate below (core, finger outline, text baseline) is
// placed inside it.
constexpr int kWidth = 240, kHeight = 180;

cv::Mat Picture() {
  // OpenCV keeps colours in blue, green, red order; the frame drawn next is 2 pixels wide along
  // the panel's edge.
  cv::Mat image(kHeight, kWidth, CV_8UC3, cv::Scalar(246, 238, 228));
  cv::rectangle(image, {0, 0}, {kWidth - 1, kHeight - 1}, cv::Scalar(150, 120, 90), 2);
  // Ridges: ellipses around a core, cut to the finger's outline.
  cv::Mat ridges(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
  const cv::Point core(kWidth / 2, 70);
  // Thirteen ridges, r = 4, 11, ..., 88, each 3 pixels thick and taller than wide (r = 88 gives
  // half-axes 88 by 117). The arc runs from 200 + r/4 to 520 - r/4 degrees, so the gap around 180
  // degrees grows from 42 degrees at r = 4 to 84 at r = 88.
  for (int r = 4; r < 90; r += 7)
    cv::ellipse(ridges, core, {r, r + r / 3}, 0, 200 + r / 4, 520 - r / 4, cv::Scalar(255), 3, cv::LINE_AA);
  cv::Mat finger(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
  cv::ellipse(finger, {kWidth / 2, 78}, {46, 60}, 0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
  cv::Mat shown;
  // Only ridge pixels that fall inside the filled finger ellipse survive; that ellipse's centre
  // sits 8 pixels below the ridges' core.
  cv::bitwise_and(ridges, finger, shown);
  image.setTo(cv::Scalar(110, 70, 40), shown);
  cv::ellipse(image, {kWidth / 2, 78}, {46, 60}, 0, 0, 360, cv::Scalar(150, 120, 90), 1, cv::LINE_AA);
  const std::string name = "Palvexctl";
  int baseline = 0;
  const cv::Size text = cv::getTextSize(name, cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, &baseline);
  // The measured text width centres the name; its baseline sits 14 pixels above the bottom edge.
  cv::putText(image, name, {(kWidth - text.width) / 2, kHeight - 14}, cv::FONT_HERSHEY_SIMPLEX, 0.7,
              cv::Scalar(90, 60, 30), 2, cv::LINE_AA);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"palvexctl_make_picture: draws the browser control's picture and writes it, JPEG-encoded, as a C++ "
               "source of the control. The build runs it."};
  std::string output;
  app.add_option("source", output, "The C++ source to write")->required();
  fpcli::AddVersion(app, "palvexctl_make_picture");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  std::vector<uint8_t> jpeg;
  if (!cv::imencode(".jpg", Picture(), jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) {
    std::fprintf(stderr, "palvexctl_make_picture: the picture cannot be encoded\n");
    return 1;
  }
  std::ofstream out(output, std::ios::trunc);
  out << "// Generated at build time by palvexctl_make_picture: the control's picture (a JPEG).\n"
         "#include \"resources.h\"\n\nnamespace palvexctl {\n\nconst uint8_t kPictureJpeg[] = {";
  // Sixteen values per line, each followed by a comma, which a C++ initialiser list also accepts
  // after the last value.
  for (size_t i = 0; i < jpeg.size(); ++i) out << (i % 16 ? " " : "\n    ") << int(jpeg[i]) << ",";
  out << "\n};\nconst size_t kPictureJpegSize = sizeof kPictureJpeg;\n\n}  // namespace palvexctl\n";
  // A file that could not be opened or written leaves the stream failed, so that case ends here
  // with status 1.
  if (out.flush()) return 0;
  std::fprintf(stderr, "palvexctl_make_picture: cannot write %s\n", output.c_str());
  return 1;
}
