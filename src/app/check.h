// velmor --check: a look at input.par without a run.
#ifndef VELMOR_CHECK_H
#define VELMOR_CHECK_H

#include <string>

// Reads input.par as a run would, with its warnings on standard error, and
// prints the resolved parameters and the optical-depth estimates on
// standard output as "Key = value" lines under "[parameters]" and
// "[optical depths]". Computes no dust tables (a dust model file that
// exists is read) and leaves no file (the result directory is tried with a
// temporary file, as a run tries it). Returns the exit status: 0, or 1
// when a run would refuse the input (its error line is printed instead).
int CheckInput(bool strict);

// Reads input.par as --check does and writes the clumps of its Clumps and
// ClumpFile lines to `path`: a "# input.par line N: <line>" comment before
// each group's "x y z radius" rows (pc, in the digits that read back to the
// very doubles), so that the file read as a ClumpFile places each clump
// where the run does. Returns the exit status (1 after a refusal or when
// the file cannot be written).
int WriteClumps(const std::string& path, bool strict);

#endif
