// The set-up of a model: input.par read through the keyword table, then
// the dust tables and the reports of the confirmation. Above the table and
// the model, so that neither needs the other's reader.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "base/messages.h"
#include "model/clumpreport.h"
#include "model/gridreport.h"
#include "model/keywords.h"
#include "model/model.h"
#include "optics/mie.h"

bool Model::OpenInput(std::ifstream& in)
{
    // A directory opens like a file and reads as an empty one.
    struct stat st;
    if (stat("input.par", &st) != 0 || !S_ISDIR(st.st_mode)) in.open("input.par");
    if (in.is_open()) return true;
    std::cout << "Error - unable to open file 'input.par'!\n" << Aborted;
    return false;
}

bool Model::Initialize(Mie& mie, Warnings* warnings, const Gate& beforeWork)
{
    std::ifstream in;
    return OpenInput(in) && Initialize(mie, in, warnings, beforeWork);
}

bool Model::Initialize(Mie& mie, std::istream& in, Warnings* warnings, const Gate& beforeWork)
{
    Warnings silent;
    Warnings& notes = warnings ? *warnings : silent;
    if (!ReadParameters(in, &notes)) return false;
    std::cout << "Input parameters properly read in\n"
              << "Output file name set to '" << OutputFile << "'\n";
    if (beforeWork && !beforeWork(*this)) return false;
    if (DustFlag) {
        const double radii[2] = {GrainRadMin, GrainRadMax};
        const int counts[2] = {GrainRadNum, GrainLambdaNum};
        const double comp[SubNum] = {DustComp[0], DustComp[1], DustComp[2]};
        const double sizeInd = GrainSizeInd;
        const std::string path = DustFilePath();
        if (!mie.InitMie(GrainRadMin, GrainRadMax, GrainRadNum, GrainLambdaNum, DustComp,
                         GrainSizeInd, path.c_str(), DustModel)
            || !CheckDustModel(radii, counts, comp, sizeInd, notes)) {
            std::cout << Aborted;
            return false;
        }
    }
    const std::vector<CloudDepth> depths = OpticalDepths(*this, mie);
    if (!WarnDeepClouds(depths, notes)) return false;
    if (!Groups.empty()) PrintClumps(*this, ReportClumps(*this, depths), std::cout);
    if (!OverlapText.empty()) std::cout << OverlapText << '\n';
    if (!Grids.empty())
        PrintGrids(*this,
                   ReportGrids(*this,
                               [&mie](double l) {
                                   return DustAt{mie.GetCext(l), mie.GetAlbedo(l)};
                               }),
                   std::cout);
    return true;
}
