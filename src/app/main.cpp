// velmor: polarised radiative transfer by Monte Carlo. Reads input.par from
// the working directory; see README.md.
#include "app/check.h"
#include "app/cli.h"
#include "app/driver.h"

int main(int argc, char** argv)
{
    RunOptions options;
    const int status = ParseCommandLine(argc, argv, "velmor", options);
    if (status >= 0) return status;
    if (options.check) return CheckInput(options.strict);
    if (!options.writeClumps.empty()) return WriteClumps(options.writeClumps, options.strict);
    return RunVelmor(options);
}
