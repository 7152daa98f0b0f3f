/*
 * Turns the words of input.par into a checked Model and lists a Model back as text, both driven by
 * one table of keywords. Each table entry names its values, units, limits and storage, so reading,
 * checking and listing follow the same description. Model::ReadParameters builds a Reader and runs
 * Read, which stores values and places clumps line by line, then Check, which tests what depends
 * on the whole file, then Derive and finally Advise, which only warns and notes overlaps. A
 * refusal prints its reason and returns false up the whole chain, leaving the Model partly filled.
 * Values are held in converted units, and Store and Unstore are the pair that goes between the
 * written and the held number.
 */
#include "model/keywords.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "base/memory.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "geometry/clumps.h"
#include "geometry/lawgrid.h"
#include "geometry/overlap.h"
#include "geometry/shapes.h"
#include "numerics/specmath.h"
#include "optics/mie.h"

namespace input {

namespace {

const char* const Pc = "pc";
const char* const Angstrom = "Angstrom";
const char* const KmPerS = "km/s";
const char* const Percent = "%";

// "HalfOpeningAngle" as a message names it: "half opening angle".
std::string Spaced(const char* label)
{
    std::string s;
    for (const char* p = label; *p; ++p) {
        // The first letter is lowered without a space before it, and each later capital starts a
        // new word, so "CentreX" becomes "centre x".
        if (p != label && *p >= 'A' && *p <= 'Z') s += ' ';
        s += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    }
    return s;
}

// Bounds are given in the unit the user writes, because CheckValue converts a held value back
// before comparing. The opening angle's upper bound is the exception: it is compared in radians.
Limit NotNegative() { return {Limit::NotNegative}; }
Limit Positive() { return {Limit::Positive}; }
Limit AtLeast(double lo) { return {Limit::AtLeast, lo}; }
Limit BelowLight() { return {Limit::BelowLight}; }
Limit OpeningAngle() { return {Limit::OpeningAngle}; }

// A null `at` marks a value without storage of its own. Its number then stays in the word list of
// the line, where AddGroup picks it up by position.
Value Real(const char* label, const char* unit, Ref<double> at, Limit limit = {},
           Stored stored = Stored::AsWritten)
{
    Value v{label, Kind::Real, unit, stored, limit};
    v.real = at;
    return v;
}
Value Integer(const char* label, Ref<int> at, Limit limit = {})
{
    Value v{label, Kind::Integer, "", Stored::AsWritten, limit};
    v.integer = at;
    return v;
}
Value Count(const char* label, Ref<int64_t> at, Limit limit = {})
{
    Value v{label, Kind::Count, "", Stored::AsWritten, limit};
    v.count = at;
    return v;
}
// Unlike the numeric kinds, a flag needs an accessor: ReadKeyword calls v.flag without testing it
// for null.
Value Flag(const char* label, Kind kind, Ref<bool> at)
{
    Value v{label, kind, ""};
    v.flag = at;
    return v;
}
// A name has no storage here. Its text reaches the model through the keyword's store function or
// through AddGroup.
Value Name(const char* label) { return Value{label, Kind::Word, ""}; }

// The storage of a value: in the model m, or in the cloud c a shape adds.
#define FIELD(expr)                                \
    [](Model& m, scatterer& c) -> decltype(auto) { \
        (void)m;                                   \
        (void)c;                                   \
        return (expr);                             \
    }

// The medium, density and outflow that end every shape line.
Keyword Shape(const char* name, int type, std::vector<Value> values)
{
    // ReadHost and AddGroup rely on exactly these three values standing last: they take the first
    // size() - 3 values as the dimensions of a host. Another common value at the end means
    // changing the 3 in both places.
    values.push_back(Flag("Medium", Kind::Medium, FIELD(c.Dust)));
    values.push_back(Real("Density", "cm^-3", FIELD(c.Density), NotNegative()));
    values.push_back(Real("Velocity", KmPerS, FIELD(c.Velocity), BelowLight()));
    return Keyword{name, std::move(values), type};
}

// ------------------------------------------------------------ names

// A fixed-size name field: copy only when it fits.
bool StoreName(char* dest, size_t capacity, const std::string& value)
{
    // The added 1 is the closing NUL. A name that does not fit leaves the destination as it was,
    // and the caller words the refusal.
    if (value.size() + 1 > capacity) return false;
    memcpy(dest, value.c_str(), value.size() + 1);
    return true;
}

}  // namespace

// Built once, on the first call, and constant afterwards, so pointers and references from Find and
// ShapeOf stay valid. The order of the entries is also the order in which ListParameters prints
// and in which Check goes through the limits.
const std::vector<Keyword>& Keywords()
{
    static const std::vector<Keyword> table = [] {
        std::vector<Keyword> t;
        t.push_back({"PhotonNum", {Count("", FIELD(m.NumPhotons))}});
        t.push_back({"LambdaMin", {Real("", Angstrom, FIELD(m.LamMin), NotNegative())}});
        // No limit here, since the rule depends on a second keyword: Check compares it with
        // LambdaMin after the whole file is read, so the two may come in either order.
        t.push_back({"LambdaMax", {Real("", Angstrom, FIELD(m.LamMax))}});
        t.push_back({"SpectRes", {Integer("", FIELD(m.SpectRes), NotNegative())}});
        t.push_back({"ThetaViewAng", {Integer("", FIELD(m.ThetaViewAng), AtLeast(1))}});
        t.push_back({"PhiViewAng", {Integer("", FIELD(m.PhiViewAng), AtLeast(1))}});
        t.push_back({"PlaneSym", {Flag("", Kind::YesNo, FIELD(m.PlaneSym))}});
        t.push_back({"ContSource",
                     {Real("Radius", Pc, FIELD(m.CTR.Radius), NotNegative()),
                      Real("HalfHeight", Pc, FIELD(m.CTR.HalfHeight), NotNegative()),
                      Real("HalfWidth", Pc, FIELD(m.CTR.HalfWidth), NotNegative()),
                      Real("SpectIndex", "", FIELD(m.CTR.SpectIndex)),
                      Real("Velocity", KmPerS, FIELD(m.CTR.Velocity), BelowLight())}});
        // The line width is written in full and held as its half, and the share is written in
        // percent and held as a fraction: a width of 50 becomes 25 and a share of 30 becomes 0.3.
        t.push_back({"BLSource",
                     {Real("Radius", Pc, FIELD(m.BLR.Geom1), NotNegative()),
                      Real("HalfHeight", Pc, FIELD(m.BLR.Geom2), NotNegative()),
                      Real("HalfWidth", Pc, FIELD(m.BLR.Geom3), NotNegative()),
                      Real("LineCentre", Angstrom, FIELD(m.BLR.LineCentre), NotNegative()),
                      Real("LineWidth", Angstrom, FIELD(m.BLR.LineHalfWidth), NotNegative(),
                           Stored::Halved),
                      Real("Share", Percent, FIELD(m.BLR.Share), NotNegative(), Stored::Fraction),
                      Real("Velocity", KmPerS, FIELD(m.BLR.Velocity), BelowLight())}});
        t.push_back(
            {"NLSource",
             {Real("InnerRadius", Pc, FIELD(m.NLR.Geom1), NotNegative()),
              Real("OuterRadius", Pc, FIELD(m.NLR.Geom2), NotNegative()),
              Real("HalfOpeningAngle", "deg", FIELD(m.NLR.Geom3), OpeningAngle(), Stored::Radians),
              Real("LineCentre", Angstrom, FIELD(m.NLR.LineCentre), NotNegative()),
              Real("LineWidth", Angstrom, FIELD(m.NLR.LineHalfWidth), NotNegative(),
                   Stored::Halved),
              Real("Share", Percent, FIELD(m.NLR.Share), NotNegative(), Stored::Fraction),
              Real("Velocity", KmPerS, FIELD(m.NLR.Velocity), BelowLight())}});
        // A torus of elliptic cross-section around the z axis; a major
        // radius below the radial semi-axis closes its hole.
        t.push_back(Shape("Torus", TorusShape,
                          {Real("MajorRadius", Pc, FIELD(c.ParA), NotNegative()),
                           Real("VerticalSemiAxis", Pc, FIELD(c.ParB), Positive()),
                           Real("RadialSemiAxis", Pc, FIELD(c.ParC), Positive())}));
        // A cylindrical shell; a mid radius below the half width makes it solid.
        t.push_back(Shape("Cylinder", CylinderShape,
                          {Real("MidRadius", Pc, FIELD(c.ParA), NotNegative()),
                           Real("HalfHeight", Pc, FIELD(c.ParB), Positive()),
                           Real("HalfWidth", Pc, FIELD(c.ParC), Positive())}));
        // Up to 90 degrees: at 90 the two cones fill the spherical shell;
        // beyond, the inside test would describe the cone of 180 - angle.
        t.push_back(Shape(
            "Double-cone", ConeShape,
            {Real("InnerRadius", Pc, FIELD(c.ParB), NotNegative()),
             Real("OuterRadius", Pc, FIELD(c.ParC), Positive()),
             Real("HalfOpeningAngle", "deg", FIELD(c.Angle), OpeningAngle(), Stored::Radians)}));
        // The radius goes into ParB, the field in which the clump keywords keep theirs too.
        // AddGroup and Check count on that when they build clumps as spheres and work out their
        // densities.
        t.push_back(
            Shape("Sphere", SphereShape,
                  {Real("CentreX", Pc, FIELD(c.Centre[0])), Real("CentreY", Pc, FIELD(c.Centre[1])),
                   Real("CentreZ", Pc, FIELD(c.Centre[2])),
                   Real("Radius", Pc, FIELD(c.ParB), Positive())}));
        // Spheres at random in a host shape, no two overlapping, placed
        // from their own seed so that the geometry is the same in every run.
        Keyword clumps{"Clumps",
                       {Count("Count", nullptr, AtLeast(1)),
                        Real("ClumpRadius", Pc, FIELD(c.ParB), Positive()),
                        Flag("Medium", Kind::Medium, FIELD(c.Dust)),
                        Real("Density", "cm^-3", FIELD(c.Density), NotNegative()),
                        Real("Velocity", KmPerS, FIELD(c.Velocity), BelowLight()),
                        Count("Seed", nullptr, NotNegative())}};
        // `hosted` makes ReadKeyword read a host shape and its sizes before the values listed
        // here, and `group` hands the finished line to AddGroup. Count and Seed have no storage
        // and are taken from the words, Count as the first and Seed as the last.
        clumps.group = clumps.hosted = true;
        t.push_back(clumps);
        // The same clumps in a smooth medium of the clumps' material that
        // fills the whole host, the clumps too (where the two add).
        // SmoothDensity lives in the clump record's unused ParC until the
        // host's cloud is made of it.
        Keyword twoPhase{"Two-phase",
                         {Count("Count", nullptr, AtLeast(1)),
                          Real("ClumpRadius", Pc, FIELD(c.ParB), Positive()),
                          Flag("Medium", Kind::Medium, FIELD(c.Dust)),
                          Real("Density", "cm^-3", FIELD(c.Density), NotNegative()),
                          Real("SmoothDensity", "cm^-3", FIELD(c.ParC), NotNegative()),
                          Real("Velocity", KmPerS, FIELD(c.Velocity), BelowLight()),
                          Count("Seed", nullptr, NotNegative())}};
        twoPhase.group = twoPhase.hosted = true;
        t.push_back(twoPhase);
        // Clumps about the origin drawn from a law of the field's tori: a
        // radial power law times a latitude law, given by count and density
        // or by the clumps along an equatorial ray and each one's depth.
        // Reals without storage are read from the line's words. The
        // two-phase torus adds, after the depth's wavelength, the share of
        // the mass in clumps: a smooth medium of the same law holds the rest.
        auto torus = [](const char* name, bool twoPhase) {
            // AddGroup finds these by position: ratio 2, index 3, steepness 5, radius law 7,
            // amount 8, number 9, density or depth 10, wavelength 11. Inserting or moving an entry
            // shifts those numbers without any compile error.
            std::vector<Value> values = {
                Name("Law"),
                Real("InnerRadius", Pc, FIELD(c.ParA), Positive()),
                Real("RadialRatio", "", nullptr, {Limit::AtLeast, 1}),
                Real("Index", "", nullptr),
                Real("Angle", "deg", FIELD(c.Angle), OpeningAngle(), Stored::Radians),
                Real("Steepness", "", nullptr, NotNegative()),
                Real("ClumpRadius", Pc, FIELD(c.ParB), Positive()),
                Name("RadiusLaw"),
                Name("Amount"),
                Real("Number", "", nullptr, Positive()),
                Real("DensityOrDepth", "", nullptr, NotNegative()),
                Real("DepthLambda", Angstrom, nullptr, Positive())};
            // Lands at position 12, behind everything the two torus keywords share, so that the
            // positions before it hold for both.
            if (twoPhase) values.push_back(Real("InClumps", "", nullptr, Positive()));
            values.push_back(Flag("Medium", Kind::Medium, FIELD(c.Dust)));
            values.push_back(Real("Velocity", KmPerS, FIELD(c.Velocity), BelowLight()));
            // Has to stay last, because AddGroup takes the seed as words.back(), whichever of the
            // two keywords is read.
            values.push_back(Count("Seed", nullptr, NotNegative()));
            Keyword k{name, std::move(values)};
            k.group = true;
            return k;
        };
        t.push_back(torus("ClumpTorus", false));
        t.push_back(torus("TwoPhaseTorus", true));
        // Spheres from a file of "x y z radius" rows.
        Keyword file{"ClumpFile",
                     {Name("File"), Flag("Medium", Kind::Medium, FIELD(c.Dust)),
                      Real("Density", "cm^-3", FIELD(c.Density), NotNegative()),
                      Real("Velocity", KmPerS, FIELD(c.Velocity), BelowLight())}};
        // A group without a host: AddGroup reaches its last branch for this keyword and reads the
        // spheres from the file.
        file.group = true;
        t.push_back(file);
        // A medium given cell by cell in a FITS file (its path from the
        // working directory, where input.par is), its values times Scale.
        Keyword grid{"Grid",
                     {Name("File"), Flag("Medium", Kind::Medium, FIELD(m.GridLine.Dust)),
                      Real("Scale", "cm^-3", FIELD(m.GridLine.Scale)),
                      Real("Velocity", KmPerS, FIELD(m.GridLine.Velocity))}};
        // ReadKeyword has by now put the medium, scale and velocity into m.GridLine, a scratch
        // record that the next Grid line overwrites. They are checked here, not through limits in
        // the table, because Check would see just the last line's values. The grid is appended to
        // m.Grids once everything about it has passed.
        grid.store = [](Model& m, const std::vector<Word>& w) -> std::string {
            GridCloud g = m.GridLine;
            g.File = w[0].text;
            if (!(g.Scale > 0 && std::isfinite(g.Scale)))
                return "'Grid' scale " + Num(g.Scale) + " must be above 0";
            if (!(std::fabs(g.Velocity) < vc))
                return "'Grid' velocity " + Num(g.Velocity)
                       + " km/s is not below the speed of light";
            // Read answers with the reason for a failure, and an empty string means the grid is
            // loaded. It is given the machine's memory as a bound.
            const std::string why = g.Grid.Read(g.File, PhysicalMemory());
            if (!why.empty()) return "'Grid' " + why;
            // A second density image turns dust on for the model even when the line's medium is
            // electrons, so the grain keywords are then checked as well.
            if (g.Dust || g.Grid.HasSecond()) m.DustFlag = true;
            m.Grids.push_back(std::move(g));
            return "";
        };
        // Joins all Grid lines into one text, separated by "; ", since the listing prints one line
        // per keyword. With no grid of its own to show it returns an empty text and the keyword is
        // left out.
        grid.shown = [](const Model& m) {
            std::string text;
            for (size_t i = 0; i < m.Grids.size(); ++i) {
                // A torus's smooth phase shows with its line.
                bool ofGroup = false;
                // Grids made by AddGroup sit in the same vector as those from Grid lines. A
                // group's SmoothGrid index is what tells them apart.
                for (const ClumpGroup& group : m.Groups)
                    ofGroup = ofGroup || group.SmoothGrid == static_cast<int>(i);
                if (ofGroup) continue;
                const GridCloud& g = m.Grids[i];
                text += (text.empty() ? "" : "; ") + Printable(g.File)
                        + (g.Dust ? " dust " : " electrons ") + Written(g.Scale, Stored::AsWritten)
                        + " " + Written(g.Velocity, Stored::AsWritten) + " km/s";
            }
            return text;
        };
        t.push_back(grid);
        t.push_back({"Gap", {Real("", Pc, FIELD(m.Gap), NotNegative())}});

        // Marks a keyword whose limits count only when the model has dust. Its values are read and
        // stored either way, because a later line may still bring dust in.
        auto grains = [&t](Keyword k) {
            k.dustOnly = true;
            t.push_back(std::move(k));
        };
        grains({"GrainRadMin", {Real("", "um", FIELD(m.GrainRadMin), Positive())}});
        grains({"GrainRadMax", {Real("", "um", FIELD(m.GrainRadMax))}});
        grains({"GrainSizeInd", {Real("", "", FIELD(m.GrainSizeInd))}});
        grains({"GrainRadNum", {Integer("", FIELD(m.GrainRadNum), AtLeast(1))}});
        grains({"GrainLambdaNum", {Integer("", FIELD(m.GrainLambdaNum), AtLeast(1))}});
        grains({"DustComp",
                {Real("ParaGraphite", Percent, FIELD(m.DustComp[0]), NotNegative(),
                      Stored::OverHundred),
                 Real("OrthoGraphite", Percent, FIELD(m.DustComp[1]), NotNegative(),
                      Stored::OverHundred),
                 Real("Silicate", Percent, FIELD(m.DustComp[2]), NotNegative(),
                      Stored::OverHundred)}});
        Keyword dust{"DustModel", {Name("")}};
        // The dust model file's first line holds the name as one word;
        // without it the file could not be read back.
        dust.store = [](Model& m, const std::vector<Word>& w) -> std::string {
            const std::string& name = w[0].text;
            if (name.empty()) return "'DustModel' has no name";
            if (!StoreName(m.DustModel, sizeof m.DustModel, name + ".dst"))
                return "'DustModel' name '" + Printable(name) + "' is longer than 75 characters";
            return "";
        };
        // Cuts off the four characters of ".dst" that store appended, so that the listing shows
        // the name as it was written.
        dust.shown = [](const Model& m) {
            std::string name = m.DustModel;
            return Printable(name.substr(0, name.size() - 4));
        };
        grains(dust);

        Keyword output{"OutputFile", {Name("Name"), Integer("Number", nullptr)}};
        output.store = [](Model& m, const std::vector<Word>& w) -> std::string {
            // The number has no storage and is joined to the name: "run" and 7 are kept as "run7".
            // Convert has already clamped it to the int range, so the cast loses nothing.
            const std::string name = w[0].text + std::to_string(static_cast<int>(w[1].integer));
            // The result files append "I.vel" and must fit 80 characters.
            if (!StoreName(m.OutputFile, 75, name))
                return "'OutputFile' name '" + Printable(name) + "' is longer than 74 characters";
            return "";
        };
        output.shown = [](const Model& m) { return Printable(m.OutputFile); };
        t.push_back(output);
        return t;
    }();
    return table;
}

#undef FIELD

// An exact, case-sensitive match, or null. Callers that look up a literal name dereference the
// result at once, so renaming a keyword in the table means changing those calls too.
const Keyword* Find(const std::string& name)
{
    for (const Keyword& k : Keywords())
        if (name == k.name) return &k;
    return nullptr;
}

// Finds the table entry whose value list describes this cloud, which gives checking and listing
// its labels, units and accessors. A cloud whose code matches no entry is described as a sphere.
const Keyword& ShapeOf(const scatterer& cloud)
{
    const Keyword* sphere = nullptr;
    for (const Keyword& k : Keywords()) {
        if (k.shape == ShapeCodeOf(cloud)) return k;
        if (k.shape == SphereShape) sphere = &k;
    }
    return *sphere;
}

namespace {

// From the written to the held number: a width of 40 becomes 20, a share of 5 becomes 0.05, an
// angle of 90 degrees becomes pi / 2. Fraction and OverHundred are kept apart because multiplying
// by 0.01 and dividing by 100 can differ in the last bit.
double Store(double written, Stored how)
{
    switch (how) {
    case Stored::Halved:
        return written * 0.5;
    case Stored::Fraction:
        return written * 0.01;
    case Stored::Radians:
        return written * Degree;
    case Stored::OverHundred:
        return written / 100;
    case Stored::AsWritten:
        break;
    }
    return written;
}

// Undoes Store with the same constant in each case. Rounding can still leave the result a last bit
// away from what was written, so Written tests its text through Store instead of trusting this
// number.
double Unstore(double stored, Stored how)
{
    switch (how) {
    case Stored::Halved:
        return stored / 0.5;
    case Stored::Fraction:
        return stored / 0.01;
    case Stored::Radians:
        return stored / Degree;
    case Stored::OverHundred:
        return stored * 100;
    case Stored::AsWritten:
        break;
    }
    return stored;
}

}  // namespace

// Gives the shortest text that, read and converted again, yields exactly the held double, so that
// a listing can be used as input without changing the model. It tries growing numbers of
// significant digits and tests each through atof and Store.
std::string Written(double stored, Stored how)
{
    const double written = Unstore(stored, how);
    auto format = [written](int digits) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.*g", digits, written);
        return std::string(buf);
    };
    // The comparison is made on the held value, not on the written one, so the conversion's own
    // rounding is part of the test. NaN needs its own clause because it is unequal to itself.
    auto backTo = [stored, how](const std::string& word) {
        const double back = Store(atof(word.c_str()), how);
        return back == stored || (std::isnan(back) && std::isnan(stored));
    };
    // A value written as it is stored reads back from every number of
    // digits beyond the fewest that do (each rounding to more digits lies
    // nearer), so those are found by halving: a model of a million clumps
    // lists some eight million values.
    int first = 1;
    if (how == Stored::AsWritten && std::isfinite(written)) {
        // 17 significant digits reproduce any finite double, so the upper end is known to fit and
        // the search must end on a fit. For 0.1 it tries 9, 5, 3, 2 and 1 digits, all of which
        // read back, and ends at 1.
        int lo = 1, hi = 17;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (backTo(format(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        first = lo;
    }
    // For a value held as written the first pass already fits. A converted value starts at 1 digit
    // and is tried one by one, because after Store's rounding a longer text need not fit where a
    // shorter one did.
    for (int digits = first; digits <= 17; ++digits) {
        if (!backTo(format(digits))) continue;
        // 1000 rather than 1e+03: whole numbers below 10^17 in full.
        const int exponent = written == 0 ? 0 : static_cast<int>(floor(log10(fabs(written))));
        // %g turns to exponent form when the exponent reaches the number of digits. For 1500, 2
        // digits suffice but print as 1.5e+03; the exponent is 3, so 4 digits are asked for and
        // give 1500.
        if (exponent >= digits && exponent < 17 && backTo(format(exponent + 1)))
            return format(exponent + 1);
        return format(digits);
    }
    return format(17);  // no word gives exactly this value (a dust model file's fraction)
}

// ------------------------------------------------------------ reading

namespace {

// Spelled out instead of calling isspace, so the result does not hang on the locale and holds for
// any int, the end-of-file value included.
bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Words as stream extraction into a character array takes them, with the
// number of the line each one starts on.
class WordReader {
public:
    // Works on the stream's buffer directly, so the stream's own state flags are not updated at
    // the end of the file. A stream without a buffer reads as an empty file.
    explicit WordReader(std::istream& in) : Buf(in.rdbuf()) {}

    // The next word; empty when only white space was left.
    std::string Next()
    {
        using Traits = std::char_traits<char>;
        // sgetc looks at the current character without taking it, and snextc moves on and looks at
        // the next. The white space that ends a word is thus left unread: its line end is counted
        // by the following call, and SkipLine after a lone "#" stops at the end of that same line
        // instead of swallowing the next one.
        std::string word;
        int c = Buf ? Buf->sgetc() : Traits::eof();
        for (; c != Traits::eof() && IsSpace(c); c = Buf->snextc())
            if (c == '\n') ++Line;
        WordLine = Line;
        for (; c != Traits::eof() && !IsSpace(c); c = Buf->snextc())
            word += Traits::to_char_type(c);
        // Set when no character at all follows the word. Read uses it to tell a word that was cut
        // off by the end of the file from one with white space after it.
        HitEnd = c == Traits::eof();
        return word;
    }
    // The last word ran into the end of the file (or there was none).
    bool AtEnd() const { return HitEnd; }
    // The rest of the current line, its line end included.
    void SkipLine()
    {
        using Traits = std::char_traits<char>;
        if (!Buf) return;
        for (int c = Buf->sgetc(); c != Traits::eof(); c = Buf->snextc())
            if (c == '\n') {
                // Words counts lines while it skips white space, so a line end taken here has to
                // be counted here too, or every later message would name a line too low.
                ++Line;
                Buf->sbumpc();
                return;
            }
    }
    int LineOfWord() const { return WordLine; }

private:
    // Borrowed from the stream, which has to outlive the reader.
    std::streambuf* Buf;
    int Line = 1;
    int WordLine = 1;
    bool HitEnd = false;
};

// A word is a C string: it ends at a NUL byte, so the names stored never
// hide a tail that the file system would drop (and always keep their ".dst").
std::string CString(const std::string& w) { return std::string(w.c_str()); }

// What values from `given` on read as when the file ends before them.
std::string AsMissing(const Keyword& k, size_t given)
{
    // Each wording is used once, however many values share it. A Sphere line that ends after its
    // radius lacks medium, density and velocity, and gives "electrons and 0".
    std::string as;
    for (size_t i = given; i < k.values.size(); ++i) {
        const Kind kind = k.values[i].kind;
        const char* what = kind == Kind::Medium  ? "electrons"
                           : kind == Kind::YesNo ? "no"
                           : kind == Kind::Word  ? "an empty name"
                                                 : "0";
        if (as.find(what) == std::string::npos)
            as += (as.empty() ? "" : " and ") + std::string(what);
    }
    return as;
}

}  // namespace

// Fills one Model from one stream. Call Read, Check and Advise once each and in that order,
// stopping at the first false; the Model's Derive comes between the last two. The methods pass
// failure on as a plain bool, since the message has already been printed where the problem was
// found.
class Reader {
public:
    Reader(Model& model, std::istream& in, Warnings& warnings)
        : M(model), Words(in), Notes(warnings)
    {
    }

    bool Read();
    bool Check();
    bool Advise();

private:
    bool ReadKeyword(const Keyword& k);
    bool ReadHost(const Keyword& k, int line, scatterer& host);
    bool AddGroup(const Keyword& k, int line, const scatterer& host, const scatterer& clump,
                  const std::vector<Word>& words);
    bool Convert(const Keyword& k, const Value& v, Word& w, int line);
    bool CheckValue(const Keyword& k, const Value& v, scatterer& cloud, const std::string& where,
                    const Word* word = nullptr);
    std::string Where(const Keyword& k) const;

    // Returns false so that callers can print and leave in one statement.
    bool Refuse(const std::string& text)
    {
        std::cout << "Error - " << text << "!\n" << Aborted;
        return false;
    }
    bool Warn(const std::string& text)
    {
        // Add's result decides whether a warning is tolerated. When it is not, the same text is
        // printed as an error and the false returned here ends the reading.
        return Notes.Add(text) || Refuse(text + " (refused by --strict)");
    }
    static std::string At(int line) { return "input.par:" + std::to_string(line) + ": "; }

    Model& M;
    WordReader Words;
    Warnings& Notes;
    std::map<std::string, int> KeywordLine;  // of the last occurrence
    // Runs parallel to Model::Cloud. Wherever a cloud is appended, here and in AddGroup, its line
    // must be appended as well, or Check and Advise would index past the end or name the wrong
    // line.
    std::vector<int> CloudLine;              // the input line of each cloud
};

bool Reader::Read()
{
    for (;;) {
        std::string token = Words.Next();
        // The last word of the file, with nothing after it, counts as "end".
        if (Words.AtEnd() || token.empty()) {
            // A last word of "end" or one starting with "#" ends the file quietly, as does a file
            // that stops after white space. Anything else, even a valid keyword, is dropped with a
            // warning: no value could follow it.
            const std::string last = CString(token);
            if (!token.empty() && last != "end" && last[0] != '#'
                && !Warn(At(Words.LineOfWord()) + "the last word of the file, '" + Printable(last)
                         + "', has no line end after it and is read as 'end'"))
                return false;
            token = "end";
        }
        token = CString(token);
        // A comment is recognised only where a keyword is expected. "Gap 1e-5 # step" works
        // because Gap has taken its one value by then, while a "#" in front of a missing value
        // would be read as that value.
        if (token[0] == '#') {
            Words.SkipLine();
            continue;
        }
        // Whatever stands after "end" stays unread.
        if (token == "end") return true;
        const Keyword* k = Find(token);
        if (!k) {
            std::cout << "Error - '" << Printable(token) << "' is not a key word!\n" << Aborted;
            return false;
        }
        if (!ReadKeyword(*k)) return false;
    }
}

// Reads one keyword's values in table order and stores each as it comes. Accessors write either
// into the Model, where a repeated keyword overwrites the earlier one, or into the local record
// `read`, which becomes a cloud for a shape and the pattern of all clumps for a group. Line breaks
// carry no meaning: values are taken from the following lines until the list is full.
bool Reader::ReadKeyword(const Keyword& k)
{
    // Taken before any value is read, because the next word moves the reader's line on.
    const int line = Words.LineOfWord();
    scatterer read{k.shape, false, {0, 0, 0}, 0, 0, 0, 0, 0, 0};
    scatterer* cloud = &read;
    scatterer host{-1, false, {0, 0, 0}, 0, 0, 0, 0, 0, 0};
    if (k.hosted && !ReadHost(k, line, host)) return false;
    std::vector<Word> words;
    size_t given = 0;
    // The loop runs over all values even when the file has ended. Next then returns an empty word,
    // the Word keeps its defaults, and those are stored; `given` remembers how many were really
    // there for the warning below.
    for (const Value& v : k.values) {
        const std::string raw = Words.Next();
        Word w;
        w.text = CString(raw);
        if (!raw.empty()) {
            ++given;
            if (!Convert(k, v, w, Words.LineOfWord())) return false;
        }
        switch (v.kind) {
        case Kind::Real:
            if (v.real) v.real(M, *cloud) = Store(w.real, v.stored);
            break;
        case Kind::Integer:
            if (v.integer) v.integer(M, *cloud) = static_cast<int>(w.integer);
            break;
        case Kind::Count:
            if (v.count) v.count(M, *cloud) = w.integer;
            break;
        case Kind::Medium:
        case Kind::YesNo:
            v.flag(M, *cloud) = w.flag;
            break;
        case Kind::Word:
            break;
        }
        words.push_back(w);
    }
    // Runs before the warning about missing values, so a line cut short can be refused here first:
    // a Grid line without its scale reads as 0 and fails on that.
    if (k.store) {
        const std::string refusal = k.store(M, words);
        if (!refusal.empty()) return Refuse(At(line) + refusal);
    }
    const size_t needed = k.values.size();
    if (given < needed
        && !Warn(At(line) + "'" + k.name + "' takes " + std::to_string(needed)
                 + (needed == 1 ? " value" : " values") + ", but the file ends after "
                 + std::to_string(given) + ": the missing "
                 + (needed - given == 1 ? "one reads" : "ones read") + " as "
                 + AsMissing(k, given)))
        return false;
    // Group values are checked now, not in Check, because AddGroup places the clumps with them
    // straight away. Passing the words along lets CheckValue see the values that have no storage
    // as well.
    if (k.group) {
        for (size_t i = 0; i < k.values.size(); ++i)
            if (!CheckValue(k, k.values[i], read, At(line), &words[i])) return false;
        if (!AddGroup(k, line, host, read, words)) return false;
    }
    // A single cloud is appended unchecked; its limits and its shape are tested in Check. Cloud,
    // CloudLine and ScattNum have to grow together.
    if (k.shape >= 0) {
        if (cloud->Dust) M.DustFlag = true;
        M.Cloud.push_back(read);
        CloudLine.push_back(line);
        ++M.ScattNum;
    }
    KeywordLine[k.name] = line;
    return true;
}

// Converts as atof, atoi (clamped into the int range) or atol do, and
// warns about every word that is not wholly what its keyword takes.
bool Reader::Convert(const Keyword& k, const Value& v, Word& w, int line)
{
    // Prepares the start of every message, such as "'Torus' major radius 'abc'". For keywords with
    // one unlabelled value the word "value" takes the label's place.
    const std::string what = std::string("'") + k.name + "' "
                             + (*v.label ? Spaced(v.label) : std::string("value")) + " '"
                             + Printable(w.text) + "'";
    const char* s = w.text.c_str();
    char* end = nullptr;
    switch (v.kind) {
    case Kind::Real:
        w.real = strtod(s, &end);
        // Tested before the trailing characters, so "nan", "inf" and numbers too large for a
        // double are refused outright. A word like "1d3" only earns a warning: the reading stops
        // at the "d" and gives 1.
        if (!std::isfinite(w.real)) return Refuse(At(line) + what + " is not a finite number");
        if (end == s || *end)
            return Warn(At(line) + what + " is not a number: read as " + Num(w.real));
        return true;
    case Kind::Integer:
    case Kind::Count: {
        // strtoll sets errno on overflow but does not clear it on success, so an older error would
        // otherwise be taken for one of this word.
        errno = 0;
        long long n = strtoll(s, &end, 10);
        const bool beyond =
            errno == ERANGE || (v.kind == Kind::Integer && (n > INT_MAX || n < INT_MIN));
        // Only the int kind is clamped here: 3000000000 becomes 2147483647. A Count keeps its 64
        // bits, and strtoll itself holds it at the end of that range.
        if (v.kind == Kind::Integer) n = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
        w.integer = n;
        if (beyond)
            return Warn(At(line) + what + " is beyond the integer range: read as "
                        + std::to_string(n));
        // Integers take no exponent: "1e6" as a photon number stops at the "e" and reads as 1,
        // with this warning.
        if (end == s || *end)
            return Warn(At(line) + what + " is not an integer: read as " + std::to_string(n));
        return true;
    }
    case Kind::Medium:
        // The flag is set before the word is judged, so an unknown word continues as electrons
        // once the warning is accepted.
        w.flag = w.text == "dust";
        if (w.flag || w.text == "electrons") return true;
        return Warn(At(line) + what + " is neither dust nor electrons: read as electrons");
    case Kind::YesNo:
        w.flag = w.text == "yes";
        if (w.flag || w.text == "no") return true;
        return Warn(At(line) + what + " is neither yes nor no: read as no");
    case Kind::Word:
        return true;
    }
    return true;
}

// The host shape word and its size values, checked at once: the clumps
// are placed as soon as their line is read.
bool Reader::ReadHost(const Keyword& k, int line, scatterer& host)
{
    // Runs before the keyword's own values are read, since the host stands directly after the
    // keyword. It accepts just those table entries that carry a shape code.
    const std::string word = CString(Words.Next());
    const Keyword* shape = Find(word);
    if (!shape || shape->shape < 0)
        return Refuse(At(line) + "'" + k.name + "' host shape '" + Printable(word)
                      + "' is not one of Torus, Cylinder, Double-cone and Sphere");
    host.Type = shape->shape;
    // Every shape ends in its medium, density and outflow.
    const size_t sizes = shape->values.size() - 3;
    for (size_t i = 0; i < sizes; ++i) {
        const Value& v = shape->values[i];
        Word w;
        w.text = CString(Words.Next());
        // A missing host size is refused, unlike other missing values, which read as 0 with a
        // warning.
        if (w.text.empty())
            return Refuse(At(line) + "'" + k.name + "' ends before the host '" + shape->name + "' "
                          + Spaced(v.label));
        if (!Convert(*shape, v, w, Words.LineOfWord())) return false;
        // The shape's own accessors are used with `host` as the cloud, so a host is filled just as
        // a cloud of that shape would be.
        v.real(M, host) = Store(w.real, v.stored);
    }
    for (size_t i = 0; i < sizes; ++i)
        if (!CheckValue(*shape, shape->values[i], host, At(line))) return false;
    // The limits above look at one value at a time. ShapeProblem judges the shape as a whole and
    // answers with an empty string when there is nothing to object to.
    const std::string problem = ShapeProblem(host);
    if (!problem.empty())
        return Refuse(At(line) + "'" + k.name + "' host '" + shape->name + "' " + problem);
    return true;
}

// The clumps of a Clumps or ClumpFile line, as Sphere clouds of the
// medium, density and outflow of `clump`.
bool Reader::AddGroup(const Keyword& k, int line, const scatterer& host, const scatterer& clump,
                      const std::vector<Word>& words)
{
    // Fills `clumps` in one of three ways: drawn from a torus law, placed at random in a host, or
    // read from a file. The rest is common: an optional smooth medium is added, the group is
    // described for the listing, and one sphere is appended to the Model per clump.
    std::vector<Clump> clumps;
    ClumpLaw law{};
    // The starting values mean "does not apply": tau stays negative unless the clumps are given by
    // depth, rayCount stays negative unless a law is used, and a share of 1 means there is no
    // smooth grid.
    double tau = -1, rayCount = -1, inClumps = 1;
    const bool twoPhase = std::string(k.name) == "TwoPhaseTorus";
    if (twoPhase || std::string(k.name) == "ClumpTorus") {
        const std::string lawName = words[0].text, radiusLaw = words[7].text,
                          amount = words[8].text;
        const std::string at = At(line) + "'" + k.name + "' ";
        if (lawName != "Gauss" && lawName != "Sharp" && lawName != "Disc")
            return Refuse(at + "law '" + Printable(lawName)
                          + "' is not one of Gauss, Sharp and Disc");
        if (radiusLaw != "fixed" && radiusLaw != "linear")
            return Refuse(at + "radius law '" + Printable(radiusLaw)
                          + "' is neither fixed nor linear");
        if (amount != "count" && amount != "N0")
            return Refuse(at + "amount '" + Printable(amount) + "' is neither count nor N0");
        // The table's limit lets a ratio of exactly 1 through, which would leave no room between
        // the inner and the outer radius.
        if (!(words[2].real > 1))
            return Refuse(at + "radial ratio " + Num(words[2].real) + " must be above 1");
        if (twoPhase) inClumps = words[12].real;
        // The table has already refused 0 and less, so the share lies in (0, 1] from here on and
        // Check can divide by it.
        if (!(inClumps <= 1))
            return Refuse(at + "share of the mass in clumps " + Num(inClumps)
                          + " must be at most 1");
        law.Kind = lawName == "Gauss"   ? ClumpLaw::Gauss
                   : lawName == "Sharp" ? ClumpLaw::Sharp
                                        : ClumpLaw::Disc;
        law.Inner = clump.ParA;
        // The line gives the outer radius as a multiple of the inner one: 2 pc with a ratio of 5
        // reaches out to 10 pc.
        law.Outer = clump.ParA * words[2].real;
        law.Index = words[3].real;
        law.Angle = clump.Angle;
        law.Steepness = words[5].real;
        law.Radius = clump.ParB;
        law.Grows = radiusLaw == "linear";
        // RayCount(1) is what a single clump contributes to the mean number along an equatorial
        // ray. Dividing the wanted number by it gives the total: with 0.002 per clump, 5 clumps
        // along the ray need 2500 in all.
        const double number = words[9].real, perRay = law.RayCount(1);
        const double n = amount == "count" ? number : number / perRay;
        if (amount == "count" && number != floor(number))
            return Refuse(at + "count " + Num(number) + " is not a whole number");
        // From 0.5 on, llround gives at least 1. The negated form also refuses NaN and the
        // infinity that a ray contribution of 0 would produce. The upper bound keeps ScattNum
        // within an int.
        if (!(n >= 0.5 && n < INT_MAX - M.ScattNum))
            return Refuse(at + "makes " + Num(n) + " clumps: at least 1 and at most "
                          + std::to_string(INT_MAX - M.ScattNum) + " can be placed");
        const int64_t count = llround(n);
        // Recomputed from the rounded count, so the group records the ray number that belongs to
        // the clumps placed, which can differ slightly from the one asked for.
        rayCount = perRay * static_cast<double>(count);
        if (amount == "N0") tau = words[10].real;
        // Ten million clumps come to 3.2e9 bytes. The test is skipped when PhysicalMemory gives no
        // positive figure.
        const double need = 320.0 * static_cast<double>(count), memory = PhysicalMemory();
        if (memory > 0 && need > memory)
            return Refuse(at + "count " + std::to_string(count) + " needs some " + Bytes(need)
                          + " (about 320 bytes per clump), more than the " + Bytes(memory)
                          + " of memory of this machine");
        if (!PlaceLawClumps(law, count, static_cast<uint64_t>(words.back().integer), clumps)) {
            // On failure `clumps` still holds those that found a place. Radii may differ under a
            // law, so the volume asked for is estimated as the mean placed volume times the full
            // count; the max with 1 avoids dividing by zero when none was placed.
            double placed = 0, asked = 0;
            for (const Clump& c : clumps) placed += 4 * pi / 3 * pow(c.Radius, 3);
            asked = placed / std::max<size_t>(clumps.size(), 1) * static_cast<double>(count);
            return Refuse(at + "placed only " + std::to_string(clumps.size()) + " of "
                          + std::to_string(count)
                          + " clumps without overlaps, each on its ring of the law (a new ring "
                            "after "
                          + std::to_string(TriesPerClump) + " azimuths, for 1 in "
                          + std::to_string(RingShare) + " clumps at most) within "
                          + std::to_string(TriesPerClump * count)
                          + " tries: a volume filling factor of " + Num(placed / law.Volume())
                          + " reached, about " + Num(asked / law.Volume()) + " asked");
        }
    } else if (k.hosted) {
        const int64_t count = words[0].integer;
        const double radius = clump.ParB;
        const uint64_t seed = static_cast<uint64_t>(words.back().integer);
        const char* hostName = ShapeName(host);
        const double half = HalfThickness(host);
        if (radius > half)
            return Refuse(At(line) + "'" + k.name + "' clump radius " + Num(radius)
                          + " pc is larger than the host '" + hostName
                          + "' (half its thickness: " + Num(half) + " pc)");
        // The extra 1 leaves room for the cloud that holds the smooth medium, which is appended
        // further down when ParC is positive.
        if (count > INT_MAX - M.ScattNum - (clump.ParC > 0 ? 1 : 0))
            return Refuse(At(line) + "'" + k.name + "' count " + std::to_string(count)
                          + " would make more than " + std::to_string(INT_MAX) + " clouds");
        // A clump takes some 320 bytes at the peak of the set-up: its cloud,
        // its share of the searches and of the overlap test (measured: 298
        // MB for a million).
        const double need = 320.0 * static_cast<double>(count), memory = PhysicalMemory();
        if (memory > 0 && need > memory)
            return Refuse(At(line) + "'" + k.name + "' count " + std::to_string(count)
                          + " needs some " + Bytes(need)
                          + " (about 320 bytes per clump), more than the " + Bytes(memory)
                          + " of memory of this machine");
        if (!PlaceClumps(host, count, radius, seed, clumps)) {
            // All clumps of a host share one radius, so the filling factors are plain multiples of
            // one sphere's volume over that of the host.
            const double each = 4 * pi / 3 * radius * radius * radius;
            const double volume = CloudVolume(host);
            return Refuse(At(line) + "'" + k.name + "' placed only " + std::to_string(clumps.size())
                          + " of " + std::to_string(count) + " clumps of " + Num(radius)
                          + " pc without overlaps in " + std::to_string(TriesPerClump * count)
                          + " tries: a volume filling factor of "
                          + Num(clumps.size() * each / volume) + " reached, "
                          + Num(count * each / volume) + " asked");
        }
    } else {
        // As with the grid reader, the answer is the reason for a failure and an empty string
        // means success.
        const std::string refusal = ReadClumpFile(words[0].text, clumps);
        if (!refusal.empty()) return Refuse(At(line) + "'" + k.name + "' " + refusal);
        if (clumps.size() > static_cast<size_t>(INT_MAX - M.ScattNum))
            return Refuse(At(line) + "'" + k.name + "' would make more than "
                          + std::to_string(INT_MAX) + " clouds");
    }
    int smooth = -1;
    // ParC is positive here only for Two-phase, since Clumps has no value stored in it. The host
    // then becomes an ordinary cloud with that density. It must be appended before the group is
    // built, because the group takes ScattNum as the index of its first clump; lying outside the
    // group's range, this cloud is still checked by Check.
    if (k.hosted && clump.ParC > 0) {
        scatterer filled = host;
        filled.Dust = clump.Dust;
        filled.Velocity = clump.Velocity;
        filled.Density = clump.ParC;
        smooth = M.ScattNum;
        M.Cloud.push_back(filled);
        CloudLine.push_back(line);
        ++M.ScattNum;
    }
    // ScattNum is at this point the index the first clump will get, so nothing may be appended to
    // the clouds between here and the loop that adds the clumps.
    ClumpGroup group{
        line,   M.ScattNum,         static_cast<int>(clumps.size()), k.hosted, host, smooth,
        k.name, ClumpDigest(clumps)};
    group.InClumps = inClumps;
    group.Law = law;
    if (inClumps < 1) {
        // Its scale waits for the clumps' densities (of dust given by
        // depth, known once the grains are: Check).
        GridCloud g;
        g.File = "smooth phase of input.par line " + std::to_string(line);
        g.Dust = clump.Dust;
        // Only a placeholder: Check sets the scale from the mass in the clumps.
        g.Scale = 0;
        g.Velocity = clump.Velocity;
        g.Grid = LawGrid(law, LawGridFineness);
        // The index is taken before the append and is the group's only link to its grid, so
        // entries of M.Grids must not be removed or reordered later.
        group.SmoothGrid = static_cast<int>(M.Grids.size());
        M.Grids.push_back(std::move(g));
    }
    // Rebuilds the input line for the listing in the order it was read: host shape, host sizes,
    // then the keyword's own values. The three values that end each shape's list are left out, as
    // the line does not give them for a host.
    if (k.hosted) {
        const Keyword& shape = ShapeOf(host);
        group.Text += std::string(" ") + shape.name;
        scatterer h = host;
        for (size_t i = 0; i + 3 < shape.values.size(); ++i)
            group.Text += " " + Written(shape.values[i].real(M, h), shape.values[i].stored);
    }
    // A copy, because the accessors want a writable cloud. SmoothDensity is still in its ParC, so
    // it is printed like any other value.
    scatterer c = clump;
    for (size_t i = 0; i < k.values.size(); ++i) {
        const Value& v = k.values[i];
        switch (v.kind) {
        case Kind::Real:
            // Values without storage come from the words. Their table entries are all held as
            // written, so no conversion is applied to them.
            group.Text += " " + Written(v.real ? v.real(M, c) : words[i].real, v.stored);
            break;
        case Kind::Count:
        case Kind::Integer:
            group.Text += " " + std::to_string(words[i].integer);
            break;
        case Kind::Medium:
            group.Text += c.Dust ? " dust" : " electrons";
            break;
        default:
            group.Text += " " + Printable(words[i].text);
        }
    }
    M.Cloud.reserve(M.Cloud.size() + clumps.size());
    // Every clump gets the line of its group, which keeps CloudLine in step with the clouds
    // appended below.
    CloudLine.resize(CloudLine.size() + clumps.size(), line);
    // True only for the two torus keywords. Tau stays negative when the line gives count and
    // density, and Check uses that to leave such groups alone.
    if (rayCount >= 0) {
        group.RayCount = rayCount;
        group.LawVolume = law.Volume();
        group.Tau = tau;
        group.TauLambda = words[11].real;
    }
    // Given by count: one density for all; by depth: electrons now, dust
    // once the grains are known (Check).
    const double density = rayCount >= 0 && tau < 0 ? words[10].real : clump.Density;
    for (const Clump& c : clumps) {
        // With a depth given, the density is chosen so that density times 2 * Radius * TCS equals
        // tau, the depth along a diameter. Under a law with growing radii a clump twice as large
        // thus gets half the density. For dust this number only holds the place until Check
        // replaces it.
        M.Cloud.push_back(scatterer{3,
                                    clump.Dust,
                                    {c.Centre[0], c.Centre[1], c.Centre[2]},
                                    0,
                                    c.Radius,
                                    0,
                                    0,
                                    clump.Velocity,
                                    tau >= 0 ? tau / (2 * c.Radius * TCS) : density});
        ++M.ScattNum;
    }
    // A group without clumps does not bring dust into the model, so it does not make the grain
    // keywords count.
    if (clump.Dust && !clumps.empty()) M.DustFlag = true;
    // Groups are appended in the order of their first cloud, since ScattNum only grows. Check and
    // ListParameters rely on that order when they walk clouds and groups side by side.
    M.Groups.push_back(group);
    return true;
}

// Points at the last occurrence, the one whose value counts. A keyword that the file does not
// contain gives an empty text, and the message then starts without a line.
std::string Reader::Where(const Keyword& k) const
{
    auto it = KeywordLine.find(k.name);
    return it == KeywordLine.end() ? std::string() : At(it->second);
}

bool Reader::CheckValue(const Keyword& k, const Value& v, scatterer& cloud,
                        const std::string& where, const Word* word)
{
    // Tests one value against its limit and prints the refusal. The number is taken from storage
    // where there is any, else from the word; with neither, as in Check, the value passes, since
    // its own keyword has dealt with it.
    double x;
    switch (v.kind) {
    case Kind::Real:
        if (!v.real && !word) return true;
        // Converted back so that the limit and the message both use the number the user wrote, not
        // the held one.
        x = v.real ? Unstore(v.real(M, cloud), v.stored) : word->real;
        break;
    case Kind::Integer:
        if (!v.integer && !word) return true;
        x = v.integer ? v.integer(M, cloud) : static_cast<double>(word->integer);
        break;
    case Kind::Count:
        if (!v.count && !word) return true;
        x = static_cast<double>(v.count ? v.count(M, cloud) : word->integer);
        break;
    default:
        return true;
    }
    const Limit& l = v.limit;
    std::string rule;
    // The comparisons are written as negations so that NaN, which fails every comparison, is
    // refused too.
    switch (l.rule) {
    case Limit::Any:
        break;
    case Limit::NotNegative:
        if (!(x >= 0)) rule = "must not be negative";
        break;
    case Limit::Positive:
        if (!(x > 0)) rule = "must be above 0";
        break;
    case Limit::AtLeast:
        if (!(x >= l.lo)) rule = "must be at least " + Num(l.lo);
        break;
    case Limit::Range:
        if (!(x >= l.lo && x <= l.hi)) rule = "is outside " + Num(l.lo) + " to " + Num(l.hi);
        break;
    case Limit::BelowLight:
        // Speeds of light or more make the Doppler factor undefined.
        if (!(fabs(x) < vc)) rule = "is not below the speed of light (299792 km/s)";
        break;
    case Limit::OpeningAngle:
        // The upper bound is tested on the held radians, because 90 degrees converted there and
        // back may come out a hair above 90. This reads through v.real, so a value with this limit
        // must have storage.
        if (!(x > 0 && v.real(M, cloud) <= 90 * Degree)) rule = "must be above 0 and at most 90";
        break;
    }
    if (rule.empty()) return true;
    // Reads, for example, "'Torus' major radius -1 pc must not be negative".
    return Refuse(where + "'" + k.name + "'" + (*v.label ? " " + Spaced(v.label) : std::string())
                  + " " + Num(x) + (*v.unit ? std::string(" ") + v.unit : std::string()) + " "
                  + rule);
}

// Tests what can be judged only once the whole file is in: limits of plain keywords, single
// clouds, and rules that tie several keywords together. It also finishes two quantities AddGroup
// had to leave open, the densities of dust clumps given by depth and the scales of smooth grids.
bool Reader::Check()
{
    // The accessors need a cloud argument, but the keywords that get past the test below keep
    // their values in the Model, so this one is not touched.
    scatterer unused{};
    for (const Keyword& k : Keywords()) {
        if (k.shape >= 0 || k.group || (k.dustOnly && !M.DustFlag)) continue;
        for (const Value& v : k.values)
            if (!CheckValue(k, v, unused, Where(k))) return false;
    }
    // Walks the groups alongside the clouds. With a group at First 2 and Count 100, i jumps from 2
    // to 101, the loop steps it to 102, and the inner loop then moves on to the next group. A
    // group with no clumps is passed over by the same inner loop.
    size_t g = 0;
    for (int i = 0; i < M.ScattNum; ++i) {
        // Clumps were checked with their line, as they were added.
        while (g < M.Groups.size() && M.Groups[g].First + M.Groups[g].Count <= i) ++g;
        if (g < M.Groups.size() && M.Groups[g].First <= i) {
            i = M.Groups[g].First + M.Groups[g].Count - 1;
            continue;
        }
        scatterer& c = M.Cloud[i];
        const Keyword& k = ShapeOf(c);
        for (const Value& v : k.values)
            if (!CheckValue(k, v, c, At(CloudLine[i]))) return false;
        const std::string problem = ShapeProblem(c);
        if (!problem.empty()) return Refuse(At(CloudLine[i]) + "'" + k.name + "' " + problem);
    }

    // The detector grid is allocated whole; a grid beyond the machine's
    // memory could never be filled. The run counts what its options add
    // (chunk tallies, moments, peel-off, images) once it knows them.
    const double grid = GridBytes(M.ThetaViewAng, M.PhiViewAng, M.SpectRes);
    const double memory = PhysicalMemory();
    if (memory > 0 && grid > memory)
        return Refuse("'ThetaViewAng' " + std::to_string(M.ThetaViewAng) + ", 'PhiViewAng' "
                      + std::to_string(M.PhiViewAng) + " and 'SpectRes' "
                      + std::to_string(M.SpectRes) + " make a detector grid of " + Bytes(grid)
                      + " (32 bytes per direction and wavelength bin), more than the "
                      + Bytes(memory) + " of memory of this machine");

    if (!(M.LamMax > M.LamMin))
        return Refuse("'LambdaMax' " + Num(M.LamMax) + " is not above 'LambdaMin' "
                      + Num(M.LamMin));
    if (M.CTR.SpectIndex <= 0 && !(M.LamMin > 0))
        return Refuse("'LambdaMin' " + Num(M.LamMin)
                      + " must be above 0 when the 'ContSource' spectral index is 0 or less");
    if (M.CTR.Radius == 0 && M.CTR.Velocity != 0)
        return Refuse("'ContSource' velocity " + Num(M.CTR.Velocity)
                      + " needs a ring: a point source (radius 0) has no outflow direction");

    // A line width of 0 leaves the line profile undefined.
    if (M.BLR.Share > 0 && !(M.BLR.LineHalfWidth > 0))
        return Refuse("'BLSource' line width " + Num(2 * M.BLR.LineHalfWidth) + " must be above 0");
    // The held value is half the width, so it is doubled to show what the user wrote. A share of 0
    // skips the test, as no packet is then drawn from these lines.
    if (M.NLR.Share > 0 && !(M.NLR.LineHalfWidth > 0))
        return Refuse("'NLSource' line width " + Num(2 * M.NLR.LineHalfWidth) + " must be above 0");

    // Every border crossing moves a packet by Gap; a step that is lost in
    // the rounding of the coordinates would leave it on a border for ever.
    // Coordinates stay within the largest cloud extent, so Gap must exceed
    // a few units in the last place of that.
    double size = 0;
    for (int i = 0; i < M.ScattNum; ++i) size = std::max(size, CloudExtent(M.Cloud[i]));
    // Scaling by 2^-48 gives about 3.6e-15 of the extent, some 16 to 32 units in the last place of
    // a double. For clouds reaching out to 10 pc the gap has to exceed about 3.6e-14 pc.
    const double smallest = ldexp(size, -48);
    if (M.ScattNum > 0 && !(M.Gap > smallest))
        return Refuse("'Gap' " + Num(M.Gap) + " must be above " + Num(smallest) + " for clouds of "
                      + Num(size) + " pc");

    // The grain limits were tested in the loop at the top, so the number of wavelength bins is at
    // least 1 here and can be divided by.
    if (M.DustFlag) {
        if (!(M.GrainRadMin < M.GrainRadMax))
            return Refuse("'GrainRadMin' " + Num(M.GrainRadMin) + " is not below 'GrainRadMax' "
                          + Num(M.GrainRadMax));
        const int terms =
            LongestMieSeries(M.GrainRadMin, M.GrainRadMax, M.GrainRadNum, M.GrainLambdaNum).terms;
        if (terms > DMax - 1)
            return Refuse("'GrainRadMax' " + Num(M.GrainRadMax) + " needs " + std::to_string(terms)
                          + " Mie series terms, more than " + std::to_string(DMax - 1));
        // Dust clumps of a given depth: the extinction of the dust tables'
        // bin that holds the wavelength asked, at its centre (as --check
        // estimates the depths without the tables).
        for (const ClumpGroup& g : M.Groups) {
            // Leaves out groups not given by depth, and electrons, whose density AddGroup could
            // set at once. The count is tested before the first clump is looked up, because an
            // empty group has none.
            if (g.Tau < 0 || g.Count == 0 || !M.Cloud[g.First].Dust) continue;
            const DustMix mix = Mie::MakeDustMix(M.GrainRadMin, M.GrainRadMax, M.GrainRadNum,
                                                 M.DustComp, M.GrainSizeInd);
            // With a step of 100, a wavelength 230 above DustLambdaMin falls into bin 2, whose
            // centre lies 250 above it. Wavelengths outside the tables are held to the first or
            // last bin.
            const double step = (DustLambdaMax - DustLambdaMin) / M.GrainLambdaNum;
            const double bin = std::min(std::max(floor((g.TauLambda - DustLambdaMin) / step), 0.0),
                                        M.GrainLambdaNum - 1.0);
            std::unique_ptr<DustRecord> rec(new DustRecord());
            Mie::ComputeRecord(mix, DustLambdaMin + step / 2 + bin * step, *rec);
            // The cross-section times the length of a parsec gives the depth per parsec at unit
            // density. Dividing the wanted depth by that and by the diameter gives the density;
            // without any extinction the density is set to 0 to avoid the division.
            const double sigma = rec->Cext * CmPerParsec;
            for (int i = g.First; i < g.First + g.Count; ++i)
                M.Cloud[i].Density = sigma > 0 ? g.Tau / (2 * M.Cloud[i].ParB * sigma) : 0;
        }
    }
    // The smooth phase of a two-phase torus holds (1 - f) / f of the mass
    // its clumps hold (density times volume, the same material).
    for (const ClumpGroup& g : M.Groups) {
        // Has to follow the dust block above, because the mass in clumps is summed from densities
        // that are only final now.
        if (g.SmoothGrid < 0) continue;
        double inClumps = 0;
        for (int i = g.First; i < g.First + g.Count; ++i)
            inClumps += M.Cloud[i].Density * 4 * pi / 3 * pow(M.Cloud[i].ParB, 3);
        GridCloud& smooth = M.Grids[g.SmoothGrid];
        // With a quarter of the mass in clumps, (1 - 0.25) / 0.25 makes the smooth phase 3 times
        // as heavy as they are. Dividing by the grid's own mass turns this into the factor on its
        // cell values.
        smooth.Scale = (1 - g.InClumps) / g.InClumps * inClumps / smooth.Grid.Mass(false);
    }
    return true;
}

// Looks for input that is legal but probably not meant. Each finding goes through Warn, so false
// comes back only when a warning is refused. It also records the overlaps of clouds in the Model.
bool Reader::Advise()
{
    const Keyword& photons = *Find("PhotonNum");
    if (M.NumPhotons <= 0
        && !Warn(Where(photons) + "'PhotonNum' " + std::to_string(M.NumPhotons)
                 + " is not positive: no photon is sampled"))
        return false;
    if (M.NumPhotons > 1000000000000000LL
        && !Warn(Where(photons) + "'PhotonNum' " + std::to_string(M.NumPhotons)
                 + " is above 10^15: the run would take years"))
        return false;

    // Emission picks the narrow lines below NLR.Share, the broad lines up
    // to the sum of both, and the continuum above.
    const double shares = M.NLR.Share + M.BLR.Share;
    // The small margin keeps shares that add up to 100 % on paper from being reported because of
    // rounding in the held fractions.
    if (shares > 1 + 1e-12) {
        // Repeats the order of the emission to say what will really happen: with 60 % narrow and
        // 70 % broad, the narrow lines keep 60 % and the broad lines get the remaining 40 %.
        const double narrow = std::min(M.NLR.Share, 1.0);
        const double broad = std::max(0.0, std::min(M.BLR.Share, 1 - narrow));
        if (!Warn("'BLSource' and 'NLSource' shares " + Num(100 * M.BLR.Share) + " % and "
                  + Num(100 * M.NLR.Share) + " % sum to " + Num(100 * shares)
                  + " %, above 100 %: the narrow lines take " + Num(100 * narrow)
                  + " %, the broad lines " + Num(100 * broad) + " % and the continuum nothing"))
            return false;
    }

    // At most 3 pairs come back by name, while `pairs` receives the number of all of them.
    // Overlaps are allowed, so they are noted in the Model's text and do not pass through Warn.
    size_t pairs = 0;
    const std::vector<std::pair<int, int>> overlaps =
        OverlappingClouds(M.Cloud, 3, pairs, &M.Shared);
    M.OverlapTotal = pairs;
    M.Overlaps = overlaps;
    if (!overlaps.empty()) {
        std::string named;
        // Cloud numbers are shown from 1, as in ListParameters. Entries are separated by commas,
        // with "and" before the last.
        for (size_t k = 0; k < overlaps.size(); ++k) {
            const int i = overlaps[k].first, j = overlaps[k].second;
            named += std::string(k == 0                     ? ""
                                 : k + 1 == overlaps.size() ? " and "
                                                            : ", ")
                     + "clouds " + std::to_string(i + 1) + " ('" + ShapeName(M.Cloud[i]) + "', "
                     + "line " + std::to_string(CloudLine[i]) + ") and " + std::to_string(j + 1)
                     + " ('" + ShapeName(M.Cloud[j]) + "', line " + std::to_string(CloudLine[j])
                     + ")";
        }
        if (pairs > overlaps.size())
            named += ", and " + std::to_string(pairs - overlaps.size()) + " more pairs";
        M.OverlapText = "Media add where clouds overlap: " + named;
    }

    // What follows concerns the grain mix and the dust tables, which play no part in a model
    // without dust.
    if (!M.DustFlag) return true;
    // Held as fractions, so the sum should be 1. Components of 33.3, 33.3 and 33.3 miss it by
    // 0.001 and are reported; the cross-sections are then not rescaled to a full mix.
    const double comp = M.DustComp[0] + M.DustComp[1] + M.DustComp[2];
    // A dust model file keeps 6 digits, so sums of 99.9999 % are fine.
    if (fabs(comp - 1) > 1e-4
        && !Warn(Where(*Find("DustComp")) + "'DustComp' " + Num(100 * M.DustComp[0]) + " "
                 + Num(100 * M.DustComp[1]) + " " + Num(100 * M.DustComp[2]) + " sums to "
                 + Num(100 * comp) + " %, not 100 %: the dust cross-sections scale by "
                 + Num(comp)))
        return false;
    const std::string tables = " Angstrom lies outside the dust tables (" + Num(DustLambdaMin)
                               + " to " + Num(DustLambdaMax)
                               + " Angstrom): the dust there acts as in the nearest table bin";
    if (M.LamMin < DustLambdaMin
        && !Warn(Where(*Find("LambdaMin")) + "'LambdaMin' " + Num(M.LamMin) + tables))
        return false;
    if (M.LamMax > DustLambdaMax
        && !Warn(Where(*Find("LambdaMax")) + "'LambdaMax' " + Num(M.LamMax) + tables))
        return false;
    return true;
}

}  // namespace input

// ------------------------------------------------------------ the model's side

bool Model::ReadParameters(std::istream& in, Warnings* warnings)
{
    // Stands in when the caller passes no warnings object, and what it collects is gone when the
    // call returns.
    Warnings silent;
    input::Reader reader(*this, in, warnings ? *warnings : silent);
    // Check runs only after a complete Read, and Derive only on values that passed. Advise comes
    // last because it looks at the finished clouds. After a false the Model holds whatever had
    // been stored so far and should not be used.
    if (!reader.Read() || !reader.Check()) return false;
    Derive();
    return reader.Advise();
}

void Model::ListParameters(std::ostream& out) const
{
    using namespace input;
    // The table hands out writable references; listing only reads them.
    Model& m = const_cast<Model&>(*this);
    // Calls the accessors without testing for null. Values without storage must therefore belong
    // to a keyword that is a group or has its own `shown` function, as those do not come through
    // here.
    auto shown = [&m](const Value& v, scatterer& c) -> std::string {
        std::string text;
        switch (v.kind) {
        case Kind::Real:
            text = Written(v.real(m, c), v.stored);
            break;
        case Kind::Integer:
            text = std::to_string(v.integer(m, c));
            break;
        case Kind::Count:
            text = std::to_string(v.count(m, c));
            break;
        case Kind::Medium:
            text = v.flag(m, c) ? "dust" : "electrons";
            break;
        case Kind::YesNo:
            text = v.flag(m, c) ? "yes" : "no";
            break;
        case Kind::Word:
            break;
        }
        return *v.unit ? text + " " + v.unit : text;
    };
    scatterer unused{};
    bool cloudsListed = false;
    for (const Keyword& k : Keywords()) {
        if (k.group) continue;  // its clouds are listed with the others
        // The first shape keyword in the table prints all clouds, whatever their shape, and the
        // others print nothing. The clouds so appear in one block, in the order of the Model.
        if (k.shape >= 0) {
            if (cloudsListed) continue;
            cloudsListed = true;
            out << "Clouds = " << ScattNum << '\n';
            // Index of the next group not yet listed. Groups without clumps are stepped over, so
            // they do not appear in the listing.
            size_t g = 0;
            for (int i = 0; i < ScattNum; ++i) {
                // A group of clumps by its line: a million clumps list as
                // one, and the digest tells one placement from another.
                if (g < Groups.size() && Groups[g].First == i && Groups[g].Count > 0) {
                    // A group with First 2 and Count 100 is headed "Cloud3to102.", counting from
                    // 1. Moving i by Count - 1 lets the loop's own step land on the cloud after
                    // the group.
                    const ClumpGroup& group = Groups[g++];
                    const std::string key = "Cloud" + std::to_string(i + 1) + "to"
                                            + std::to_string(i + group.Count) + ".";
                    char digest[32];
                    // A fixed 16 hexadecimal digits, leading zeros kept, so that digests of two
                    // runs can be compared as text.
                    snprintf(digest, sizeof digest, "%016llx",
                             static_cast<unsigned long long>(group.Digest));
                    out << key << "Group = " << group.Text << '\n'
                        << key << "Digest = " << digest << '\n';
                    i += group.Count - 1;
                    continue;
                }
                while (g < Groups.size() && Groups[g].First <= i) ++g;
                const Keyword& shape = ShapeOf(Cloud[i]);
                const std::string key = "Cloud" + std::to_string(i + 1) + ".";
                out << key << "Shape = " << shape.name << '\n';
                for (const Value& v : shape.values)
                    out << key << v.label << " = " << shown(v, m.Cloud[i]) << '\n';
            }
            continue;
        }
        // Keywords whose values are not simply held field by field, such as names put together
        // when read, give their own text.
        if (k.shown) {
            // Empty: a keyword that is not there (no Grid line) is not listed.
            const std::string value = k.shown(*this);
            if (!value.empty()) out << k.name << " = " << value << '\n';
            continue;
        }
        // An unlabelled value prints as "PhotonNum = ...", a labelled one as "ContSource.Radius =
        // ... pc". The grain keywords are listed whether or not the model has dust.
        for (const Value& v : k.values)
            out << k.name << (*v.label ? "." : "") << v.label << " = " << shown(v, unused) << '\n';
    }
}
