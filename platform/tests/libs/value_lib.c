/* A small library for the library-loading tests: each build answers its own value. */
__attribute__((visibility("default"))) int plattest_value(void) { return PLATTEST_VALUE; }
