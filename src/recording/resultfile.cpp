/*
 * Turns a run's parameters and sums into the text of its result files. WriteResultHeader echoes
 * the model, WriteResultBlock lays out the grid and asks a callback for each cell's numbers, and
 * SaveResultFiles joins the two for each file. SaveSpectra builds on that by binding one callback
 * to the four Stokes quantities. The echo is a plain sequence of values without labels, so their
 * order is the format.
 */
#include "recording/resultfile.h"

#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>
#include <vector>

#include "base/numconst.h"
#include "base/savefile.h"
#include "model/model.h"
#include "optics/mie.h"

void WriteResultHeader(std::ostream& out, const std::string& name, long sampled, const Model& model)
{
    const std::string dust = DustModelStem(model.DustFileName());
    time_t now = time(nullptr);
    // The string from ctime already ends in a newline, so the one added here makes the empty line
    // after the identification line.
    out << name << " Velmor version 1.0 " << dust << ' ' << ctime(&now) << '\n';

    const contregion& ctr = model.GetCTR();
    out << sampled << ' ' << model.PhotonNum() << ' ' << model.LambdaMin() << ' '
        << model.LambdaMax() << ' ' << model.LambdaRange() << ' ' << ctr.Radius << ' '
        << ctr.HalfHeight << ' ' << ctr.HalfWidth << ' ' << ctr.SpectIndex << ' ' << ctr.Velocity
        << ' ';
    for (const lineregion* l : {&model.GetBLR(), &model.GetNLR()})
        out << l->Geom1 << ' ' << l->Geom2 << ' ' << l->Geom3 << ' ' << l->LineCentre << ' '
            << l->LineHalfWidth << ' ' << l->Share << ' ' << l->Velocity << ' ';
    double comp[3];
    model.GetComp(comp);
    out << model.ScreenNumPhi() << ' ' << model.ScreenNumTheta() << ' ' << model.res() << ' '
        << model.GetPlaneSymmetry() << ' ' << model.RadiusMin() << ' ' << model.RadiusMax() << ' '
        << model.GetRadAlpha() << ' ' << comp[0] << ' ' << comp[1] << ' ' << comp[2] << ' '
        << model.GetRadNum() << ' ' << model.GetLamNum() << ' ' << model.GetGap() << ' '
        << model.GetScattNum() << ' ';
    const std::vector<ClumpGroup>& groups = model.GetClumpGroups();
    // g only moves forward as i rises, which relies on the groups being ordered by First.
    size_t g = 0;
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        while (g < groups.size() && groups[g].First + groups[g].Count <= i) ++g;
        if (g < groups.size() && groups[g].First == i) {
            // A group of clumps as one entry of code 4 that stands for its
            // clouds: their count, the words of its line (which place them
            // again), the digest of their centres and radii, and the
            // medium, density and outflow they share.
            const ClumpGroup& group = groups[g];
            std::vector<std::string> words;
            std::istringstream text(group.Text);
            for (std::string w; text >> w;) words.push_back(w);
            char digest[32];
            snprintf(digest, sizeof digest, "%016llx",
                     static_cast<unsigned long long>(group.Digest));
            // The word count precedes the words because their number varies from group to group.
            out << GroupCode << ' ' << group.Count << ' ' << words.size() << ' ';
            for (const std::string& w : words) out << w << ' ';
            out << digest << ' ' << c.Dust << ' ' << c.Density << ' ' << c.Velocity << ' ';
            // Skips the clouds the entry stands for, less one for the loop's own increment. With
            // First 2 and Count 3, i goes from 2 to 4, the loop makes it 5, and the while above
            // then passes the group since 2 + 3 <= 5.
            i += group.Count - 1;
            continue;
        }
        out << c.Type << ' ';
        const ShapeCode shape = ShapeCodeOf(c);
        // The shape decides which values follow the type code, and how many: three for torus,
        // cylinder and cone, four for the rest.
        if (shape == TorusShape || shape == CylinderShape)
            out << c.ParA << ' ' << c.ParB << ' ' << c.ParC << ' ';
        else if (shape == ConeShape)
            out << c.ParB << ' ' << c.ParC << ' ' << c.Angle * RadianInDegrees << ' ';
        else
            out << c.Centre[0] << ' ' << c.Centre[1] << ' ' << c.Centre[2] << ' ' << c.ParB << ' ';
        out << c.Dust << ' ' << c.Density << ' ' << c.Velocity << ' ';
    }
    out << "\n\n*****\n\n";
}

void WriteResultBlock(std::ostream& out, const Model& model, const CellRow& row)
{
    for (int t = 0; t < model.ScreenNumTheta(); ++t) {
        for (int p = 0; p < model.ScreenNumPhi(); ++p) {
            row(out, t, p);
            out << '\n';
        }
        out << '\n';
    }
}

bool SaveResultFiles(const std::vector<ResultFile>& files, const char* what, long sampled,
                     const Model& model)
{
    bool ok = true;
    // SaveOrSay stands left of the &&, so it runs for each file even after one has failed.
    for (const ResultFile& f : files)
        ok = SaveOrSay(f.name + f.extension, what,
                       [&](std::ostream& out) {
                           WriteResultHeader(out, f.name, sampled, model);
                           WriteResultBlock(out, model, f.row);
                       })
             && ok;
    return ok;
}

bool SaveSpectra(
    const std::string& prefix, long sampled, const Model& model,
    const std::function<void(std::ostream&, int quantity, int thetaBin, int phiBin)>& row)
{
    static const char letters[] = "IQUV";
    std::vector<ResultFile> files;
    // q is captured by value so that each file keeps its own quantity. row is captured by
    // reference, which holds because the files are saved before this function returns.
    for (int q = 0; q < 4; ++q)
        files.push_back({prefix + letters[q], ".vel",
                         [&row, q](std::ostream& out, int t, int p) { row(out, q, t, p); }});
    return SaveResultFiles(files, "result file", sampled, model);
}
