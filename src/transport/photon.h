// One photon packet: where it is, where it flies, its polarisation (I, Q, U,
// V referred to the frame rows 1 and 2) and wavelength, and the methods that
// emit, move and scatter it. The run reuses one Photon; Reset re-initialises
// every field, so nothing is allocated per packet.
#ifndef VELMOR_PHOTON_H
#define VELMOR_PHOTON_H

#include "geometry/shapes.h"
#include "model/model.h"

class Mie;

class Photon {
public:
    int GetFlag() const { return ScattFlag; }
    void SetScattFlag(int flag) { ScattFlag = flag; }
    int GetScattNum() const { return ScattNum; }
    void GetPosition(double* p) const;
    void SetPosition(const double* p);
    double GetDirect1() const { return Frame[0][0]; }
    double GetDirect2() const { return Frame[0][1]; }
    double GetDirect3() const { return Frame[0][2]; }
    const double (*GetFrame() const)[3] { return Frame; }
    double GetI() const { return I; }
    double GetQ() const { return Q; }
    double GetU() const { return U; }
    double GetV() const { return V; }
    double GetW() const { return W; }
    double GetLambda() const { return Lambda; }
    double GetCrossSect() const { return CrossSect; }
    // The wavelength as the source drew it, before the shift by its outflow,
    // and the outflow speed (km/s, 0 for none): what an estimator needs to
    // shift the emission into any other direction.
    double GetEmitLambda() const { return EmitLambda; }
    double GetEmitSpeed() const { return EmitSpeed; }
    bool Absorbed() const { return IsAbsorbed; }
    // The length in pc of the path flown since emission, for the delays:
    // only accumulated, never read by the transport.
    double GetPathLength() const { return PathLength; }
    void SetPathLength(double path) { PathLength = path; }
    double GetDistance() const;
    // Leaves ScattFlag, ScattNum and CrossSect as they were.
    void SetPhotonData(const double* position, const double (*frame)[3], double i, double q,
                       double u, double v, double w, double lambda);

    // Rotates the whole frame about its row `axis` (right-hand rule).
    void TurnDirection(int axis, double angle);
    // The same with the angle given by its sine and cosine.
    void TurnDirection(int axis, double sinAngle, double cosAngle);
    // Turns the polarisation reference by psi about the direction of flight.
    void TurnPolarPlane(double psi);
    // Brings row 2 into the meridian plane of the direction (phi, theta).
    void AdjustFrame(double phi, double theta);
    // The polarisation of the mirror image through the plane z = 0, in the
    // mirrored meridian frame: a reflection reverses the sense of U and V.
    void ReflectPolarisation()
    {
        U = -U;
        V = -V;
    }
    // Relativistic Doppler factor for velocity v (km/s) along the current
    // direction: into a moving scatterer's frame (true) or out of a moving
    // emitter's (false).
    void LambdaShift(bool toward, const double* v);

    // Emission.
    void Reset(const Model& model);
    double GetLineLambda(const Model& model, int which, double r) const;

    // Propagation.
    bool InsideCloud(const scatterer& cloud) const;
    // Reads nothing of a photon: any point and direction (BorderAhead).
    static void FindNextBorder(const scatterer& cloud, double& bound, const double* point,
                               const double* dir);
    bool ShiftToNextScatt(const Model& model, const Mie& dust);
    // Flies to the next interaction (true; ScattFlag then names the cloud
    // whose medium interacts) or out of the clouds (false). In a cloud that
    // shares its volume the flight walks the summed opacity of every medium
    // on its way; elsewhere it is the one-cloud flight below.
    bool Proceed(const Model& model, const Mie& dust);
    // The one-cloud flight: a free path in the current cloud's medium alone,
    // ending at its first border.
    bool Proceed(const Model& model);

    // Electron scattering.
    void ElectronScattering(const Model& model);
    static double GetElecScattTheta(double r);
    static double GetElecScattPhi(double r, double p, double theta);
    void ElectTurnTheta(double theta);

    // Dust scattering or absorption.
    void DustScattering(const Model& model, const Mie& dust);
    double GetDustScattTheta(double r, const Mie& dust) const;
    double GetDustScattPhi(double r, const Mie& dust, double p, double theta) const;
    void DustTurnTheta(const Mie& dust, double theta);

private:
    // The electron scattering matrix for cos(theta) c, with renormalisation.
    void ElectronMatrix(double c);
    // Outflow velocity of cloud material at the current position; false where
    // there is none (a still cloud, or the origin, which has no direction).
    bool OutflowVelocity(double speed, double* u) const;
    // Proceed through overlapping media: one optical depth, walked across
    // the borders of every cloud met until it is used up or the path has
    // left every cloud.
    bool WalkMedia(const Model& model, const Mie& dust);

    // Reset sets every field; these only keep a photon that has not been
    // emitted yet well defined.
    int ScattFlag = NoCloud;
    int ScattNum = 0;
    double Position[3] = {0, 0, 0};
    double Frame[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double I = 1, Q = 0, U = 0, V = 0;
    double Lambda = 0;
    double W = 1;
    double CrossSect = TCS;
    bool IsAbsorbed = false;
    double EmitLambda = 0;
    double EmitSpeed = 0;
    double PathLength = 0;
};

// The wavelength lambda seen from a direction dir: into the frame of matter
// moving with velocity v (km/s) (toward), or out of it; Photon::LambdaShift
// for any direction.
double ShiftedLambda(double lambda, bool toward, const double* v, const double* dir);
// The radial outflow velocity u of matter moving at `speed` at `position`;
// false where there is none (speed 0, or the origin, which has no direction).
bool OutflowVelocity(double speed, const double* position, double* u);
// The velocity u at `position` of the medium a packet's flag names: a
// cloud's outflow, or a grid's (its velocity images where it has them).
bool MediumVelocity(const Model& model, int flag, const double* position, double* u);

#endif
