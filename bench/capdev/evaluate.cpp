// Genuine-versus-impostor table of the capacitive-sensor analysis library on the
// FVC 2002 sets: for every security level the share of genuine pairs accepted and
// of impostor pairs accepted, over all pairs of the 80 prints of each set.
#include <cstdio>
#include <vector>

#include "prints.h"

int main() {
  for (const char* set : {"DB3_B", "DB1_B"}) {
    std::vector<capbench::Print> prints = capbench::LoadPrints(set);
    if (prints.empty()) {
      std::printf("%s: no prints found\n", set);
      continue;
    }
    int failed = 0;
    double minutiae = 0;
    for (auto& p : prints) {
      if (!capbench::Extract(p)) ++failed;
      minutiae += p.count;
    }
    std::printf("%s: %zu prints, %d extraction failures, %.1f minutiae on average\n", set, prints.size(), failed,
                minutiae / prints.size());
    std::printf("level  genuine accepted        impostor accepted\n");
    matchReadConfig(nullptr);
    for (int level = 1; level <= 5; ++level) {
      matchSetSecurityLevel(level);
      int gen = 0, genOk = 0, imp = 0, impOk = 0;
      for (size_t a = 0; a < prints.size(); ++a)
        for (size_t b = a + 1; b < prints.size(); ++b) {
          std::vector<unsigned char> ta = prints[a].tmpl, tb = prints[b].tmpl;
          const bool match = matchTemplates(ta.data(), prints[a].count, tb.data(), prints[b].count) > 0;
          if (prints[a].finger == prints[b].finger) {
            ++gen;
            genOk += match;
          } else {
            ++imp;
            impOk += match;
          }
        }
      std::printf("%5d  %4d / %4d (%5.1f%%)  %4d / %4d (%6.3f%%)\n", level, genOk, gen, 100.0 * genOk / gen, impOk,
                  imp, 100.0 * impOk / imp);
    }
  }
  return 0;
}
