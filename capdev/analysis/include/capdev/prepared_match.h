// Comparisons of one template with many (a search, an evaluation): each
// template is decoded and has its neighbour tables built once, instead of on
// every comparison. Results are exactly those of matchTemplates on the same
// bytes under the settings in force. Any number of threads may compare
// prepared templates at once while nobody changes the matcher settings.
#pragma once

#include <memory>

namespace capan {

struct MatchSide;

class PreparedTemplate {
 public:
  // The first `count` minutiae of `tmpl` (as matchTemplates reads them; the
  // buffer's byte order may be converted in place). Null `tmpl` or a count
  // below 1 prepares an empty template, which matches nothing.
  static std::shared_ptr<const PreparedTemplate> Prepare(unsigned char* tmpl, int count);
  ~PreparedTemplate();
  PreparedTemplate(const PreparedTemplate&) = delete;
  PreparedTemplate& operator=(const PreparedTemplate&) = delete;

  // matchTemplates(a, .., b, ..): the matched minutia pairs when they match, else 0.
  static int Match(const PreparedTemplate& a, const PreparedTemplate& b);

 private:
  PreparedTemplate();
  std::unique_ptr<MatchSide> side_;
};

}  // namespace capan
