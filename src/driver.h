// The run: emission, flight and detection of every packet, with the
// progress lines and saves. main() only parses the command line.
#ifndef VELMOR_DRIVER_H
#define VELMOR_DRIVER_H

#include <cstdint>

class Mie;
class Model;
class Monitor;
class Photon;

// Follows one packet from emission to escape (recorded) or absorption.
// Returns the packet's number of scatterings.
int TracePhoton(Photon& photon, const Model& model, const Mie& dust, Monitor& monitor);

struct RunOptions {
    bool seeded = false;     // false: seed from the clock
    uint64_t seed = 0;
    int threads = 0;         // 0: the serial reference path with the C library's rand
};

// The whole run after the banner. Returns the exit status: 0, 1 after an
// input error or a failed final save.
int RunVelmor(const RunOptions& options);

#endif
