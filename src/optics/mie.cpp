// Dust optics. Every formula keeps the operation order of the reference
// computation: the dust tables are compared digit by digit with files that
// other builds wrote, so "equivalent" rearrangements are not equivalent here.
#include "optics/mie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "base/progress.h"
#include "base/savefile.h"
#include "base/stop.h"
#include "numerics/specmath.h"

static_assert(Degree == 0.017453292519943334, "one degree must derive from the system pi");

namespace {

constexpr int AngleNum = 2 * NANG - 1;  // 0, 1, ... 180 degrees

// Stops at the first row at or above lambda; past the used rows the last one
// answers (graphite e1 ends at 9926.3 while the grid reaches 10000).
double TableValue(const double (*table)[2], int rows, double lambda)
{
    int i = 0;
    while (i < rows - 1 && lambda > table[i][0]) ++i;
    return table[i][1];
}

double SeriesEnd(double x) { return x + 4 * pow(x, 1.0 / 3) + 2; }

// The radius grid: step centres from GrainRadMin + da / 2, at most
// GrainRadNum of them and all below GrainRadMax, accumulated step by step
// (not a_i computed afresh): the accumulated values are the reference radii.
template <typename F>
void ForEachRadius(double GrainRadMin, double GrainRadMax, int GrainRadNum, double da, F f)
{
    int count = 0;
    for (double a = GrainRadMin + 0.5 * da; a < GrainRadMax && count < GrainRadNum;
         a += da, ++count)
        f(a);
}

// z * s and s * z: (z.re s, z.im s); a + b componentwise. Inline copies of
// the complex operators for the hot angle loop of MieCalc; the results are
// the operators' to the bit.

// Squared modulus through CAbs, as the efficiencies and matrix elements are
// defined; re^2 + im^2 would differ in the last bit.
double Abs2(complex z)
{
    double a = CAbs(z);
    return a * a;
}

}  // namespace

complex GetRef(int species, double lambda)
{
    double e1, e2;
    if (species == 0) {
        e1 = TableValue(GraphParRe, GraphReRows, lambda);
        e2 = TableValue(GraphParIm, GraphImRows, lambda);
    } else if (species == 1) {
        e1 = TableValue(GraphOrtRe, GraphReRows, lambda);
        e2 = TableValue(GraphOrtIm, GraphImRows, lambda);
    } else {
        e1 = TableValue(SilicateRe, SilicateRows, lambda);
        e2 = TableValue(SilicateIm, SilicateRows, lambda);
    }
    return CSqrt(C(e1, e2));
}

int MieSeriesTerms(double x)
{
    double terms = ceil(SeriesEnd(x));
    if (!(terms < INT_MAX)) return INT_MAX;  // NaN too: callers refuse it
    return static_cast<int>(terms);
}

void MieCalc(double x, complex m, int nang, complex* S1, complex* S2, double& Qext, double& Qsca)
{
    complex D[DMax];
    double mu[NANG + 1], pi0[NANG + 1], pi1[NANG + 1], piv[NANG + 1], tau[NANG + 1];

    complex y = x * m;
    double xstop = SeriesEnd(x);
    double ymod = CAbs(y);
    // Both ends capped in double before the int conversion; an out-of-contract
    // x then yields a cut series instead of reading past D.
    double stopTerm = ceil(xstop);
    int nstop = stopTerm <= DMax - 1 ? static_cast<int>(stopTerm) : DMax - 1;
    double startTerm = ceil(xstop >= ymod ? xstop : ymod) + 15;
    int nmx = startTerm <= DMax - 1 ? static_cast<int>(startTerm) : DMax - 1;

    double dang = pi / (2 * (nang - 1));
    for (int j = 0; j < nang; ++j) mu[j] = cos(j * dang);

    D[nmx] = C(0, 0);
    for (int n = nmx; n >= 1; --n) {
        complex ry = n / y;
        D[n - 1] = ry - 1 / (D[n] + ry);
    }

    for (int j = 0; j < nang; ++j) {
        pi0[j] = 0;
        pi1[j] = 1;
    }
    for (int j = 0; j < 2 * nang - 1; ++j) {
        S1[j] = C(0, 0);
        S2[j] = C(0, 0);
    }

    double psi0 = cos(x), psi1 = sin(x);
    double chi0 = -sin(x), chi1 = cos(x);
    complex xi1 = C(psi1, -chi1);
    Qsca = 0;

    int n = 1;
    do {
        double en = n;
        double fn = (2 * en + 1) / (en * (en + 1));
        double psi = (2 * en - 1) * psi1 / x - psi0;
        double chi = (2 * en - 1) * chi1 / x - chi0;
        complex xi = C(psi, -chi);
        complex Da = D[n] / m + en / x;
        complex Db = m * D[n] + en / x;
        complex an = (Da * psi - psi1) / (Da * xi - xi1);
        complex bn = (Db * psi - psi1) / (Db * xi - xi1);
        Qsca += (2 * en + 1) * (Abs2(an) + Abs2(bn));

        double p = n % 2 == 1 ? 1.0 : -1.0;  // (-1)^(n-1)
        double t = -p;
        for (int j = 0; j < nang; ++j) {
            int jj = 2 * nang - 2 - j;
            piv[j] = pi1[j];
            tau[j] = en * mu[j] * piv[j] - (en + 1) * pi0[j];
            S1[j] = S1[j] + fn * (an * piv[j] + bn * tau[j]);
            S2[j] = S2[j] + fn * (an * tau[j] + bn * piv[j]);
            if (j == jj) break;
            S1[jj] = S1[jj] + fn * (an * piv[j] * p + bn * tau[j] * t);
            S2[jj] = S2[jj] + fn * (an * tau[j] * t + bn * piv[j] * p);
        }

        psi0 = psi1;
        psi1 = psi;
        chi0 = chi1;
        chi1 = chi;
        xi1 = C(psi1, -chi1);

        n = n + 1;
        en = n;
        for (int j = 0; j < nang; ++j) {
            pi1[j] = ((2 * en - 1) / (en - 1)) * mu[j] * piv[j] - en * pi0[j] / (en - 1);
            pi0[j] = piv[j];
        }
    } while (n - 1 < nstop);

    Qsca = (2 / (x * x)) * Qsca;
    Qext = (4 / (x * x)) * CReal(S1[0]);
}

// ------------------------------------------------------------ dust tables

DustMix Mie::MakeDustMix(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                         const double* DustComp, double GrainSizeInd)
{
    DustMix mix;
    mix.da = (GrainRadMax - GrainRadMin) / GrainRadNum;
    ForEachRadius(GrainRadMin, GrainRadMax, GrainRadNum, mix.da, [&mix, GrainSizeInd](double a) {
        mix.Radius.push_back(a);
        mix.SizeWeight.push_back(pow(a, GrainSizeInd));
        mix.AreaWeight.push_back(pow(a, GrainSizeInd + 2));
    });
    mix.Norm = 0;
    for (double w : mix.SizeWeight) mix.Norm += w * mix.da;
    for (int s = 0; s < SubNum; ++s) mix.Comp[s] = DustComp[s];
    return mix;
}

namespace {

// Empty when the tables can be computed; otherwise what stands in the way.
std::string GrainProblem(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                         int GrainLambdaNum)
{
    std::ostringstream why;
    if (GrainRadNum < 1)
        why << "'GrainRadNum' " << GrainRadNum << " must be at least 1";
    else if (GrainLambdaNum < 1)
        why << "'GrainLambdaNum' " << GrainLambdaNum << " must be at least 1";
    else if (!(GrainRadMin > 0) || !(GrainRadMin < GrainRadMax) || !std::isfinite(GrainRadMax))
        why << "grain radii from " << GrainRadMin << " to " << GrainRadMax
            << " must be positive and ascending";
    if (!why.str().empty()) return why.str();

    const MieSeriesNeed need =
        LongestMieSeries(GrainRadMin, GrainRadMax, GrainRadNum, GrainLambdaNum);
    if (need.terms > DMax - 1)
        why << "grain radius " << need.radius << " needs " << need.terms
            << " Mie series terms, more than " << DMax - 1;
    return why.str();
}

// S11, S12, S33, S34 for e = 0 .. 3: the order of the file.
const double* MatrixRow(const DustRecord& rec, int e)
{
    return e == 0 ? rec.S11 : e == 1 ? rec.S12 : e == 2 ? rec.S33 : rec.S34;
}

double* MatrixRow(DustRecord& rec, int e)
{
    return e == 0 ? rec.S11 : e == 1 ? rec.S12 : e == 2 ? rec.S33 : rec.S34;
}

}  // namespace

MieSeriesNeed LongestMieSeries(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                               int GrainLambdaNum)
{
    const double da = (GrainRadMax - GrainRadMin) / GrainRadNum;
    // The first centre stands even when it is not below GrainRadMax (an
    // infinite one), so that such a grid needs an endless series.
    MieSeriesNeed need{GrainRadMin + 0.5 * da, 0};
    ForEachRadius(GrainRadMin, GrainRadMax, GrainRadNum, da,
                  [&need](double a) { need.radius = a; });
    // The first bin centre of the tables, as ComputeDustModel places it.
    const double lambda = DustLambdaMin + (DustLambdaMax - DustLambdaMin) / GrainLambdaNum / 2;
    need.terms = MieSeriesTerms(SizeParam * need.radius / lambda);
    return need;
}

std::string DustModelStem(const std::string& fileName)
{
    const std::string suffix = ".dst";
    if (fileName.size() < suffix.size()
        || fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return fileName;
    return fileName.substr(0, fileName.size() - suffix.size());
}

void Mie::ComputeRecord(const DustMix& mix, double lambda, DustRecord& rec)
{
    complex S1[AngleNum], S2[AngleNum];
    complex m[SubNum];
    for (int s = 0; s < SubNum; ++s) m[s] = GetRef(s, lambda);

    rec.Cext = 0;
    for (int j = 0; j < AngleNum; ++j) rec.S11[j] = rec.S12[j] = rec.S33[j] = rec.S34[j] = 0;
    double sca = 0;
    double da = mix.da;
    for (size_t i = 0; i < mix.Radius.size(); ++i) {
        double x = SizeParam * mix.Radius[i] / lambda;
        for (int s = 0; s < SubNum; ++s) {
            double Qext, Qsca;
            MieCalc(x, m[s], NANG, S1, S2, Qext, Qsca);
            rec.Cext += mix.AreaWeight[i] * (mix.Comp[s] * pi) * Qext * da;
            sca += mix.AreaWeight[i] * (mix.Comp[s] * pi) * Qsca * da;
            double w = mix.SizeWeight[i] * mix.Comp[s];
            for (int j = 0; j < AngleNum; ++j) {
                double a1 = Abs2(S1[j]), a2 = Abs2(S2[j]);
                rec.S11[j] += w * ((a1 + a2) / 2) * da;
                rec.S12[j] += w * ((a2 - a1) / 2) * da;
                rec.S33[j] += w * CReal(S1[j] * CConj(S2[j])) * da;
                rec.S34[j] += w * CImag(S2[j] * CConj(S1[j])) * da;
            }
        }
    }
    sca = sca / mix.Norm;
    rec.Cext = rec.Cext / mix.Norm;
    for (int j = 0; j < AngleNum; ++j) {
        rec.S11[j] = rec.S11[j] / mix.Norm;
        rec.S12[j] = rec.S12[j] / mix.Norm;
        rec.S33[j] = rec.S33[j] / mix.Norm;
        rec.S34[j] = rec.S34[j] / mix.Norm;
    }
    rec.Albedo = sca / rec.Cext;
    rec.Cext = 1e-08 * rec.Cext;
}

void Mie::BuildThetaTable(DustRecord& rec)
{
    const double dtheta = Degree;
    double sinj[AngleNum];
    for (int j = 0; j < AngleNum; ++j) sinj[j] = sin(j * dtheta);

    double total = 0;
    for (int j = 0; j < AngleNum; ++j) total += sinj[j] * 2 * rec.S11[j] * dtheta;
    // The running sum is the same for every level: keep it instead of
    // re-adding it 1800 times.
    double cum[AngleNum];
    double sum = 0;
    for (int j = 0; j < AngleNum; ++j) {
        sum += sinj[j] * (2 / total) * rec.S11[j] * dtheta;
        cum[j] = sum;
    }

    // Counted, not tested against 1: in exact arithmetic the last level would
    // be 1 itself and the table one entry short.
    const double level = 1.0 / ThetaAcc;
    double p = level;
    for (int i = 0; i < ThetaAcc; ++i) {
        double best = 1;
        int j = 0;
        for (; j < AngleNum; ++j) {
            double d = fabs(p - cum[j]);
            if (!(d < best)) break;
            best = d;
        }
        // j = 0 only when S11 carries no weight at all (cum is NaN):
        // answer 0 degrees rather than -1.
        rec.ThetaTable[i] = (j > 0 ? j - 1 : 0) * dtheta;
        p = p + level;
    }
}

int Mie::WorkersFor(int threads, int bins)
{
    const int asked =
        threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min(asked, bins));
}

void Mie::ComputeDustModel(double GrainRadMin, double GrainRadMax, int GrainRadNum,
                           int GrainLambdaNum, const double* DustComp, double GrainSizeInd)
{
    LambdaMin = DustLambdaMin;
    LambdaMax = DustLambdaMax;
    LambdaNum = GrainLambdaNum;
    LambdaStep = (LambdaMax - LambdaMin) / LambdaNum;
    Data = std::shared_ptr<DustRecord[]>(new DustRecord[LambdaNum]());

    DustMix mix = MakeDustMix(GrainRadMin, GrainRadMax, GrainRadNum, DustComp, GrainSizeInd);
    // Bin centres accumulated like the radii; each bin is then independent.
    std::vector<double> lambda;
    for (double l = LambdaMin + LambdaStep / 2;
         l < LambdaMax && static_cast<int>(lambda.size()) < LambdaNum; l += LambdaStep)
        lambda.push_back(l);
    // The bins are independent: workers take them one at a time, and every
    // record comes out exactly as a serial loop would make it.
    std::atomic<int> next{0}, done{0};
    const int bins = LambdaNum;
    ProgressBar bar("dust tables", bins);
    // A stop leaves the remaining bins undone; InitMie then writes nothing.
    auto work = [&] {
        for (int k; !StopSignal.load() && (k = next++) < bins;) {
            if (k < static_cast<int>(lambda.size())) ComputeRecord(mix, lambda[k], Data[k]);
            BuildThetaTable(Data[k]);
            bar.Update(++done);
        }
    };
    const int threads = WorkersFor(Threads, bins);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
}

void Mie::WriteDustModel(std::ostream& out, const char* name, const char* created,
                         double GrainRadMin, double GrainRadMax, double GrainSizeInd,
                         const double* DustComp, int GrainRadNum) const
{
    out << "Dust model " << DustModelStem(name) << "\n";
    out << "Velmor version 1.0"
        << "\n";
    out << "Created " << created << "\n\n";
    out << "LambdaMin " << LambdaMin << "\n";
    out << "LambdaMax " << LambdaMax << "\n";
    out << "GrainRadMin " << GrainRadMin << "\n";
    out << "GrainRadMax " << GrainRadMax << "\n";
    out << "GrainSizeIndex " << GrainSizeInd << "\n";
    out << "Para-Graphite " << 100 * DustComp[0] << "\n";
    out << "Ortho-Graphit " << 100 * DustComp[1] << "\n";
    out << "Silicate " << 100 * DustComp[2] << "\n";
    out << "GrainRadNum " << GrainRadNum << "\n";
    out << "GrainLambdaNum " << LambdaNum << "\n\n";

    out << "***** ";
    for (int k = 0; k < LambdaNum; ++k) out << LambdaMin + k * LambdaStep << " ";
    out << "\n";
    out << "sigma_ext ";
    for (int k = 0; k < LambdaNum; ++k) out << Data[k].Cext << " ";
    out << "\n";
    out << "sigma_sca ";
    for (int k = 0; k < LambdaNum; ++k) out << Data[k].Cext * Data[k].Albedo << " ";
    out << "\n";
    out << "sigma_abs ";
    for (int k = 0; k < LambdaNum; ++k) out << (1 - Data[k].Albedo) * Data[k].Cext << " ";
    out << "\n";
    out << "albedo ";
    for (int k = 0; k < LambdaNum; ++k) out << Data[k].Albedo << " ";
    out << "\n\n";

    // The wavelength row is ended by the line break that opens the first S11 row.
    out << "***** ***** ";
    for (int k = 0; k < LambdaNum; ++k) out << LambdaMin + k * LambdaStep << " ";
    const char* keys[4] = {"S11 ", "S12 ", "S33 ", "S34 "};
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j < AngleNum; ++j) {
            out << "\n" << keys[e] << j << "  ";
            for (int k = 0; k < LambdaNum; ++k) {
                const DustRecord& rec = Data[k];
                out << MatrixRow(rec, e)[j] << " ";
            }
        }
    out << "\n";
}

namespace {

// Token reader of the dust model file that knows what it expects next and
// reports the first departure as one line.
class DustFileReader {
public:
    DustFileReader(std::istream& in, const char* name, std::ostream& msg)
        : In(in), Name(name), Msg(msg)
    {
    }

    bool Key(const std::string& key)
    {
        if (!Next()) return Fail("expected '" + key + "'");
        if (Tok != key) return Fail("expected '" + key + "'");
        return true;
    }
    // Labels that other builds write differently (version, date).
    bool Skip(int count, const char* what)
    {
        for (int i = 0; i < count; ++i)
            if (!Next()) return Fail(std::string("expected ") + what);
        return true;
    }
    // Any text strtod takes whole (12.5, 1e-08, -3.5, nan) is a number;
    // the value is then what atof gives.
    bool Real(const std::string& what, double& v)
    {
        if (!Next() || !IsNumber(Tok, v)) return Fail("expected a number " + what);
        return true;
    }
    // atoi of a number token, so 1000.7 reads as 1000; beyond int range it
    // would be undefined, so it is refused instead.
    bool Int(const std::string& key, int& v)
    {
        double ignored;
        if (!Next() || !IsNumber(Tok, ignored)) return Fail("expected a number for '" + key + "'");
        errno = 0;
        long l = strtol(Tok.c_str(), nullptr, 10);
        if (errno == ERANGE || l > INT_MAX || l < INT_MIN)
            return Error("'" + key + "' " + Shown(Tok) + " is out of range");
        v = static_cast<int>(l);
        return true;
    }
    bool AtEnd()
    {
        if (Next()) return Fail("expected the end of the file");
        return true;
    }
    bool Error(const std::string& text)
    {
        Msg << "Error - dust model file '" << Printable(Name) << "': " << text << "!\n";
        return false;
    }

private:
    bool Next()
    {
        Tok.clear();
        return static_cast<bool>(In >> Tok);
    }
    bool Fail(const std::string& expected)
    {
        return Error(expected + " but found "
                     + (Tok.empty() ? std::string("the end of the file") : "'" + Shown(Tok) + "'"));
    }
    static bool IsNumber(const std::string& t, double& v)
    {
        const char* s = t.c_str();
        char* end = nullptr;
        v = strtod(s, &end);
        return end != s && *end == '\0';
    }
    // A damaged file may hold one huge token; the message shows its start,
    // and a binary one bytes that a terminal must not see raw.
    static std::string Shown(const std::string& t)
    {
        return Printable(t.size() <= 40 ? t : t.substr(0, 40) + "...");
    }

    std::istream& In;
    const char* Name;
    std::ostream& Msg;
    std::string Tok;
};

}  // namespace

namespace {

// The most a value can have moved when written with 6 significant digits:
// half a unit of its sixth digit. Taken from the value as written, whose
// decade is never below that of the value before rounding.
double FileRounding(double v)
{
    const double a = fabs(v);
    if (!(a > 0) || !std::isfinite(a)) return 0;
    double decade = floor(log10(a));
    // log10 may land a hair off a power of ten.
    if (pow(10.0, decade) > a) decade -= 1;
    if (pow(10.0, decade + 1) <= a) decade += 1;
    return 0.5 * pow(10.0, decade - 5);
}

}  // namespace

std::string Mie::MatrixProblem(const DustRecord* data, int num, double lambdaMin, double step)
{
    // A table passes when some matrix within the file's rounding of it
    // keeps s12^2 + s33^2 + s34^2 <= 1: the elements moved towards zero and
    // S11 away from it by what the digits allow. A fixed allowance either
    // refuses files this program wrote (small grains come within 1e-6 of
    // full polarisation, and 6 digits lift the sum by up to 2e-5) or lets
    // damage through elsewhere.
    for (int k = 0; k < num; ++k) {
        const DustRecord& rec = data[k];
        for (int j = 0; j < AngleNum; ++j) {
            if (!(rec.S11[j] > 0)) continue;
            double least = 0;
            for (const double* e : {rec.S12, rec.S33, rec.S34}) {
                const double x = std::max(fabs(e[j]) - FileRounding(e[j]), 0.0);
                least += x * x;
            }
            const double s11 = rec.S11[j] + FileRounding(rec.S11[j]);
            least = least / (s11 * s11);
            // The last term: the rounding of this test's own arithmetic.
            if (!(least <= 1 + 1e-12)) {
                const double s12 = rec.S12[j] / rec.S11[j], s33 = rec.S33[j] / rec.S11[j],
                             s34 = rec.S34[j] / rec.S11[j];
                const double sum = s12 * s12 + s33 * s33 + s34 * s34;
                std::ostringstream why;
                why << "the scattering matrix of wavelength bin " << k + 1 << " ("
                    << lambdaMin + k * step << "-" << lambdaMin + (k + 1) * step << " A) at " << j
                    << " degrees would polarise beyond full (s12^2 + s33^2 + s34^2 = " << sum
                    << " > 1): a damaged or non-physical table";
                return why.str();
            }
        }
    }
    return "";
}

bool Mie::ReadDustModel(std::istream& in, const char* name, std::ostream& msg, double& GrainRadMin,
                        double& GrainRadMax, int& GrainRadNum, int& GrainLambdaNum,
                        double* DustComp, double& GrainSizeInd)
{
    DustFileReader r(in, name, msg);
    int lambdaMin = 0, lambdaMax = 0, radNum = 0, lambdaNum = 0;
    double radMin = 0, radMax = 0, sizeInd = 0, comp[SubNum] = {0, 0, 0};
    bool ok = r.Key("Dust") && r.Key("model") && r.Skip(1, "the model name")
              && r.Skip(3, "the version line") && r.Key("Created") && r.Skip(5, "the date")
              && r.Key("LambdaMin") && r.Int("LambdaMin", lambdaMin) && r.Key("LambdaMax")
              && r.Int("LambdaMax", lambdaMax) && r.Key("GrainRadMin")
              && r.Real("for 'GrainRadMin'", radMin) && r.Key("GrainRadMax")
              && r.Real("for 'GrainRadMax'", radMax) && r.Key("GrainSizeIndex")
              && r.Real("for 'GrainSizeIndex'", sizeInd) && r.Key("Para-Graphite")
              && r.Real("for 'Para-Graphite'", comp[0]) && r.Key("Ortho-Graphit")
              && r.Real("for 'Ortho-Graphit'", comp[1]) && r.Key("Silicate")
              && r.Real("for 'Silicate'", comp[2]) && r.Key("GrainRadNum")
              && r.Int("GrainRadNum", radNum) && r.Key("GrainLambdaNum")
              && r.Int("GrainLambdaNum", lambdaNum);
    if (!ok) return false;
    if (radNum < 1)
        return r.Error("'GrainRadNum' must be at least 1 but is " + std::to_string(radNum));
    if (lambdaNum < 1)
        return r.Error("'GrainLambdaNum' must be at least 1 but is " + std::to_string(lambdaNum));

    // Values are collected as they come and the records allocated only at the
    // end, so a count the file cannot back up never becomes a huge block.
    const int W = lambdaNum;
    std::vector<double> cext, albedo, matrix;
    auto values = [&](const std::string& what, std::vector<double>* keep) {
        for (int k = 0; k < W; ++k) {
            double v;
            if (!r.Real(what, v)) return false;
            if (keep) keep->push_back(v);
        }
        return true;
    };
    ok = r.Key("*****") && values("in the wavelength row", nullptr) && r.Key("sigma_ext")
         && values("for 'sigma_ext'", &cext) && r.Key("sigma_sca")
         && values("for 'sigma_sca'", nullptr) && r.Key("sigma_abs")
         && values("for 'sigma_abs'", nullptr) && r.Key("albedo") && values("for 'albedo'", &albedo)
         && r.Key("*****") && r.Key("*****") && values("in the wavelength row", nullptr);
    const char* keys[4] = {"S11", "S12", "S33", "S34"};
    for (int e = 0; ok && e < 4; ++e)
        for (int j = 0; ok && j < AngleNum; ++j) {
            std::string label = std::to_string(j);
            ok = r.Key(keys[e]) && r.Key(label)
                 && values(std::string("in row '") + keys[e] + " " + label + "'", &matrix);
        }
    if (!ok || !r.AtEnd()) return false;

    std::shared_ptr<DustRecord[]> data(new DustRecord[W]());
    for (int k = 0; k < W; ++k) {
        DustRecord& rec = data[k];
        rec.Cext = cext[k];
        rec.Albedo = albedo[k];
        for (int e = 0; e < 4; ++e)
            for (int j = 0; j < AngleNum; ++j)
                MatrixRow(rec, e)[j] = matrix[(static_cast<size_t>(e) * AngleNum + j) * W + k];
        BuildThetaTable(rec);
    }

    const std::string problem =
        MatrixProblem(data.get(), W, lambdaMin, static_cast<double>(lambdaMax - lambdaMin) / W);
    if (!problem.empty()) return r.Error(problem);

    Data = data;
    LambdaMin = lambdaMin;
    LambdaMax = lambdaMax;
    LambdaNum = W;
    LambdaStep = (LambdaMax - LambdaMin) / LambdaNum;
    GrainRadMin = radMin;
    GrainRadMax = radMax;
    GrainSizeInd = sizeInd;
    for (int s = 0; s < SubNum; ++s) DustComp[s] = comp[s] / 100;
    GrainRadNum = radNum;
    GrainLambdaNum = LambdaNum;
    return true;
}

namespace {

// Numbers per bin in TableValues: Cext, Albedo and the four matrix rows.
constexpr size_t TableBinValues = 2 + 4 * static_cast<size_t>(AngleNum);

}  // namespace

std::vector<double> Mie::TableValues() const
{
    std::vector<double> v;
    if (!Data || LambdaNum < 1) return v;
    v.reserve(4 + TableBinValues * LambdaNum);
    v.push_back(LambdaNum);
    v.push_back(LambdaMin);
    v.push_back(LambdaMax);
    v.push_back(LambdaStep);
    for (int k = 0; k < LambdaNum; ++k) {
        const DustRecord& rec = Data[k];
        v.push_back(rec.Cext);
        v.push_back(rec.Albedo);
        for (int e = 0; e < 4; ++e)
            v.insert(v.end(), MatrixRow(rec, e), MatrixRow(rec, e) + AngleNum);
    }
    return v;
}

Mie Mie::FromTableValues(const std::vector<double>& v)
{
    Mie m;
    if (v.size() < 4 || !(v[0] >= 1 && v[0] <= INT_MAX) || v[0] != floor(v[0])) return m;
    const int num = static_cast<int>(v[0]);
    if ((v.size() - 4) / TableBinValues != static_cast<size_t>(num)
        || (v.size() - 4) % TableBinValues != 0)
        return m;
    m.LambdaNum = num;
    m.LambdaMin = v[1];
    m.LambdaMax = v[2];
    m.LambdaStep = v[3];
    m.Data = std::shared_ptr<DustRecord[]>(new DustRecord[num]());
    const double* at = v.data() + 4;
    for (int k = 0; k < num; ++k) {
        DustRecord& rec = m.Data[k];
        rec.Cext = *at++;
        rec.Albedo = *at++;
        for (int e = 0; e < 4; ++e, at += AngleNum) std::copy(at, at + AngleNum, MatrixRow(rec, e));
        BuildThetaTable(rec);
    }
    return m;
}

bool Mie::AdoptTables(const Mie& other)
{
    if (!Data || !other.Data || other.LambdaNum != LambdaNum || other.LambdaMin != LambdaMin
        || other.LambdaMax != LambdaMax || other.LambdaStep != LambdaStep)
        return false;
    if (other.Data != Data) std::copy(&other.Data[0], &other.Data[0] + LambdaNum, &Data[0]);
    return true;
}

Mie Mie::AsStored(double& GrainRadMin, double& GrainRadMax, int& GrainRadNum, double* DustComp,
                  double& GrainSizeInd) const
{
    Mie stored;
    if (!Data || LambdaNum < 1) return stored;
    // Through the writer and reader themselves, so that no second copy of
    // the file's number format can drift from them.
    std::stringstream file;
    WriteDustModel(file, "stored.dst", "Thu Jan  1 00:00:00 1970\n", GrainRadMin, GrainRadMax,
                   GrainSizeInd, DustComp, GrainRadNum);
    std::ostringstream ignored;
    int lambdaNum = 0;
    if (!stored.ReadDustModel(file, "stored.dst", ignored, GrainRadMin, GrainRadMax, GrainRadNum,
                              lambdaNum, DustComp, GrainSizeInd))
        return Mie();
    return stored;
}

namespace {

// What a path that is no regular file is, for the message.
const char* FileKind(mode_t mode)
{
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "of an unknown kind";
}

enum class Opened { Missing, Read, Refused };

// The whole of a dust model file. Opened without blocking and checked
// before a byte is read: a FIFO in its place would hang the run, a
// directory reads as an empty file.
Opened ReadDustFile(const char* fileName, std::string& text, std::string& problem)
{
    const int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Opened::Missing;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        problem = known ? std::string("it is ") + FileKind(st.st_mode) + ", not a regular file"
                        : std::string("cannot read it: ") + strerror(errno);
        close(fd);
        return Opened::Refused;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("cannot read it: ") + strerror(errno);
            close(fd);
            return Opened::Refused;
        }
        break;
    }
    close(fd);
    return Opened::Read;
}

}  // namespace

bool Mie::InitMie(double& GrainRadMin, double& GrainRadMax, int& GrainRadNum, int& GrainLambdaNum,
                  double* DustComp, double& GrainSizeInd, const char* fileName,
                  const char* modelName)
{
    std::string text, problem;
    const Opened opened = ReadDustFile(fileName, text, problem);
    if (opened == Opened::Refused) {
        std::cout << "Error - dust model file '" << Printable(fileName) << "': " << problem
                  << "!\n";
        return false;
    }
    if (opened == Opened::Read) {
        std::cout << "Dust model '" << fileName << "' found...\n";
        std::istringstream in(text);
        if (!ReadDustModel(in, fileName, std::cout, GrainRadMin, GrainRadMax, GrainRadNum,
                           GrainLambdaNum, DustComp, GrainSizeInd))
            return false;
        std::cout << "...and read in\n";
        return true;
    }

    std::cout << "Dust model '" << DustModelStem(fileName) << "' does not yet exist\n";
    problem = GrainProblem(GrainRadMin, GrainRadMax, GrainRadNum, GrainLambdaNum);
    if (!problem.empty()) {
        std::cout << "Error - dust model '" << DustModelStem(fileName)
                  << "' cannot be computed: " << problem << "!\n";
        return false;
    }
    // Flushed: a long computation is watched in a redirected output too.
    std::cout << "Computation of dust properties...\n" << std::flush;
    ComputeDustModel(GrainRadMin, GrainRadMax, GrainRadNum, GrainLambdaNum, DustComp, GrainSizeInd);
    // Stopped part way: the tables are incomplete, and no file is written
    // from them; the caller says why the run ends.
    if (StopSignal.load()) return false;
    problem = MatrixProblem();
    if (!problem.empty()) {
        std::cout << "Error - dust model '" << DustModelStem(fileName)
                  << "' cannot be computed: " << problem << "!\n";
        return false;
    }
    const SaveOutcome saved = SaveFile(fileName, [&](std::ostream& out) {
        time_t now = time(nullptr);
        const char* created = ctime(&now);
        WriteDustModel(out, modelName ? modelName : fileName,
                       created ? created : "(unknown time)\n", GrainRadMin, GrainRadMax,
                       GrainSizeInd, DustComp, GrainRadNum);
    });
    if (saved)
        std::cout << "...finished and saved\n";
    else
        std::cout << "Error - unable to write dust model file '" << fileName
                  << "': " << saved.Reason() << "!\n";
    return true;
}

// ------------------------------------------------------------ lookups
// Every index is clamped while still a double: a NaN or huge argument must
// not reach the int conversion.

int Mie::Bin(double lambda) const
{
    double k = floor((lambda - LambdaMin) / LambdaStep);
    if (!(k >= 0)) return 0;
    if (k >= LambdaNum) return LambdaNum - 1;
    return static_cast<int>(k);
}

int Mie::AngleIndex(double theta)
{
    double j = floor(theta / Degree + 0.5);
    if (!(j >= 0)) return 0;
    if (j > AngleNum - 1) return AngleNum - 1;
    return static_cast<int>(j);
}

double Mie::GetTheta(double lambda, double r) const
{
    double i = floor(ThetaAcc * r);
    int index = !(i >= 0) ? 0 : i > ThetaAcc - 1 ? ThetaAcc - 1 : static_cast<int>(i);
    return Data[Bin(lambda)].ThetaTable[index];
}

void Mie::GetMueller(double lambda, double theta, double& s11, double& s12, double& s33,
                     double& s34) const
{
    s11 = GetS11(lambda, theta);
    s12 = GetS12(lambda, theta) / s11;
    s33 = GetS33(lambda, theta) / s11;
    s34 = GetS34(lambda, theta) / s11;
    s11 = s11 / s11;
}
