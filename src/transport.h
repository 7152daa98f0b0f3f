// The life of one packet, from emission to escape or absorption. No threads
// and no I/O: the random numbers come from whatever stream the calling
// thread has installed (random.h).
#ifndef VELMOR_TRANSPORT_H
#define VELMOR_TRANSPORT_H

class Mie;
class Model;
class PeelTally;
class Photon;

// Flies one packet from emission to escape (true) or absorption (false),
// peeling every event off into `peel` when given.
bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel = nullptr);

// FlyPhoton and, when the packet escapes, records it on `grid` (a Monitor or
// a Tally).
template <typename Grid>
void TracePhoton(Photon& photon, const Model& model, const Mie& dust, Grid& grid)
{
    if (FlyPhoton(photon, model, dust)) grid.RegisterPhoton(photon, model);
}

#endif
