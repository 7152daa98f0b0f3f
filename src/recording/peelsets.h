// The peel-off sets of a run: the sums of the chunks' peel-off blocks and
// their batch moments, added in chunk order so that they do not depend on
// which thread or rank made a chunk, and their files beside the binned ones:
//   <OutputFile>_peelI.vel ... _peelV.vel      every event: all the light
//   <OutputFile>_directI.vel ... _directV.vel  emissions alone: the light
//                                              that arrives unscattered
// in the layout of the binned files, each cell the estimate for its centre
// direction times its solid angle; and each set's error files as the
// binned set has them (<OutputFile>_peelI.err, ..., _peelK.err).
#ifndef VELMOR_PEELSETS_H
#define VELMOR_PEELSETS_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "recording/moments.h"

class Model;
class PeelTally;

class PeelSets {
public:
    enum Set { Peeled, Direct, NumSets };

    explicit PeelSets(const Model& model);

    // Adds one chunk's (or serial batch's) peel-off sums, of `photons` packets.
    void Add(const PeelTally& chunk, int64_t photons);

    const BatchMoments& Moments(Set set) const { return Sets[set]; }
    // Replaces a set's sums and moments, as a resumed run found them; false
    // (and nothing changed) when they are of another grid.
    bool Restore(Set set, const BatchMoments& saved)
    {
        if (saved.Cells() != Sets[set].Cells() || saved.Res() != Sets[set].Res()) return false;
        Sets[set] = saved;
        return true;
    }
    // The sum of quantity 0..3 (I, Q, U, V) in wavelength bin `bin` of a cell.
    double Sum(Set set, int thetaBin, int phiBin, int quantity, int bin) const
    {
        return Sets[set].Sum(thetaBin * NumPhi + phiBin, quantity, bin);
    }

    // The file name stem of a set: the run's OutputFile and "_peel" or "_direct".
    static std::string Prefix(Set set, const Model& model);
    // Writes the result file of one quantity of a set to a stream, as the
    // binned detector writes its own; `name` is the file's name without
    // its extension.
    void Write(std::ostream& out, Set set, int quantity, const std::string& name, long sampled,
               const Model& model) const;
    // Rewrites the result and error files of both sets for `sampled`
    // photons so far. False (and one message per failed file on standard
    // error) if any could not be written.
    bool Save(long sampled, const Model& model) const;

private:
    void WriteRow(std::ostream& out, Set set, int quantity, int thetaBin, int phiBin) const;

    int NumTheta, NumPhi, Res;
    BatchMoments Sets[NumSets];
};

#endif
