/*
 * Sizes the moments to polar times azimuth cells; batches starts null.
 */
#include "recording/sums.h"

#include "model/model.h"

RunSums::RunSums(const Model& model)
    : monitor(model), moments(model.ScreenNumTheta() * model.ScreenNumPhi(), model.res())
{
}
