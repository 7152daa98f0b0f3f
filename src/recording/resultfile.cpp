#include "recording/resultfile.h"

#include <ctime>
#include <ostream>

#include "base/numconst.h"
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
