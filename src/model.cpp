/*
 * Reads the parameters of a run from a key-word text, refuses values the run cannot work with and
 * precomputes what follows from them. Defaults are set at construction, so a key that is absent
 * keeps its default. Initialize goes through ReadParameters, which runs ReadInput, CheckLimits and
 * Derive in that order, and sets up the dust data last, when a dusty cloud was read. A failure
 * prints its reason and travels up as false, leaving the members as far as they were read.
 */
#include "model.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "mie.h"
#include "numconst.h"
#include "specmath.h"

namespace {

const char* const Aborted = "Program aborted...\n\n\n";

// atoi without its undefined behaviour on out-of-range words: the leading
// number, clamped into the int range (such values are refused later anyway).
int ToInt(const std::string& word)
{
    // strtoll stops at its own limits on overflow and gives 0 when no digits lead the word. So
    // "99999999999" ends as INT_MAX, and an empty word or "abc" as 0.
    long long v = strtoll(word.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t ToLong(const std::string& word) { return strtoll(word.c_str(), nullptr, 10); }

// atof gives 0 for a word without a number, but accepts "nan" and "inf", which the limit checks
// have to cope with.
double ToDouble(const std::string& word) { return atof(word.c_str()); }

// A fixed-size name field: copy only when it fits.
bool StoreName(char* dest, size_t capacity, const std::string& value)
{
    // The capacity counts the closing NUL: a field of 75 takes 74 characters. When the value does
    // not fit, dest stays as it was.
    if (value.size() + 1 > capacity) return false;
    memcpy(dest, value.c_str(), value.size() + 1);
    return true;
}

// Error lines end the run: the line, then the closing words.
bool Refuse(const std::string& line)
{
    // The constant false lets a caller print and fail in one step with "return Refuse(...)".
    std::cout << "Error - " << line << "!\n" << Aborted;
    return false;
}

// The diameter of an origin-centred sphere that holds the cloud.
double CloudSize(const scatterer& c)
{
    // The cross-section is bounded by a rectangle that reaches ParA + ParC from the axis and ParB
    // above the mid-plane; its corner is the farthest point. With ParA 3, ParC 1 and ParB 3 the
    // corner lies at 5, so the diameter is 10.
    if (c.Type == 0 || c.Type == 1)
        return 2 * sqrt(c.ParB * c.ParB + (c.ParA + c.ParC) * (c.ParA + c.ParC));
    if (c.Type == 2) return 2 * c.ParC;
    // A sphere may sit off the origin, so the distance of its centre is added to its radius: a
    // radius of 1 at distance 4 gives 10.
    return 2 * (sqrt(SProd(c.Centre, c.Centre)) + c.ParB);
}

std::string Num(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

// The antiderivative of lambda / ((lambda - centre)^2 + halfWidth^2), a Lorentzian weighted with
// the wavelength. The logarithm accounts for the (lambda - centre) part of the numerator and the
// arctangent for the constant centre. halfWidth is a divisor; CheckLimits demands a positive one
// for a line whose share is above 0.
double LineProfilePrimitive(double lambda, double centre, double halfWidth)
{
    return 0.5 * log(pow(lambda - centre, 2) + pow(halfWidth, 2))
           + (centre / halfWidth) * atang(lambda - centre, halfWidth);
}

// The tag selects construction without the banner and without touching the number format of
// std::cout.
Model::Model(Quiet) { SetDefaults(); }

Model::Model()
{
    SetDefaults();
    // These settings stay on std::cout after the constructor. Numbers formatted through Num are
    // not affected, since it uses snprintf.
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

// Values here are in stored units, not those of the input text: angles in radians and the dust
// composition as fractions that add up to 1. A new parameter needs its default here, or it is
// undefined when its key is absent.
void Model::SetDefaults()
{
    CTR = contregion{0, 0, 0, 2.0, 0};
    BLR = lineregion{0.007, 0.005, 0.005, 6563.0, 150.0, 0, 0, 0, 0};
    NLR = lineregion{10.0, 100.0, 25 * pi / 180, 6563.0, 25.0, 0, 0, 0, 0};
    for (scatterer& c : Cloud) c = scatterer{0, false, {0, 0, 0}, 0, 0, 0, 0, 0, 0};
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
    DustComp[0] = 0.125;
    DustComp[1] = 0.25;
    DustComp[2] = 0.625;
    Gap = 1e-9;
    strcpy(OutputFile, "empty-space1");
    strcpy(DustModel, "default.dst");
    PlaneSym = false;
    DustFlag = false;
}

// The caller's buffer must have room for 75 bytes, the most that ReadInput stores in this field.
void Model::GetOutputFile(char* buffer) const { strcpy(buffer, OutputFile); }
// Here the buffer needs 80 bytes, as the stored name includes ".dst".
void Model::GetDustFile(char* buffer) const { strcpy(buffer, DustModel); }
void Model::GetComp(double* comp) const
{
    for (int i = 0; i < SubNum; ++i) comp[i] = DustComp[i];
}

bool Model::Initialize(Mie& mie)
{
    // The name is relative, so the file is looked up in the working directory.
    std::ifstream in("input.par");
    if (!in) {
        std::cout << "Error - unable to open file 'input.par'!\n" << Aborted;
        return false;
    }
    return Initialize(mie, in);
}

bool Model::Initialize(Mie& mie, std::istream& in)
{
    if (!ReadParameters(in)) return false;
    std::cout << "Input parameters properly read in\n"
              << "Output file name set to '" << OutputFile << "'\n";
    // The dust flag is tested first, so InitMie is not called for a model without dusty clouds.
    // CheckLimits tests the grain values under the same flag.
    if (DustFlag
        && !mie.InitMie(GrainRadMin, GrainRadMax, GrainRadNum, GrainLambdaNum, DustComp,
                        GrainSizeInd, DustModel)) {
        std::cout << Aborted;
        return false;
    }
    return true;
}

bool Model::ReadParameters(std::istream& in)
{
    // Derive runs only on accepted values; after a refusal the derived members still belong to the
    // earlier state.
    if (!ReadInput(in) || !CheckLimits()) return false;
    Derive();
    return true;
}

// Stores the values unchecked; CheckLimits sees them only when it next runs with dust present.
// comp must hold SubNum fractions, not the percentages of the input text.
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

// Reads key words and their values in free format: line breaks carry no meaning, so a value left
// out takes the next word in its place. A repeated key overwrites the earlier value, whereas cloud
// keys append. ScattNum is not reset here, so a second call adds to the clouds already present.
bool Model::ReadInput(std::istream& in)
{
    std::string token;
    // Every word is taken whole, whatever its length; a value missing at the
    // end of the file reads as an empty word, i.e. 0. A word is a C string:
    // it ends at a NUL byte, so the names stored never hide a tail that the
    // file system would drop (and always keep their ".dst").
    auto cString = [](std::string& w) { w.resize(strlen(w.c_str())); };
    auto word = [&in, &cString]() {
        std::string w;
        in >> w;
        cString(w);
        return w;
    };
    auto real = [&]() { return ToDouble(word()); };

    for (;;) {
        // On a stream that has already failed, >> leaves the string untouched. Without the clear
        // the previous key would be handled again.
        token.clear();
        in >> token;
        // The last word of the file, with nothing after it, counts as "end".
        if (in.eof() || token.empty()) token = "end";
        cString(token);
        // A comment is recognised only where a key is expected, so it may follow the last value on
        // a line. If cString emptied the token, token[0] is still valid and reads as NUL.
        if (token[0] == '#') {
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        if (token == "end") return true;

        if (token == "PhotonNum") {
            NumPhotons = ToLong(word());
        } else if (token == "LambdaMin") {
            LamMin = real();
        } else if (token == "LambdaMax") {
            LamMax = real();
        } else if (token == "ContSource") {
            // Separate statements fix the order in which the words are taken; as arguments of one
            // function call they could be evaluated in any order.
            CTR.Radius = real();
            CTR.HalfHeight = real();
            CTR.HalfWidth = real();
            CTR.SpectIndex = real();
            CTR.Velocity = real();
        } else if (token == "BLSource" || token == "NLSource") {
            lineregion& l = token == "BLSource" ? BLR : NLR;
            l.Geom1 = real();
            l.Geom2 = real();
            l.Geom3 = real();
            // Only the third geometry value of 'NLSource' is an angle in degrees; that of
            // 'BLSource' is stored as read.
            if (&l == &NLR) l.Geom3 = l.Geom3 * Degree;
            l.LineCentre = real();
            // The input gives the full width and a share in percent: 50 and 10 are stored as 25
            // and 0.1.
            l.LineHalfWidth = real() * 0.5;
            l.Share = real() * 0.01;
            l.Velocity = real();
        } else if (token == "Torus" || token == "Cylinder" || token == "Double-cone"
                   || token == "Sphere") {
            // Must come before the reference is taken, since ScattNum is the index of the next
            // free entry.
            if (ScattNum >= ScattMax)
                return Refuse("'" + token + "' would be cloud " + std::to_string(ScattNum + 1)
                              + ", but at most " + std::to_string(ScattMax) + " clouds are allowed");
            scatterer& c = Cloud[ScattNum];
            // Clears the fields that the shape does not read, such as ParA, ParC and Angle of a
            // sphere.
            c = scatterer{0, false, {0, 0, 0}, 0, 0, 0, 0, 0, 0};
            if (token == "Torus" || token == "Cylinder") {
                // The codes 0 to 3 stand for torus, cylinder, double cone and sphere. CloudSize
                // branches on them and CheckLimits uses them as an index into its list of names,
                // so these places must change together.
                c.Type = token == "Torus" ? 0 : 1;
                c.ParA = real();
                c.ParB = real();
                c.ParC = real();
            } else if (token == "Double-cone") {
                c.Type = 2;
                c.ParB = real();
                c.ParC = real();
                c.Angle = real() * Degree;
            } else {
                c.Type = 3;
                c.Centre[0] = real();
                c.Centre[1] = real();
                c.Centre[2] = real();
                c.ParB = real();
            }
            // Any other word, an empty one included, leaves the cloud without dust.
            c.Dust = word() == "dust";
            c.Density = real();
            c.Velocity = real();
            if (c.Dust) DustFlag = true;
            ++ScattNum;
        } else if (token == "GrainRadMin") {
            GrainRadMin = real();
        } else if (token == "GrainRadMax") {
            GrainRadMax = real();
        } else if (token == "GrainSizeInd") {
            GrainSizeInd = real();
        } else if (token == "GrainRadNum") {
            GrainRadNum = ToInt(word());
        } else if (token == "GrainLambdaNum") {
            GrainLambdaNum = ToInt(word());
        } else if (token == "DustComp") {
            // Percentages become fractions: 12.5 is stored as 0.125.
            for (double& c : DustComp) c = real() / 100;
        } else if (token == "Gap") {
            Gap = real();
        } else if (token == "PhiViewAng") {
            PhiViewAng = ToInt(word());
        } else if (token == "ThetaViewAng") {
            ThetaViewAng = ToInt(word());
        } else if (token == "PlaneSym") {
            PlaneSym = word() == "yes";
        } else if (token == "SpectRes") {
            SpectRes = ToInt(word());
        } else if (token == "OutputFile") {
            // The name is built from two words, a stem and a number: "run 7" gives "run7", and a
            // missing number gives "run0".
            std::string name = word();
            name += std::to_string(ToInt(word()));
            // The result files append "I.vel" and must fit 80 characters.
            if (!StoreName(OutputFile, 75, name))
                return Refuse("'OutputFile' name '" + name + "' is longer than 74 characters");
        } else if (token == "DustModel") {
            std::string name = word();
            // The dust model file's first line holds the name as one word;
            // without it the file could not be read back.
            if (name.empty()) return Refuse("'DustModel' has no name");
            // Of the 80 bytes, ".dst" takes four and the NUL one, which leaves 75 for the name.
            if (!StoreName(DustModel, 80, name + ".dst"))
                return Refuse("'DustModel' name '" + name + "' is longer than 75 characters");
        } else {
            std::cout << "Error - '" << token << "' is not a key word!\n" << Aborted;
            return false;
        }
    }
}

// Stops at the first value out of range, so one message is printed per run. Most comparisons have
// the form !(a > b) rather than a <= b, because NaN fails every comparison and is refused that
// way.
bool Model::CheckLimits() const
{
    auto outside = [](const char* key, long v, long lo, long hi) {
        return Refuse(std::string("'") + key + "' " + std::to_string(v) + " is outside "
                      + std::to_string(lo) + " to " + std::to_string(hi));
    };
    if (PhiViewAng < 1 || PhiViewAng > ScreenNumPhiMax)
        return outside("PhiViewAng", PhiViewAng, 1, ScreenNumPhiMax);
    if (ThetaViewAng < 1 || ThetaViewAng > ScreenNumThetaMax)
        return outside("ThetaViewAng", ThetaViewAng, 1, ScreenNumThetaMax);
    if (SpectRes < 0 || SpectRes > ResMax) return outside("SpectRes", SpectRes, 0, ResMax);

    if (!(LamMax > LamMin))
        return Refuse("'LambdaMax' " + Num(LamMax) + " is not above 'LambdaMin' " + Num(LamMin));
    if (CTR.SpectIndex <= 0 && !(LamMin > 0))
        return Refuse("'LambdaMin' " + Num(LamMin)
                      + " must be above 0 when the 'ContSource' spectral index is 0 or less");

    // Speeds of light or more make the Doppler factor undefined.
    auto tooFast = [](double v) { return !(fabs(v) < vc); };
    auto fastError = [](const std::string& key, double v) {
        return Refuse("'" + key + "' velocity " + Num(v)
                      + " km/s is not below the speed of light (299792 km/s)");
    };
    if (tooFast(CTR.Velocity)) return fastError("ContSource", CTR.Velocity);
    if (tooFast(BLR.Velocity)) return fastError("BLSource", BLR.Velocity);
    if (tooFast(NLR.Velocity)) return fastError("NLSource", NLR.Velocity);
    static const char* const shapes[] = {"Torus", "Cylinder", "Double-cone", "Sphere"};
    for (int i = 0; i < ScattNum; ++i)
        if (tooFast(Cloud[i].Velocity))
            return fastError(shapes[Cloud[i].Type], Cloud[i].Velocity);
    if (CTR.Radius == 0 && CTR.Velocity != 0)
        return Refuse("'ContSource' velocity " + Num(CTR.Velocity)
                      + " needs a ring: a point source (radius 0) has no outflow direction");

    // A line width of 0 leaves the line profile undefined.
    if (BLR.Share > 0 && !(BLR.LineHalfWidth > 0))
        return Refuse("'BLSource' line width " + Num(2 * BLR.LineHalfWidth) + " must be above 0");
    // The message doubles the stored half width to show the width as it was typed.
    if (NLR.Share > 0 && !(NLR.LineHalfWidth > 0))
        return Refuse("'NLSource' line width " + Num(2 * NLR.LineHalfWidth) + " must be above 0");

    // Every border crossing moves a packet by Gap; a step that is lost in
    // the rounding of the coordinates would leave it on a border for ever.
    // Coordinates stay within the largest cloud extent, so Gap must exceed
    // a few units in the last place of that.
    double size = 0;
    for (int i = 0; i < ScattNum; ++i)
        if (CloudSize(Cloud[i]) > size) size = CloudSize(Cloud[i]);
    // This is size / 2^48. For a size of 100 pc the bound is about 3.6e-13, and the default Gap of
    // 1e-9 holds up to about 281000 pc.
    const double smallest = ldexp(size, -48);
    if (ScattNum > 0 && !(Gap > smallest))
        return Refuse("'Gap' " + Num(Gap) + " must be above " + Num(smallest)
                      + " for clouds of " + Num(size) + " pc");

    if (DustFlag) {
        if (GrainRadNum < 1)
            return Refuse("'GrainRadNum' " + std::to_string(GrainRadNum) + " must be at least 1");
        if (GrainLambdaNum < 1)
            return Refuse("'GrainLambdaNum' " + std::to_string(GrainLambdaNum)
                          + " must be at least 1");
        if (!(GrainRadMin > 0))
            return Refuse("'GrainRadMin' " + Num(GrainRadMin) + " must be above 0");
        if (!(GrainRadMin < GrainRadMax))
            return Refuse("'GrainRadMin' " + Num(GrainRadMin) + " is not below 'GrainRadMax' "
                          + Num(GrainRadMax));
        // The largest grain at the shortest dust wavelength needs the most terms.
        double da = (GrainRadMax - GrainRadMin) / GrainRadNum;
        // Size and wavelength bins are represented by their midpoints, so the largest radius is
        // half a bin below GrainRadMax. The defaults give da = 0.00245, aMax = 0.248775 and
        // lambdaMin = 1045, hence an argument of about 14.96.
        double aMax = GrainRadMin + (GrainRadNum - 0.5) * da;
        double lambdaMin = 1000 + 0.5 * (9000.0 / GrainLambdaNum);
        int terms = MieSeriesTerms(62831.853071796 * aMax / lambdaMin);
        if (terms > DMax - 1)
            return Refuse("'GrainRadMax' " + Num(GrainRadMax) + " needs " + std::to_string(terms)
                          + " Mie series terms, more than " + std::to_string(DMax - 1));
    }
    return true;
}

void Model::Derive()
{
    // Starts from 0 again, so that a repeated call does not keep the extent of earlier clouds.
    // Without clouds it stays 0.
    MaxExp = 0;
    for (int i = 0; i < ScattNum; ++i) {
        // Gap is added so that a packet moved by Gap across the outermost border is still within
        // the extent.
        const double extent = CloudSize(Cloud[i]) + Gap;
        if (extent > MaxExp) MaxExp = extent;
    }
    // Needs the final MaxExp, so it must follow the loop.
    Search.Build(Cloud, ScattNum, MaxExp);
    for (lineregion* l : {&BLR, &NLR}) {
        // NormRange is the integral of the profile from LamMin to LamMax and NormBase the
        // primitive at its lower end. Changing the limits or a line afterwards makes both stale
        // until Derive runs again.
        l->NormBase = LineProfilePrimitive(LamMin, l->LineCentre, l->LineHalfWidth);
        l->NormRange = LineProfilePrimitive(LamMax, l->LineCentre, l->LineHalfWidth) - l->NormBase;
    }
}
