// Every parameter of a run, read from input.par. Read-only once Initialize
// has succeeded; callers take it by const reference.
#ifndef VELMOR_MODEL_H
#define VELMOR_MODEL_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "geometry/bvh.h"
#include "geometry/cloud.h"
#include "geometry/clumps.h"
#include "geometry/grid.h"
#include "model/modelconst.h"
#include "optics/dustconst.h"

class Mie;
class Warnings;
namespace input {
struct Keyword;
class Reader;
const std::vector<Keyword>& Keywords();
}  // namespace input

// Clouds First .. First + Count - 1, all spheres, that one Clumps or
// ClumpFile line of input.par added.
struct ClumpGroup {
    int Line;
    int First;
    int Count;
    bool Hosted;     // Clumps: placed at random in Host; ClumpFile: read
    scatterer Host;  // the shape and size of the host (no medium)
    // The cloud of the smooth medium that fills the host of a Two-phase
    // line, clumps included (the one before First); -1 for none.
    int Smooth = -1;
    // The line as it reads back to the same group, keyword first, each
    // value in the digits that bring back its stored double: what the
    // listings, the result files and the checkpoint show of the group.
    std::string Text;
    uint64_t Digest;  // ClumpDigest of the clumps' centres and radii
    // A ClumpTorus line: the clumps met along an equatorial ray (N0) and
    // the volume of its law, else -1 and 0; the depth through each clump's
    // centre at TauLambda when given (-1 when the density was).
    double RayCount = -1;
    double LawVolume = 0;
    double Tau = -1;
    double TauLambda = 0;
    // A TwoPhaseTorus line: the share of the line's mass its clumps hold
    // (1 for the others) and the grid of its smooth phase, which follows
    // the clumps' law and holds the rest (an index of GetGrids; -1 for
    // none), its Scale the smooth mass in cm^-3 pc^3.
    double InClumps = 1;
    int SmoothGrid = -1;
    ClumpLaw Law = {};  // of a ClumpTorus or TwoPhaseTorus line
};

// The continuum source.
struct contregion {
    double Radius;  // 0: a point at the origin
    double HalfHeight;
    double HalfWidth;
    double SpectIndex;  // lambda^a uniform; 0: uniform in ln lambda
    double Velocity;
};

// A line source: a ring (broad lines) or a double-cone shell (narrow lines).
struct lineregion {
    double Geom1;
    double Geom2;
    double Geom3;
    double LineCentre;
    double LineHalfWidth;
    double Share;  // fraction of all photons
    double Velocity;
    double NormRange;  // G(LambdaMax) - G(LambdaMin) of the line profile primitive
    double NormBase;   // G(LambdaMin)
};

// A cloud's optical depth along the longest straight path inside it, at
// both ends of the wavelength range (the same for electrons), and the
// scatterings a packet can then be expected to need.
struct CloudDepth {
    double Path;  // pc
    double AtLambdaMin;
    double AtLambdaMax;
    double Scatterings;  // per packet, roughly: tau^2, or for dust fewer as it absorbs
};
// The dust per grain at a wavelength: extinction cross-section (cm^2) and albedo.
struct DustAt {
    double Cext;
    double Albedo;
};
// The line profile primitive G: an antiderivative of l / ((l - c)^2 + w^2).
double LineProfilePrimitive(double lambda, double centre, double halfWidth);

class Model {
public:
    // Sets the defaults, switches standard output to its number format and
    // prints the banner.
    Model();
    // Silent variant for tests and tools: defaults only.
    struct Quiet {};
    explicit Model(Quiet);

    // Reads input.par from the working directory. False after an input error
    // (its message and "Program aborted..." have been printed). Surprising
    // input goes to `warnings` (null: nowhere), which under --strict makes
    // it an input error.
    // `beforeWork`, when given, is asked once the parameters are read and
    // before the dust tables are built: false (after its own message) ends
    // the set-up there.
    using Gate = std::function<bool(const Model&)>;
    bool Initialize(Mie& mie, Warnings* warnings = nullptr, const Gate& beforeWork = nullptr);
    // The same from any stream.
    bool Initialize(Mie& mie, std::istream& in, Warnings* warnings = nullptr,
                    const Gate& beforeWork = nullptr);
    // Reads and completes the parameters like Initialize, but prints nothing
    // on success and builds no dust tables: for a process that receives them
    // from elsewhere.
    bool ReadParameters(std::istream& in, Warnings* warnings = nullptr);
    // Every parameter, defaults included, as "Key = value unit" lines in
    // the order of the keyword table (values in the units of input.par).
    void ListParameters(std::ostream& out) const;
    // Opens input.par of the working directory; false after printing the
    // error (also when it is a directory).
    static bool OpenInput(std::ifstream& in);
    // After ReadParameters, for a look at the input without a run: the dust
    // per grain as the run would have it, from the dust model file when it
    // exists (whose grain parameters then replace these, as in a run, with
    // the same warning), else computed for each wavelength asked alone,
    // without the tables. False after a damaged file or a strict refusal.
    bool InspectDust(Warnings& warnings, std::function<DustAt(double)>& dust);
    // Warns about every cloud above DeepCloud; false when --strict refuses.
    bool WarnDeepClouds(const std::vector<CloudDepth>& depths, Warnings& warnings) const;
    // Replaces the grain parameters (with the values the dust tables were
    // built with elsewhere).
    void SetGrains(double radMin, double radMax, int radNum, int lamNum, const double* comp,
                   double sizeInd);

    int ScreenNumPhi() const { return PhiViewAng; }
    int ScreenNumTheta() const { return ThetaViewAng; }
    int res() const { return SpectRes; }
    int64_t PhotonNum() const { return NumPhotons; }
    int GetScattNum() const { return ScattNum; }
    const scatterer& GetCloud(int i) const { return Cloud[i]; }
    // Cloud i shares some of its volume with another: its flights walk the
    // summed opacity of every medium they pass.
    bool SharesVolume(int i) const { return i >= 0 && Shared[i] != 0; }
    // The pairs of clouds whose media add: how many, and the first few (i < j).
    size_t OverlapCount() const { return OverlapTotal; }
    const std::vector<std::pair<int, int>>& FirstOverlaps() const { return Overlaps; }
    // Where they add, in words naming the clouds' lines; empty for none.
    const std::string& OverlapNote() const { return OverlapText; }
    double GetMaxExp() const { return MaxExp; }
    // The searches over the clouds, built with the model.
    const CloudSearch& GetCloudSearch() const { return Search; }
    const std::vector<ClumpGroup>& GetClumpGroups() const { return Groups; }
    // The density grids of the Grid lines, in their order.
    const std::vector<GridCloud>& GetGrids() const { return Grids; }
    double LambdaMin() const { return LamMin; }
    double LambdaMax() const { return LamMax; }
    double LambdaRange() const { return LamMax - LamMin; }
    void GetOutputFile(char* buffer) const;
    void GetDustFile(char* buffer) const;
    const char* OutputFileName() const { return OutputFile; }
    const char* DustFileName() const { return DustModel; }
    // Where the dust model file is read and written: DustFileName(), or in
    // the directory that VELMOR_DUST_DIR names, when it is set and the name
    // holds no directory of its own (a cache that a grid of runs shares).
    std::string DustFilePath() const;
    double RadiusMax() const { return GrainRadMax; }
    double RadiusMin() const { return GrainRadMin; }
    double GetRadAlpha() const { return GrainSizeInd; }
    int GetRadNum() const { return GrainRadNum; }
    int GetLamNum() const { return GrainLambdaNum; }
    void GetComp(double* comp) const;
    double GetGap() const { return Gap; }
    bool GetPlaneSymmetry() const { return PlaneSym; }
    const contregion& GetCTR() const { return CTR; }
    const lineregion& GetBLR() const { return BLR; }
    const lineregion& GetNLR() const { return NLR; }
    bool HasDust() const { return DustFlag; }

private:
    friend class input::Reader;
    friend const std::vector<input::Keyword>& input::Keywords();

    void SetDefaults();
    void Derive();
    bool CheckDustModel(const double* radii, const int* counts, const double* comp, double sizeInd,
                        Warnings& warnings) const;

    contregion CTR;
    lineregion BLR;
    lineregion NLR;
    std::vector<scatterer> Cloud;
    std::vector<ClumpGroup> Groups;
    std::vector<char> Shared;  // per cloud, for SharesVolume
    size_t OverlapTotal;
    std::vector<std::pair<int, int>> Overlaps;
    std::string OverlapText;
    std::vector<GridCloud> Grids;
    GridCloud GridLine;  // the values of the Grid line being read
    int ScattNum;
    int PhiViewAng;
    int ThetaViewAng;
    int SpectRes;
    double LamMin;
    double LamMax;
    int64_t NumPhotons;
    double MaxExp;
    double GrainRadMin;
    double GrainRadMax;
    double GrainSizeInd;
    int GrainRadNum;
    int GrainLambdaNum;
    double DustComp[SubNum];
    double Gap;
    char OutputFile[80];
    char DustModel[80];
    bool PlaneSym;
    bool DustFlag;
    CloudSearch Search;
};

std::vector<CloudDepth> OpticalDepths(const Model& model,
                                      const std::function<DustAt(double)>& dust);
// The same with the dust tables of a run.
std::vector<CloudDepth> OpticalDepths(const Model& model, const Mie& dust);
// Optical depths above this warn: a packet needs some tau^2 scatterings.
constexpr double DeepCloud = 1e4;
// "CloudN.Key = value" lines of the estimates; the clouds of `groups` are
// left out (their group's report sums them up).
void ListOpticalDepths(const std::vector<CloudDepth>& depths, std::ostream& out,
                       const std::vector<ClumpGroup>& groups = {});
// Where media add: the pairs counted, the clouds in any of them and the
// first pairs named by cloud number, as "Key = value" lines.
void ListOverlaps(const Model& model, std::ostream& out);

#endif
