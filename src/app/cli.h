// The command line shared by velmor and velmor-mpi.
#ifndef VELMOR_CLI_H
#define VELMOR_CLI_H

#include "base/options.h"

// Parses the options into `options`. Returns -1 to go on with the run, or
// the exit status to end with at once (0 after --help or --version, 2 after
// a bad command line, with the usage on standard error). `offerLibc`: the
// program has the serial reference mode, --rng libc.
int ParseCommandLine(int argc, char** argv, const char* program, RunOptions& options,
                     bool offerLibc = true);

#endif
