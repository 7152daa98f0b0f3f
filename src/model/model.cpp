/*
 * Holds the model's default parameters and the figures worked out from them: the extent of the
 * clouds, the search structure, the line profile integrals and estimates of optical depth.
 * Defaults come first, parameters then replace them, and Derive must follow, since it reads the
 * clouds, Gap, the wavelength range and the line widths. For the depth estimates, InspectDust
 * yields a function from wavelength to extinction and albedo, OpticalDepths applies it to the
 * clouds, and the resulting list feeds both the listing and WarnDeepClouds. Warnings go through a
 * shared Warnings object, whose refusal under --strict turns into a false return.
 */
#include "model/model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "base/messages.h"
#include "base/numconst.h"
#include "geometry/shapes.h"
#include "numerics/specmath.h"
#include "optics/mie.h"

namespace {

// Estimates, to two digits.
std::string Rough(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.2g", v);
    return buf;
}

}  // namespace

// With atang(x, w) as the arctangent of x / w, the derivative is lambda / ((lambda - centre)^2 +
// halfWidth^2), a Lorentzian weighted by wavelength. Only differences between two wavelengths mean
// anything, and halfWidth must not be zero.
double LineProfilePrimitive(double lambda, double centre, double halfWidth)
{
    return 0.5 * log(pow(lambda - centre, 2) + pow(halfWidth, 2))
           + (centre / halfWidth) * atang(lambda - centre, halfWidth);
}

// Sets the same defaults as the other constructor, but prints no banner and leaves the number
// format of std::cout alone.
Model::Model(Quiet) { SetDefaults(); }

Model::Model()
{
    SetDefaults();
    // These settings outlast the constructor: reals streamed to std::cout later are also fixed
    // with five decimals until something changes them.
    std::cout.setf(std::ios::fixed | std::ios::showpoint);
    std::cout.precision(5);
    std::cout << "\n\n"
              << "========================================\n\n"
              << "                 VELMOR\n\n"
              << "  Radiative Transfer with Polarization\n\n"
              << "              Version 1.0\n"
              << "                Nov 2004\n\n"
              << "        The Velmor developers\n"
              << "    Manual: README.md in the source tree\n"
              << "   Contact: the project's issue tracker\n"
              << "========================================\n\n";
}

// Empties the cloud, group and overlap lists along with resetting the parameters, so a model can
// start over. Search is not rebuilt here and MaxExp is only zeroed; both wait for Derive.
void Model::SetDefaults()
{
    CTR = contregion{0, 0, 0, 2.0, 0};
    BLR = lineregion{0.007, 0.005, 0.005, 6563.0, 150.0, 0, 0, 0, 0};
    // Angles are kept in radians: 25 degrees is about 0.436.
    NLR = lineregion{10.0, 100.0, 25 * pi / 180, 6563.0, 25.0, 0, 0, 0, 0};
    Cloud.clear();
    Groups.clear();
    Shared.clear();
    OverlapTotal = 0;
    Overlaps.clear();
    OverlapText.clear();
    ScattNum = 0;
    PhiViewAng = 1;
    ThetaViewAng = 10;
    SpectRes = 45;
    LamMin = 1000.0;
    LamMax = 10000.0;
    NumPhotons = 1000000;
    MaxExp = 0;
    GrainRadMin = 0.005;
    GrainRadMax = 0.25;
    GrainSizeInd = -3.5;
    GrainRadNum = 100;
    GrainLambdaNum = 100;
    // Fractions that add up to 1; messages show them times 100, as 12.5, 25 and 62.5.
    DustComp[0] = 0.125;
    DustComp[1] = 0.25;
    DustComp[2] = 0.625;
    Gap = 1e-9;
    strcpy(OutputFile, "empty-space1");
    strcpy(DustModel, "default.dst");
    PlaneSym = false;
    DustFlag = false;
}

// The caller's buffer must have room for the whole name and its closing NUL, as no length is
// passed.
void Model::GetOutputFile(char* buffer) const { strcpy(buffer, OutputFile); }
void Model::GetDustFile(char* buffer) const { strcpy(buffer, DustModel); }

// The directory in VELMOR_DUST_DIR applies only to a bare file name; a name containing a slash is
// used as it stands. An unset or empty variable also leaves the name unchanged.
std::string Model::DustFilePath() const
{
    const char* dir = getenv("VELMOR_DUST_DIR");
    if (!dir || !*dir || strchr(DustModel, '/')) return DustModel;
    std::string path = dir;
    if (path.back() != '/') path += '/';
    return path + DustModel;
}
void Model::GetComp(double* comp) const
{
    for (int i = 0; i < SubNum; ++i) comp[i] = DustComp[i];
}

// Needs one entry in depths per cloud, in cloud order. Returns false at the first warning that is
// refused, leaving the rest unsaid.
bool Model::WarnDeepClouds(const std::vector<CloudDepth>& depths, Warnings& warnings) const
{
    // The clumps of a group are warned about once, by the deepest of them.
    std::vector<int> group(ScattNum, -1);
    for (size_t g = 0; g < Groups.size(); ++g)
        for (int i = Groups[g].First; i < Groups[g].First + Groups[g].Count; ++i)
            group[i] = static_cast<int>(g);
    // Per group: the index of its deepest cloud above the threshold, -1 while there is none, and
    // how many clouds are above it.
    std::vector<int> deepest(Groups.size(), -1), deep(Groups.size(), 0);
    auto depth = [&depths](int i) {
        return std::max(depths[i].AtLambdaMin, depths[i].AtLambdaMax);
    };
    std::vector<int> warned;
    for (int i = 0; i < ScattNum; ++i) {
        // Written as a negated comparison so that a depth that is not a number is skipped as well.
        if (!(depth(i) > DeepCloud)) continue;
        const int g = group[i];
        if (g < 0) {
            warned.push_back(i);
        } else {
            ++deep[g];
            // The strict comparison keeps the first clump when several are equally deep.
            if (deepest[g] < 0 || depth(i) > depth(deepest[g])) deepest[g] = i;
        }
    }
    for (size_t g = 0; g < Groups.size(); ++g)
        if (deepest[g] >= 0) warned.push_back(deepest[g]);
    for (int i : warned) {
        const CloudDepth& d = depths[i];
        const double tau = depth(i);
        std::string text = "cloud " + std::to_string(i + 1) + " ('" + ShapeName(Cloud[i])
                           + "') is about " + Rough(tau) + " optical depths across (" + Num(d.Path)
                           + " pc";
        // Only dust has a cross-section that changes with wavelength; for other clouds both ends
        // give the same depth, so one number is enough.
        if (Cloud[i].Dust)
            text += "; " + Rough(d.AtLambdaMin) + " at " + Num(LamMin) + " Angstrom and "
                    + Rough(d.AtLambdaMax) + " at " + Num(LamMax) + " Angstrom";
        text += "): expect some " + Rough(d.Scatterings) + " scatterings per packet";
        const int g = group[i];
        if (g >= 0)
            text += " (the deepest of " + std::to_string(deep[g]) + " of the "
                    + std::to_string(Groups[g].Count) + " clumps of input.par line "
                    + std::to_string(Groups[g].Line) + " that are above 10^4)";
        if (!warnings.Add(text)) {
            std::cout << "Error - " << text << " (refused by --strict)!\n" << Aborted;
            return false;
        }
    }
    return true;
}

// Leaves in dust a function that can be called after this returns: zeros without dust, the tables
// of an existing file, or records computed on demand. False means the file could not be used or
// its differences were refused.
bool Model::InspectDust(Warnings& warnings, std::function<DustAt(double)>& dust)
{
    dust = [](double) { return DustAt{0, 0}; };
    if (!DustFlag) return true;
    const std::string path = DustFilePath();
    std::ifstream file(path);
    if (file.is_open()) {
        // Copies of what was asked for, taken before reading, because the file's values replace
        // the members and CheckDustModel needs both sets.
        const double radii[2] = {GrainRadMin, GrainRadMax};
        const int counts[2] = {GrainRadNum, GrainLambdaNum};
        const double comp[SubNum] = {DustComp[0], DustComp[1], DustComp[2]};
        const double sizeInd = GrainSizeInd;
        // Shared ownership lets the function stored in dust keep the tables alive after this call
        // ends.
        auto tables = std::make_shared<Mie>();
        if (!tables->ReadDustModel(file, path.c_str(), std::cout, GrainRadMin, GrainRadMax,
                                   GrainRadNum, GrainLambdaNum, DustComp, GrainSizeInd)
            || !CheckDustModel(radii, counts, comp, sizeInd, warnings)) {
            std::cout << Aborted;
            return false;
        }
        dust = [tables](double lambda) {
            return DustAt{tables->GetCext(lambda), tables->GetAlbedo(lambda)};
        };
        return true;
    }
    // The one bin of the tables that holds each wavelength, at its centre.
    auto mix = std::make_shared<DustMix>(
        Mie::MakeDustMix(GrainRadMin, GrainRadMax, GrainRadNum, DustComp, GrainSizeInd));
    const double step = (DustLambdaMax - DustLambdaMin) / GrainLambdaNum;
    const int bins = GrainLambdaNum;
    dust = [mix, step, bins](double lambda) {
        // The clamp puts wavelengths outside the table into its first or last bin, and the upper
        // limit itself into the last. A wavelength 2.9 steps above DustLambdaMin gives k = 2 and
        // is computed at 2.5 steps.
        const double k =
            std::min(std::max(floor((lambda - DustLambdaMin) / step), 0.0), bins - 1.0);
        std::unique_ptr<DustRecord> rec(new DustRecord());
        Mie::ComputeRecord(*mix, DustLambdaMin + step / 2 + k * step, *rec);
        return DustAt{rec->Cext, rec->Albedo};
    };
    return true;
}

// Clouds belonging to a group are left out, while the others keep their number in the full list.
// The groups must be in ascending order without overlap, because g only moves forward.
void ListOpticalDepths(const std::vector<CloudDepth>& depths, std::ostream& out,
                       const std::vector<ClumpGroup>& groups)
{
    char line[320];
    size_t g = 0;
    for (size_t i = 0; i < depths.size(); ++i) {
        while (g < groups.size() && static_cast<size_t>(groups[g].First + groups[g].Count) <= i)
            ++g;
        if (g < groups.size() && static_cast<size_t>(groups[g].First) <= i) {
            // Jumps to the group's last cloud and lets the loop step past it: with First 2 and
            // Count 3, i becomes 4 and the next one looked at is 5, listed as Cloud6.
            i = groups[g].First + groups[g].Count - 1;
            continue;
        }
        const CloudDepth& d = depths[i];
        const int n = static_cast<int>(i + 1);
        snprintf(line, sizeof line,
                 "Cloud%d.LongestPath = %.6g pc\nCloud%d.OpticalDepthAtLambdaMin = %.4g\n"
                 "Cloud%d.OpticalDepthAtLambdaMax = %.4g\nCloud%d.ScatteringsPerPacket = %.4g\n",
                 n, d.Path, n, d.AtLambdaMin, n, d.AtLambdaMax, n, d.Scatterings);
        out << line;
    }
}

// An existing dust model file replaces the grain parameters of input.par;
// a user who changed them must hear that the old tables are used. The file
// keeps 6 significant digits, so values are compared as it writes them.
bool Model::CheckDustModel(const double* radii, const int* counts, const double* comp,
                           double sizeInd, Warnings& warnings) const
{
    std::string differ;
    auto compare = [&differ](const char* key, double file, double asked) {
        if (Num(file) == Num(asked)) return;
        differ += std::string(differ.empty() ? "" : ", ") + "'" + key + "' " + Num(file)
                  + " (input.par: " + Num(asked) + ")";
    };
    // The members now hold the file's values, and the arguments hold those of input.par.
    compare("GrainRadMin", GrainRadMin, radii[0]);
    compare("GrainRadMax", GrainRadMax, radii[1]);
    compare("GrainSizeInd", GrainSizeInd, sizeInd);
    compare("GrainRadNum", GrainRadNum, counts[0]);
    compare("GrainLambdaNum", GrainLambdaNum, counts[1]);
    // The composition is compared in percent, and one differing share reports all three.
    if (Num(100 * DustComp[0]) != Num(100 * comp[0]) || Num(100 * DustComp[1]) != Num(100 * comp[1])
        || Num(100 * DustComp[2]) != Num(100 * comp[2]))
        differ += std::string(differ.empty() ? "" : ", ") + "'DustComp' " + Num(100 * DustComp[0])
                  + " " + Num(100 * DustComp[1]) + " " + Num(100 * DustComp[2]) + " (input.par: "
                  + Num(100 * comp[0]) + " " + Num(100 * comp[1]) + " " + Num(100 * comp[2]) + ")";
    if (differ.empty()) return true;
    const std::string text = "dust model file '" + Printable(DustModel)
                             + "' was built with other grain parameters than input.par's: " + differ
                             + "; its tables are used: delete it, or name another 'DustModel', to compute "
                               "them anew";
    // An accepted warning lets the run go on with the file's tables.
    if (warnings.Add(text)) return true;
    std::cout << "Error - " << text << " (refused by --strict)!\n";
    return false;
}

// Depth is cross-section times density times the longest path, so it is an upper estimate for a
// packet crossing the cloud in a straight line.
std::vector<CloudDepth> OpticalDepths(const Model& model, const std::function<DustAt(double)>& dust)
{
    std::vector<CloudDepth> depths;
    // The dust at both ends, once: the dust of --check computes a whole
    // table record per call, and a clumpy model has thousands of clouds.
    DustAt ends[2] = {{0, 0}, {0, 0}};
    if (model.HasDust()) {
        ends[0] = dust(model.LambdaMin());
        ends[1] = dust(model.LambdaMax());
    }
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        CloudDepth d;
        d.Path = LongestPath(c);
        // Without dust nothing is absorbed; an albedo of 1 also keeps the division by 1 - albedo
        // below from being reached.
        double albedo[2] = {1, 1};
        double tau[2];
        for (int e = 0; e < 2; ++e) {
            double sigma = TCS;  // per pc
            if (c.Dust) {
                const DustAt& at = ends[e];
                sigma = at.Cext * CmPerParsec;
                albedo[e] = at.Albedo;
            }
            tau[e] = sigma * c.Density * d.Path;
        }
        d.AtLambdaMin = tau[0];
        d.AtLambdaMax = tau[1];
        // A packet that survives each scattering with the albedo a scatters
        // a / (1 - a) times on average however deep the cloud.
        d.Scatterings = 0;
        for (int e = 0; e < 2; ++e) {
            // A random walk out of a deep cloud takes about tau squared scatterings. For tau = 100
            // that is 10000, but an albedo of 0.5 caps it at 0.5 / 0.5 = 1. The larger result of
            // the two ends is kept.
            double n = tau[e] * tau[e];
            if (albedo[e] < 1) n = std::min(n, albedo[e] / (1 - albedo[e]));
            d.Scatterings = std::max(d.Scatterings, n);
        }
        depths.push_back(d);
    }
    return depths;
}

// Adapts finished tables to the function form above; the reference is enough because the function
// is used only during this call.
std::vector<CloudDepth> OpticalDepths(const Model& model, const Mie& dust)
{
    return OpticalDepths(model, [&dust](double lambda) {
        return DustAt{dust.GetCext(lambda), dust.GetAlbedo(lambda)};
    });
}

void ListOverlaps(const Model& model, std::ostream& out)
{
    int shared = 0;
    for (int i = 0; i < model.GetScattNum(); ++i) shared += model.SharesVolume(i);
    out << "Overlaps = " << model.OverlapCount() << "\nOverlaps.Clouds = " << shared << '\n';
    int n = 0;
    // Cloud indices count from 0 inside the program and from 1 in the listing, so the pair (0, 3)
    // appears as "1 4".
    for (const auto& p : model.FirstOverlaps())
        out << "Overlap" << ++n << " = " << p.first + 1 << ' ' << p.second + 1 << '\n';
}

// Takes the values unchecked; comp must hold SubNum entries, in the form GetComp hands out.
void Model::SetGrains(double radMin, double radMax, int radNum, int lamNum, const double* comp,
                      double sizeInd)
{
    GrainRadMin = radMin;
    GrainRadMax = radMax;
    GrainRadNum = radNum;
    GrainLambdaNum = lamNum;
    for (int i = 0; i < SubNum; ++i) DustComp[i] = comp[i];
    GrainSizeInd = sizeInd;
}

// Must run again after a change to the clouds, the wavelength range or a line's centre or width,
// or the stored results no longer match.
void Model::Derive()
{
    MaxExp = 0;
    for (int i = 0; i < ScattNum; ++i) {
        // Gap keeps MaxExp slightly beyond the outermost cloud; with no clouds it stays 0.
        const double extent = CloudExtent(Cloud[i]) + Gap;
        if (extent > MaxExp) MaxExp = extent;
    }
    // Comes after the loop because the search structure is built with the final MaxExp.
    Search.Build(Cloud.data(), ScattNum, MaxExp);
    // Until the overlaps are known every cloud keeps to itself.
    Shared.assign(ScattNum, 0);
    for (lineregion* l : {&BLR, &NLR}) {
        l->NormBase = LineProfilePrimitive(LamMin, l->LineCentre, l->LineHalfWidth);
        // The integral of the profile from LamMin to LamMax, as the difference of its primitive at
        // the two ends.
        l->NormRange = LineProfilePrimitive(LamMax, l->LineCentre, l->LineHalfWidth) - l->NormBase;
    }
}
