#include "observe.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "model.h"
#include "numconst.h"
#include "photon.h"
#include "specmath.h"

namespace {

// floor(v) as a bin index clamped into 0 .. n - 1 (NaN goes to 0).
int BinIndex(double v, int n)
{
    if (!(v >= 0)) return 0;
    if (v >= n) return n - 1;
    return static_cast<int>(v);
}

}  // namespace

Monitor::Monitor() : Columns(new Column[ScreenNumThetaMax]) {}

bool LocatePhoton(Photon& photon, const Model& model, int& thetaBin, int& phiBin, int& lambdaBin)
{
    const int nPhi = model.ScreenNumPhi();
    const int nTheta = model.ScreenNumTheta();
    const double width = TwoPi / nPhi;
    double d[3] = {photon.GetDirect1(), photon.GetDirect2(), photon.GetDirect3()};
    double phi, theta;
    SphericalCoords(d, phi, theta);
    bool mirrored = false;
    if (model.GetPlaneSymmetry()) {
        // A photon escaping downwards is recorded as its mirror image upwards.
        if (d[2] < 0) {
            photon.TurnDirection(0, pi);
            d[2] = -d[2];
            mirrored = true;
        }
        thetaBin = BinIndex(floor(nTheta * (1 - d[2])), nTheta);
    } else {
        thetaBin = BinIndex(floor(nTheta * (0.5 * (1 - d[2]))), nTheta);
    }
    photon.AdjustFrame(phi, theta);
    // The half turn alone would keep U and V, so the two hemispheres of a
    // symmetric model would cancel them; the mirror image has them reversed.
    if (mirrored) photon.ReflectPolarisation();
    phiBin = BinIndex(floor(phi / width), nPhi);
    lambdaBin = WavelengthBin(photon.GetLambda(), model);
    return lambdaBin >= 0;
}

void Monitor::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (LocatePhoton(photon, model, t, p, bin)) Columns[t][p].Add(bin, photon);
}

void Monitor::Add(const Tally& tally, const Model& model)
{
    for (int t = 0; t < model.ScreenNumTheta(); ++t)
        for (int p = 0; p < model.ScreenNumPhi(); ++p)
            Columns[t][p].AddSums(tally.Cell(t, p), model.res());
}

Tally::Tally(const Model& model)
    : PhiBins(model.ScreenNumPhi()), Res(model.res()),
      Sums(static_cast<size_t>(model.ScreenNumTheta()) * PhiBins * 4 * Res, 0.0)
{
}

void Tally::Clear() { std::fill(Sums.begin(), Sums.end(), 0.0); }

void Tally::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (!LocatePhoton(photon, model, t, p, bin)) return;
    double* cell = &Sums[(t * PhiBins + p) * 4 * Res];
    const double w = photon.GetW();
    cell[bin] = cell[bin] + w * photon.GetI();
    cell[Res + bin] = cell[Res + bin] + w * photon.GetQ();
    cell[2 * Res + bin] = cell[2 * Res + bin] + w * photon.GetU();
    cell[3 * Res + bin] = cell[3 * Res + bin] + w * photon.GetV();
}

void Monitor::WriteResult(std::ostream& out, int quantity, const std::string& name, long sampled,
                          const Model& model) const
{
    std::string dust = model.DustFileName();
    dust.resize(dust.size() - 4);  // without ".dst"
    time_t now = time(nullptr);
    out << name << " Velmor version 1.0 " << dust << ' ' << ctime(&now) << '\n';

    const contregion& ctr = model.GetCTR();
    out << sampled << ' ' << model.PhotonNum() << ' ' << model.LambdaMin() << ' '
        << model.LambdaMax() << ' ' << model.LambdaRange() << ' ' << ctr.Radius << ' '
        << ctr.HalfHeight << ' ' << ctr.HalfWidth << ' ' << ctr.SpectIndex << ' '
        << ctr.Velocity << ' ';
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
        if (c.Type == 0 || c.Type == 1)
            out << c.ParA << ' ' << c.ParB << ' ' << c.ParC << ' ';
        else if (c.Type == 2)
            out << c.ParB << ' ' << c.ParC << ' ' << c.Angle * 57.295779513082195 << ' ';
        else
            out << c.Centre[0] << ' ' << c.Centre[1] << ' ' << c.Centre[2] << ' ' << c.ParB << ' ';
        out << c.Dust << ' ' << c.Density << ' ' << c.Velocity << ' ';
    }
    out << "\n\n*****\n\n";

    for (int t = 0; t < model.ScreenNumTheta(); ++t) {
        for (int p = 0; p < model.ScreenNumPhi(); ++p) {
            Columns[t][p].SaveCurve(out, quantity, model);
            out << '\n';
        }
        out << '\n';
    }
}

bool Monitor::SaveResults(long sampled, const Model& model) const
{
    static const char letters[] = "IQUV";
    bool ok = true;
    for (int q = 0; q < 4; ++q) {
        const std::string name = std::string(model.OutputFileName()) + letters[q];
        const std::string file = name + ".vel";
        // Written aside and renamed when complete, so an interrupted save never
        // leaves a partial result file behind.
        const std::string temp = file + ".tmp" + std::to_string(getpid());
        const char* failure = nullptr;
        int err = 0;
        {
            std::ofstream out(temp, std::ios::out | std::ios::trunc);
            if (!out) {
                failure = "cannot create";
                err = errno;
            } else {
                WriteResult(out, q, name, sampled, model);
                out.close();
                if (!out) {
                    failure = "cannot write";
                    err = errno;
                }
            }
        }
        if (!failure && rename(temp.c_str(), file.c_str()) != 0) {
            failure = "cannot replace";
            err = errno;
        }
        if (failure) {
            unlink(temp.c_str());
            std::cerr << "Error - " << failure << " result file '" << file
                      << "': " << (err ? strerror(err) : "unknown error") << "!\n";
            ok = false;
        }
    }
    return ok;
}
