// velmor --check: a look at input.par without a run.
#ifndef VELMOR_CHECK_H
#define VELMOR_CHECK_H

// Reads input.par as a run would, with its warnings on standard error, and
// prints the resolved parameters and the optical-depth estimates on
// standard output as "Key = value" lines under "[parameters]" and
// "[optical depths]". Computes no dust tables (a dust model file that
// exists is read) and leaves no file (the result directory is tried with a
// temporary file, as a run tries it). Returns the exit status: 0, or 1
// when a run would refuse the input (its error line is printed instead).
int CheckInput(bool strict);

#endif
