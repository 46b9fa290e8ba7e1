// Start-up of kestrune on Linux.

#include "app/KestruneProgram.h"

int main(int argc, char** argv) { return kes::RunKestrune(argc, argv); }
