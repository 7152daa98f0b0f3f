// The life of one packet, from emission to escape or absorption. No threads
// and no I/O: the random numbers come from whatever stream the calling
// thread has installed (random.h).
#ifndef VELMOR_TRANSPORT_H
#define VELMOR_TRANSPORT_H

#include <atomic>

class Mie;
class Model;
class PeelTally;
class Photon;

enum class Flight { Absorbed, Escaped, Stopped };

// Steps (scatterings and cloud entries) a thread takes between two looks at
// the stop flag: a load per few thousand steps costs nothing, and a thread
// takes these in well under a millisecond.
constexpr unsigned StopLookSteps = 4096;

// Flies one packet from emission to escape or absorption, peeling every
// event off into `peel` when given. A packet still flying when it sees
// `stop` set is given up (Stopped): a packet of a cloud far too thick never
// ends. The look neither draws a random number nor changes the flight.
Flight FlyPhoton(Photon& photon, const Model& model, const Mie& dust, const std::atomic<int>& stop,
                 PeelTally* peel = nullptr);

// The same without a stop: true when the packet escapes.
bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel = nullptr);

// FlyPhoton and, when the packet escapes, records it on `grid` (a Monitor or
// a Tally).
template <typename Grid>
void TracePhoton(Photon& photon, const Model& model, const Mie& dust, Grid& grid)
{
    if (FlyPhoton(photon, model, dust)) grid.RegisterPhoton(photon, model);
}

#endif
