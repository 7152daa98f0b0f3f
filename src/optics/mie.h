// Dust optics: refractive indices, the Mie series for one sphere, the
// size-averaged dust tables with their cache file, and the lookups used
// during transport.
#ifndef VELMOR_MIE_H
#define VELMOR_MIE_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "optics/dustconst.h"

// Refractive index m = sqrt(epsilon) of species 0 (para-graphite),
// 1 (ortho-graphite) or any other (silicate) at lambda (Angstrom): each part
// of epsilon from the first row at or above lambda, the last used row beyond
// the table.
complex GetRef(int species, double lambda);

// Amplitude functions S1, S2 on 2 nang - 1 angles from 0 to 180 degrees and
// the efficiencies of one sphere of size parameter x and refractive index m
// (positive imaginary part absorbs). nang must be 2 .. NANG + 1.
// A series longer than DMax - 1 terms is cut there (see MieSeriesTerms).
void MieCalc(double x, complex m, int nang, complex* S1, complex* S2, double& Qext, double& Qsca);

// Number of series terms (nstop) that MieCalc needs for size parameter x;
// it must not exceed DMax - 1.
int MieSeriesTerms(double x);

// The longest Mie series that the dust tables of a grain grid need: that of
// its largest radius at the shortest wavelength of the tables.
struct MieSeriesNeed {
    double radius;  // micrometres
    int terms;
};
MieSeriesNeed LongestMieSeries(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                               int GrainLambdaNum);

// A dust model file name without its ".dst", as the messages and the result
// files name the model.
std::string DustModelStem(const std::string& fileName);

struct DustRecord {
    double Cext;  // mean extinction cross-section per grain, cm^2
    double Albedo;
    double ThetaTable[ThetaAcc];  // angle (rad) for cumulative probability (i + 1) / ThetaAcc
    double S11[2 * NANG - 1];
    double S12[2 * NANG - 1];
    double S33[2 * NANG - 1];
    double S34[2 * NANG - 1];
};

// The grain size distribution and composition one set of dust tables is
// built from: the radius step centres with their power-law weights.
struct DustMix {
    std::vector<double> Radius;      // ascending
    std::vector<double> SizeWeight;  // a^GrainSizeInd
    std::vector<double> AreaWeight;  // a^(GrainSizeInd + 2)
    double da = 0;
    double Norm = 0;  // sum of a^GrainSizeInd da over the grid
    double Comp[SubNum] = {0, 0, 0};
};

class Mie {
public:
    // Reads the dust model file fileName, or computes the tables and writes
    // it. On reading, the grain parameters are replaced by the file's.
    // Returns false (after printing one error line) when an existing file
    // does not follow the format, or when the grain parameters cannot be
    // computed (counts below 1, radii not ascending, too many series terms);
    // the caller then aborts the run. A file that cannot be written is
    // reported and the run goes on with the computed tables.
    // `modelName`, when given, is the name the file's first line records
    // (the model's own, where `fileName` puts it in another directory).
    bool InitMie(double& GrainRadMin, double& GrainRadMax, int& GrainRadNum, int& GrainLambdaNum,
                 double* DustComp, double& GrainSizeInd, const char* fileName,
                 const char* modelName = nullptr);

    // The threads the tables are computed on: a run's --threads (0, the
    // default: every core). The tables are the same for every count.
    void SetThreads(int threads) { Threads = threads; }
    // The workers for `bins` bins when `threads` are asked for (0: every
    // core): never more than bins.
    static int WorkersFor(int threads, int bins);

    // Fills every record, sampling tables included, on the fixed grid from
    // 1000 to 10000 Angstrom, on the threads set. The parameters must pass
    // the checks of InitMie.
    void ComputeDustModel(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                          int GrainLambdaNum, const double* DustComp, double GrainSizeInd);

    // Writes the tables in the dust model file format. The stream must have
    // its default format (a fresh stream); created is the ctime text, with
    // its "\n". name is the file name, ".dst" included.
    void WriteDustModel(std::ostream& out, const char* name, const char* created,
                        double GrainRadMin, double GrainRadMax, double GrainSizeInd,
                        const double* DustComp, int GrainRadNum) const;

    // Reads a dust model file from in; name is only used in messages. On
    // success fills this object (sampling tables included) and replaces the
    // grain parameters. On a file that does not follow the format prints one
    // error line to msg, changes nothing and returns false. Any bytes are
    // safe: nothing is allocated beyond what the input itself backs up.
    bool ReadDustModel(std::istream& in, const char* name, std::ostream& msg, double& GrainRadMin,
                       double& GrainRadMax, int& GrainRadNum, int& GrainLambdaNum, double* DustComp,
                       double& GrainSizeInd);

    // The radius grid: GrainRadNum step centres from GrainRadMin + da / 2,
    // accumulated step by step, with their weights.
    static DustMix MakeDustMix(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                               const double* DustComp, double GrainSizeInd);
    // One wavelength bin at lambda: Cext, Albedo and the four matrix
    // elements (not the sampling table). Reads nothing but its arguments,
    // so bins may be computed in any order or concurrently.
    static void ComputeRecord(const DustMix& mix, double lambda, DustRecord& rec);
    // ThetaTable of rec from its S11.
    static void BuildThetaTable(DustRecord& rec);

    double GetCext(double lambda) const { return Data[Bin(lambda)].Cext; }
    double GetAlbedo(double lambda) const { return Data[Bin(lambda)].Albedo; }
    double GetTheta(double lambda, double r) const;
    double GetS11(double lambda, double theta) const
    {
        return Data[Bin(lambda)].S11[AngleIndex(theta)];
    }
    double GetS12(double lambda, double theta) const
    {
        return Data[Bin(lambda)].S12[AngleIndex(theta)];
    }
    double GetS33(double lambda, double theta) const
    {
        return Data[Bin(lambda)].S33[AngleIndex(theta)];
    }
    double GetS34(double lambda, double theta) const
    {
        return Data[Bin(lambda)].S34[AngleIndex(theta)];
    }
    // The four elements divided by S11 (so s11 = 1).
    void GetMueller(double lambda, double theta, double& s11, double& s12, double& s33,
                    double& s34) const;

    int GetLambdaNum() const { return LambdaNum; }
    double GetLambdaMin() const { return LambdaMin; }
    double GetLambdaStep() const { return LambdaStep; }
    // Empty when at every wavelength bin and angle the normalised matrix can
    // only lower the degree of polarisation, s12^2 + s33^2 + s34^2 <= 1 (a
    // single grain gives 1, a size mix less), for some matrix that rounds to
    // these values at the file's 6 significant digits; else where and by
    // how much it fails.
    std::string MatrixProblem() const
    {
        return MatrixProblem(Data.get(), LambdaNum, LambdaMin, LambdaStep);
    }
    const DustRecord& Record(int k) const { return Data[k]; }

    // The tables as plain numbers, for a checkpoint: the bin count, the
    // grid's ends and its step, then per bin Cext, Albedo, S11, S12, S33
    // and S34 (the sampling table follows from S11). Empty without tables.
    std::vector<double> TableValues() const;
    // Tables from such numbers; without tables when they are not such.
    static Mie FromTableValues(const std::vector<double>& values);
    // Takes the records of `other` over, in place, so that every copy of
    // this object reads them. False, changing nothing, when they are not of
    // this grid.
    bool AdoptTables(const Mie& other);
    // The tables, and the grain parameters passed in, as a later run reads
    // them back from the file this object would write: every value rounded
    // to the file's digits. Without tables when they would not read back.
    Mie AsStored(double& GrainRadMin, double& GrainRadMax, int& GrainRadNum, double* DustComp,
                 double& GrainSizeInd) const;
    // The record every lookup at lambda reads: clamped into 0 .. LambdaNum - 1.
    int Bin(double lambda) const;

private:
    static int AngleIndex(double theta);  // nearest whole degree, clamped into 0 .. 180
    static std::string MatrixProblem(const DustRecord* data, int num, double lambdaMin,
                                     double step);

    // Shared, so copies of a Mie all read the one block of records.
    std::shared_ptr<DustRecord[]> Data;
    double LambdaMin = 0;
    double LambdaMax = 0;
    double LambdaStep = 0;
    int LambdaNum = 0;
    int Threads = 0;
};

#endif
