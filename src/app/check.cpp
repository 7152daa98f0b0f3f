/*
 * Loads input.par into a quiet Model and reports on it without a run: one function prints
 * parameters, optical depths and, where there are some, clumps, overlaps and grids; the other
 * writes the clump rows to a file. Both send warnings to standard error and give up with 1 at the
 * first step that refuses.
 */
#include "app/check.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/messages.h"
#include "base/savefile.h"
#include "geometry/clumps.h"
#include "model/clumpreport.h"
#include "model/gridreport.h"
#include "model/model.h"
#include "run/prepare.h"

int CheckInput(bool strict)
{
    Model model{Model::Quiet{}};
    Warnings warnings(strict, &std::cerr);
    std::ifstream in;
    // A run would refuse a result directory it cannot write to as well.
    if (!Model::OpenInput(in) || !model.ReadParameters(in, &warnings) || !ResultsCanBeSaved(model))
        return 1;
    // InspectDust gets this to fill, and the optical depths and the grid report read it, so that
    // call has to succeed first.
    std::function<DustAt(double)> dust;
    if (!model.InspectDust(warnings, dust)) return 1;
    const std::vector<CloudDepth> depths = OpticalDepths(model, dust);
    if (!model.WarnDeepClouds(depths, warnings)) return 1;
    // Printing starts after the last check that can refuse the input, so a refusal never follows
    // half a report.
    std::cout << "[parameters]\n";
    model.ListParameters(std::cout);
    std::cout << "[optical depths]\n";
    ListOpticalDepths(depths, std::cout, model.GetClumpGroups());
    if (!model.GetClumpGroups().empty()) {
        std::cout << "[clumps]\n";
        ListClumps(ReportClumps(model, depths), std::cout);
    }
    if (model.OverlapCount() > 0) {
        std::cout << "[overlaps]\n";
        ListOverlaps(model, std::cout);
    }
    if (!model.GetGrids().empty()) {
        std::cout << "[grids]\n";
        ListGrids(ReportGrids(model, dust), std::cout);
    }
    return 0;
}

int WriteClumps(const std::string& path, bool strict)
{
    Model model{Model::Quiet{}};
    Warnings warnings(strict, &std::cerr);
    std::ifstream in;
    if (!Model::OpenInput(in) || !model.ReadParameters(in, &warnings)) return 1;
    const SaveOutcome saved = SaveFile(path, [&model](std::ostream& out) {
        char row[160];
        for (const ClumpGroup& g : model.GetClumpGroups()) {
            out << "# input.par line " << g.Line << ": " << g.Text << '\n';
            for (int i = g.First; i < g.First + g.Count; ++i) {
                const scatterer& c = model.GetCloud(i);
                // Four numbers of at most 24 characters (sign, 17 digits, point, exponent), four
                // separators and the final null take 101 of the 160 bytes.
                snprintf(row, sizeof row, "%.17g %.17g %.17g %.17g\n", c.Centre[0], c.Centre[1],
                         c.Centre[2], c.ParB);
                out << row;
            }
        }
    });
    if (!saved) {
        std::cout << SaveFailure(saved, "clump file", path) << "\n";
        return 1;
    }
    return 0;
}
