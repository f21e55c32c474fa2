/*
 * Sorts in place by three-way quicksort: the pivot goes to the front, equal elements gather at
 * both ends while smaller and larger ones swap across the middle, and the equal blocks are then
 * moved to the centre; the left part recurses and the right part takes another turn of the loop.
 */
#include "bsd_qsort.h"

#include <algorithm>
#include <utility>

namespace capan {
namespace {

void SwapBytes(char* a, char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

char* Med3(char* a, char* b, char* c, CompareFn cmp) {
  return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                       : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

void InsertionSort(char* a, size_t n, size_t es, CompareFn cmp) {
  for (char* pm = a + es; pm < a + n * es; pm += es)
    for (char* pl = pm; pl > a && cmp(pl - es, pl) > 0; pl -= es) SwapBytes(pl, pl - es, es);
}

}  // namespace

void bsdQsort(void* base, size_t n, size_t es, CompareFn cmp) {
  char* a = static_cast<char*>(base);
  for (;;) {
    if (n < 7) return InsertionSort(a, n, es, cmp);
    bool swapped = false;
    char* pm = a + (n / 2) * es;
    if (n > 7) {
      char* pl = a;
      char* pn = a + (n - 1) * es;
      // Above 40 elements each sample is itself a median of three spaced n/8 apart, so the pivot
      // is a median of nine.
      if (n > 40) {
        const size_t d = (n / 8) * es;
        pl = Med3(pl, pl + d, pl + 2 * d, cmp);
        pm = Med3(pm - d, pm, pm + d, cmp);
        pn = Med3(pn - 2 * d, pn - d, pn, cmp);
      }
      pm = Med3(pl, pm, pn, cmp);
    }
    SwapBytes(a, pm, es);
    char *pa = a + es, *pb = a + es;
    char *pc = a + (n - 1) * es, *pd = a + (n - 1) * es;
    for (;;) {
      int r;
      while (pb <= pc && (r = cmp(pb, a)) <= 0) {
        if (r == 0) {
          swapped = true;
          SwapBytes(pa, pb, es);
          pa += es;
        }
        pb += es;
      }
      while (pb <= pc && (r = cmp(pc, a)) >= 0) {
        if (r == 0) {
          swapped = true;
          SwapBytes(pc, pd, es);
          pd -= es;
        }
        pc -= es;
      }
      if (pb > pc) break;
      SwapBytes(pb, pc, es);
      swapped = true;
      pb += es;
      pc -= es;
    }
    // A partition that moved nothing means the range already sat in order around the pivot;
    // insertion sort finishes it, which takes linear time on sorted input.
    if (!swapped) return InsertionSort(a, n, es, cmp);
    char* pn = a + n * es;
    size_t d = std::min<size_t>(pa - a, pb - pa);
    if (d > 0) SwapBytes(a, pb - d, d);
    d = std::min<size_t>(pd - pc, pn - pd - es);
    if (d > 0) SwapBytes(pb, pn - d, d);
    size_t r = pb - pa;
    if (r > es) bsdQsort(a, r / es, es, cmp);
    r = pd - pc;
    if (r <= es) return;
    a = pn - r;
    n = r / es;
  }
}

}  // namespace capan
