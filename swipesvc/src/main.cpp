/*
 * Hands the command line to runProgram and returns its exit code.
 */
#include "service_shell.h"

int main(int argc, char** argv) { return zynsvc::runProgram(argc, argv); }
