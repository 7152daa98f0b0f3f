#include "app/check.h"

#include <fstream>
#include <iostream>

#include "base/messages.h"
#include "geometry/clumps.h"
#include "model/clumpreport.h"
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
    std::function<DustAt(double)> dust;
    if (!model.InspectDust(warnings, dust)) return 1;
    const std::vector<CloudDepth> depths = OpticalDepths(model, dust);
    if (!model.WarnDeepClouds(depths, warnings)) return 1;
    std::cout << "[parameters]\n";
    model.ListParameters(std::cout);
    std::cout << "[optical depths]\n";
    ListOpticalDepths(depths, std::cout);
    if (!model.GetClumpGroups().empty()) {
        std::cout << "[clumps]\n";
        ListClumps(ReportClumps(model, depths), std::cout);
    }
    if (model.OverlapCount() > 0) {
        std::cout << "[overlaps]\n";
        ListOverlaps(model, std::cout);
    }
    return 0;
}
