/* A library registered as a server that lacks DllGetClassObject. */
__attribute__((visibility("default"))) int NothingHere(void) { return 0; }
