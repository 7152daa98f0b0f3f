#include "recording/resultfile.h"

#include <ctime>
#include <ostream>

#include "base/numconst.h"
#include "base/savefile.h"
#include "model/model.h"
#include "optics/mie.h"

void WriteResultHeader(std::ostream& out, const std::string& name, long sampled, const Model& model)
{
    const std::string dust = DustModelStem(model.DustFileName());
    time_t now = time(nullptr);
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
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        out << c.Type << ' ';
        const ShapeCode shape = ShapeCodeOf(c);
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
    for (int q = 0; q < 4; ++q)
        files.push_back({prefix + letters[q], ".vel",
                         [&row, q](std::ostream& out, int t, int p) { row(out, q, t, p); }});
    return SaveResultFiles(files, "result file", sampled, model);
}
