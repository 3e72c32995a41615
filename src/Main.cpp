/*
 * Hands the command line to Tessaloc::Start, whose result becomes the exit status.
 */
#include "cli/Tessaloc.h"

int main(int argc, char** argv) { return Tessaloc::Start(argc, argv); }
