// Marks a symbol as exported from its shared library; everything else is hidden.
#pragma once

#define PLAT_EXPORT __attribute__((visibility("default")))
