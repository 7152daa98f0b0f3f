#include "transport/media.h"

#include "base/numconst.h"
#include "geometry/shapes.h"
#include "numerics/specmath.h"
#include "optics/mie.h"

MediaCross CrossSectionsAt(const Model& model, const Mie& dust, double lambda)
{
    return {TCS, model.HasDust() ? dust.GetCext(lambda) * CmPerParsec : 0};
}

MediaAt MediaAtPoint(const Model& model, const double* p, const MediaCross& cross)
{
    MediaAt at;
    // Asked never to stop, the search offers every cloud that may hold p.
    model.GetCloudSearch().Holding(p, [&](int i) {
        const scatterer& c = model.GetCloud(i);
        if (!InsideCloud(c, p)) return false;
        ++at.Holding;
        const double o = CloudOpacity(c, p, cross);
        if (o > 0) {
            ++at.Contributing;
            at.Sole = i;
            at.Opacity += o;
        }
        return false;
    });
    return at;
}

int InteractingCloud(const Model& model, const double* p, const MediaCross& cross, double total,
                     double u)
{
    // The clouds come in the order MediaAtPoint summed them, so the sum
    // reaches `total` exactly and some cloud always passes the mark.
    const double mark = u * total;
    double sum = 0;
    int chosen = -1, last = -1;
    model.GetCloudSearch().Holding(p, [&](int i) {
        if (chosen >= 0) return false;
        const scatterer& c = model.GetCloud(i);
        if (!InsideCloud(c, p)) return false;
        const double o = CloudOpacity(c, p, cross);
        if (!(o > 0)) return false;
        last = i;
        sum += o;
        if (sum > mark) chosen = i;
        return false;
    });
    return chosen >= 0 ? chosen : last;
}

MediaWalk::MediaWalk(const Model& model, const MediaCross& cross, const double* start,
                     const double* dir)
    : TheModel(model), Cross(cross), Dir(dir)
{
    Equal(Pos, start);
    Equal(Mid, start);
}

bool MediaWalk::Next()
{
    const Model& model = TheModel;
    double d = model.GetMaxExp();
    const int cloud = model.GetCloudSearch().NearestBorder(Pos, Dir, d, [&](int i, double& bound) {
        BorderAhead(model.GetCloud(i), bound, Pos, Dir);
    });
    // No border ahead, where a cloud's rounding hides its far side: the
    // stretch runs out of the model, so that the walk always moves on.
    if (cloud < 0) d = model.GetMaxExp();
    Len = d + model.GetGap();
    double half[3];
    SMult(half, Len / 2, Dir);
    VecSum(Mid, Pos, half);
    At = MediaAtPoint(model, Mid, Cross);
    return At.Holding > 0;
}

void MediaWalk::Advance()
{
    double step[3];
    SMult(step, Len, Dir);
    VecSum(Pos, Pos, step);
}

double WalkDepth(const Model& model, const MediaCross& cross, const double* start,
                 const double* dir, double enough, double* end)
{
    MediaWalk walk(model, cross, start, dir);
    double tau = 0;
    for (;;) {
        const bool held = walk.Next();
        if (held) tau += walk.Media().Opacity * walk.Length();
        walk.Advance();
        if (!held || tau > enough) break;
    }
    Equal(end, walk.Start());
    return tau;
}
