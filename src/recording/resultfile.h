// The layout of the result files, which the binned sets, the peel-off
// sets and the error files share, and their one writer.
#ifndef VELMOR_RESULTFILE_H
#define VELMOR_RESULTFILE_H

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class Model;

// The code of a clump group's entry in the echo, beyond the shape codes.
constexpr int GroupCode = 4;

// The head of a result file up to its data block: the identification line
// for `name` (the file's name without its extension), the empty line, the
// echo of the run for `sampled` photons so far and the separator.
void WriteResultHeader(std::ostream& out, const std::string& name, long sampled,
                       const Model& model);

// A row of the data block: the values of the cell (thetaBin, phiBin), each
// followed by a space.
using CellRow = std::function<void(std::ostream& out, int thetaBin, int phiBin)>;

// The data block: a row for each of the model's ThetaViewAng x PhiViewAng
// cells, polar band by polar band, each band closed by an empty line.
void WriteResultBlock(std::ostream& out, const Model& model, const CellRow& row);

// One file of the layout: its name without the extension (as its
// identification line gives it), the extension and its rows.
struct ResultFile {
    std::string name;
    const char* extension;
    CellRow row;
};

// Saves each of `files` (header and block) for `sampled` photons, a `what`
// ("result file", "error file") in the failure line. False when any failed,
// after one line on standard error for each.
bool SaveResultFiles(const std::vector<ResultFile>& files, const char* what, long sampled,
                     const Model& model);

// The four result files <prefix>I.vel .. <prefix>V.vel of a set of sums;
// row(quantity, ...) writes the spectrum of I, Q, U or V (0..3) of a cell.
bool SaveSpectra(
    const std::string& prefix, long sampled, const Model& model,
    const std::function<void(std::ostream&, int quantity, int thetaBin, int phiBin)>& row);

#endif
