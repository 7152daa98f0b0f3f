// The media of a model where clouds overlap: the opacity each cloud gives
// at a point, their sum over every cloud that holds it, and the walk of a
// ray through that sum from border to border. Clouds that keep apart never
// come here: their flights stay on the one-cloud path of Photon::Proceed.
#ifndef VELMOR_MEDIA_H
#define VELMOR_MEDIA_H

#include "model/model.h"

class Mie;

// What one unit of density of each medium takes out per pc at one
// wavelength: the cross-sections times cm per pc.
struct MediaCross {
    double Electron;
    double Dust;  // 0 in a model without dust
};
MediaCross CrossSectionsAt(const Model& model, const Mie& dust, double lambda);

// The opacity (per pc) of a cloud's medium at a point: the one question the
// walk asks of a cloud. A uniform cloud answers the same everywhere. A cloud
// whose density varies answers for the point, and reports the walls across
// which it changes as borders, so that every stretch of the walk stays
// uniform in every cloud.
inline double CloudOpacity(const scatterer& cloud, const double* point, const MediaCross& cross)
{
    (void)point;
    return (cloud.Dust ? cross.Dust : cross.Electron) * cloud.Density;
}

// The media at one point: their summed opacity, how many clouds hold the
// point, how many of those have an opacity there, and the last such one.
struct MediaAt {
    double Opacity = 0;
    int Holding = 0;
    int Contributing = 0;
    int Sole = -1;  // the cloud when only one contributes
};
MediaAt MediaAtPoint(const Model& model, const double* p, const MediaCross& cross);

// The cloud whose medium interacts at p, in proportion to its share of the
// opacity `total` that MediaAtPoint found there: u uniform in [0, 1).
int InteractingCloud(const Model& model, const double* p, const MediaCross& cross, double total,
                     double u);

// A ray through the summed media, one stretch at a time: from the start to
// the nearest border of any cloud ahead, and on beyond it by the model's
// Gap, so that the next search starts clear of that border. A stretch's
// media are those of its middle, away from both ends' rounding.
class MediaWalk {
public:
    MediaWalk(const Model& model, const MediaCross& cross, const double* start, const double* dir);
    // Finds the stretch ahead of Start(): false when no cloud holds it (the
    // ray has left every cloud at Start(); a walk that goes on from the
    // stretch's end has crossed empty space to the next border, or out of
    // the model when none lies ahead).
    bool Next();
    // Moves Start() to the end of the stretch that Next found.
    void Advance();
    const double* Start() const { return Pos; }
    const double* Middle() const { return Mid; }
    double Length() const { return Len; }
    const MediaAt& Media() const { return At; }

private:
    const Model& TheModel;
    const MediaCross Cross;
    const double* Dir;
    double Pos[3];
    double Mid[3];
    double Len = 0;
    MediaAt At;
};

// The optical depth from `start` along `dir` through the summed media until
// the ray leaves every cloud (or the depth passes `enough`); `end` receives
// the end of the stretch where it stopped: beyond the empty stretch after
// the last cloud, at the next border ahead (or out of the model).
double WalkDepth(const Model& model, const MediaCross& cross, const double* start,
                 const double* dir, double enough, double* end);

#endif
