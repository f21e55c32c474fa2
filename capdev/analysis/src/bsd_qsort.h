// The 4.4BSD quicksort (Bentley and McIlroy). The matcher depends on the order in
// which it leaves equal elements, so it is used in place of the C library's sort.
#pragma once

#include <cstddef>

namespace capan {

using CompareFn = int (*)(const void*, const void*);
void bsdQsort(void* base, size_t n, size_t size, CompareFn cmp);

}  // namespace capan
