/* A library that asks for another one: its address stands for "the asking module". */
__attribute__((visibility("default"))) int plattest_asker(void) { return 1; }
