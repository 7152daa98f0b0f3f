// The keywords of input.par, in one table: for each keyword the words it
// takes, where and how each value is stored, what it must be to mean
// something, and its name and unit in the parameter listing. The reader,
// the checks and the listing all walk this table, so a keyword is added
// (or a shape: one Shape row with its geometry functions) in one place.
#ifndef VELMOR_KEYWORDS_H
#define VELMOR_KEYWORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace input {

// How a value word is read.
enum class Kind {
    Real,     // atof
    Integer,  // atoi, clamped into the int range
    Count,    // atol, 64 bits
    Medium,   // true exactly for "dust"
    YesNo,    // true exactly for "yes"
    Word,     // kept as written; the keyword's Store hook keeps it
};

// How a real is kept: as written or in the unit the code computes with.
// The conversions are the reader's arithmetic, so they must not change.
enum class Stored {
    AsWritten,
    Halved,       // x * 0.5: full width to half width
    Fraction,     // x * 0.01: percent to fraction
    Radians,      // x * Degree
    OverHundred,  // x / 100: percent to fraction
};

// What a value must be for the model to mean something. Checked after the
// whole file is read, on the value that counts (the last one given).
struct Limit {
    enum Rule { Any, NotNegative, Positive, AtLeast, Range, BelowLight, OpeningAngle } rule = Any;
    double lo = 0, hi = 0;
};

template <typename T>
using Ref = T& (*)(Model&, scatterer&);

struct Value {
    const char* label;  // after "Keyword." in the listing; "" for a keyword of one value
    Kind kind;
    const char* unit;  // as written in input.par; "" for none
    Stored stored = Stored::AsWritten;
    Limit limit = {};
    // The storage, in the model (first argument) or, for a shape keyword,
    // in the cloud it adds (second argument). Exactly the one of the kind:
    // real for Real, integer for Integer, count for Count, flag for
    // Medium and YesNo; none for Word. An Integer or Count of a group
    // keyword may have none: its word is all there is.
    Ref<double> real = nullptr;
    Ref<int> integer = nullptr;
    Ref<int64_t> count = nullptr;
    Ref<bool> flag = nullptr;
};

// One value word as read, converted as its Kind says.
struct Word {
    std::string text;  // as written, cut at a NUL byte
    double real = 0;
    int64_t integer = 0;
    bool flag = false;
};

struct Keyword {
    const char* name;
    std::vector<Value> values;
    // A shape keyword adds one cloud of this Type; -1 for the others.
    int shape = -1;
    // Limits bind only when a cloud holds dust (the grain parameters).
    bool dustOnly = false;
    // Adds a group of Sphere clouds (clumps): its values are checked as they
    // are read, and the listing shows the clouds it added.
    bool group = false;
    // Its first word names a shape keyword, whose size values (all but
    // medium, density and outflow) follow before `values`.
    bool hosted = false;
    // For keywords with Word values: stores the words, or says why it
    // cannot (the refusal's text; empty when stored).
    std::string (*store)(Model&, const std::vector<Word>&) = nullptr;
    // For keywords with Word values: the one value of the listing.
    std::string (*shown)(const Model&) = nullptr;
};

// Every keyword except "end", in the order of the parameter listing.
const std::vector<Keyword>& Keywords();
// The keyword named exactly `name`, or null.
const Keyword* Find(const std::string& name);
// The shape keyword of a cloud; its Type decides (anything unknown is a Sphere).
const Keyword& ShapeOf(const scatterer& cloud);

// A stored real as the shortest word that the reader turns back into
// exactly this value.
std::string Written(double stored, Stored how);

}  // namespace input

#endif
