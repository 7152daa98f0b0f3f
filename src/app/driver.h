// The run after the command line: the model, the photons, the saves and the
// closing messages.
#ifndef VELMOR_DRIVER_H
#define VELMOR_DRIVER_H

#include "base/options.h"

// The whole run after the banner. Returns the exit status: 0; 1 after an
// input error or a failed final save; 128 + signal after an interruption.
int RunVelmor(const RunOptions& options);

#endif
