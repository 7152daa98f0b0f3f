// The layout of the result files, which the binned sets, the peel-off
// sets and the error files share.
#ifndef VELMOR_RESULTFILE_H
#define VELMOR_RESULTFILE_H

#include <iosfwd>
#include <string>

class Model;

// The head of a result file up to its data block: the identification line
// for `name` (the file's name without its extension), the empty line, the
// echo of the run for `sampled` photons so far and the separator.
void WriteResultHeader(std::ostream& out, const std::string& name, long sampled,
                       const Model& model);

#endif
