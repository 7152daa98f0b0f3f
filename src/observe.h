// The detector grid: polar bands (columns) of azimuth cells (screens), each
// cell a set of spectra. Allocated once at its full capacity; only the used
// corner (ThetaViewAng x PhiViewAng x SpectRes) is ever touched.
#ifndef VELMOR_OBSERVE_H
#define VELMOR_OBSERVE_H

#include <memory>
#include <string>

#include "detector.h"
#include "modelconst.h"

class Model;
class Photon;
class Tally;

// The head of a result file up to its data block: the identification line
// for `name` (the file's name without its extension), the empty line, the
// echo of the run for `sampled` photons so far and the separator.
void WriteResultHeader(std::ostream& out, const std::string& name, long sampled, const Model& model);

class Monitor {
public:
    class Column {
    public:
        Column() = default;
        Screen& operator[](int phiBin) { return Screens[phiBin]; }
        const Screen& operator[](int phiBin) const { return Screens[phiBin]; }

    private:
        Screen Screens[ScreenNumPhiMax];
    };

    Monitor();

    // By value on purpose: we re-frame our own copy, the caller's stays as it was.
    void RegisterPhoton(Photon photon, const Model& model);
    // Rewrites the four result files for `sampled` photons so far. False (and
    // one message per failed file on standard error) if any could not be written.
    bool SaveResults(long sampled, const Model& model) const;
    // Writes the result file of one quantity (0..3 for I, Q, U, V) to a stream;
    // `name` is the file's name without its extension.
    void WriteResult(std::ostream& out, int quantity, const std::string& name, long sampled,
                     const Model& model) const;

    // Adds a chunk's tally into the used corner.
    void Add(const Tally& tally);
    const Screen& Cell(int thetaBin, int phiBin) const { return Columns[thetaBin][phiBin]; }

private:
    std::unique_ptr<Column[]> Columns;
};

#endif
