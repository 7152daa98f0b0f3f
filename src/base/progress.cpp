/*
 * Draws a progress line on standard error, only when that is a terminal and the total is positive.
 * Threads may call Update together, since the time of the last drawing is atomic.
 */
#include "base/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ProgressBar::ProgressBar(const char* what, int64_t total)
    : What(what), Total(total), Enabled(isatty(2) && total > 0), Start(Now()), Last(0)
{
}

void ProgressBar::Update(int64_t done)
{
    if (!Enabled) return;
    const double now = Now();
    // Of several threads that read the same time, the exchange lets one through.
    double last = Last.load();
    // Twice a second at most, and only one thread draws.
    if (now - last < 0.5 || !Last.compare_exchange_strong(last, now)) return;
    const double rate = done / (now - Start + 1e-9);
    const double eta = rate > 0 ? (Total - done) / rate : 0;
    fprintf(stderr, "\r%s %5.1f%%  %.3g/s  %.0f s left   ", What, 100.0 * done / Total, rate, eta);
    fflush(stderr);
    Shown = true;
}

void ProgressBar::Finish()
{
    // Clears the line only if one was drawn since the last Finish.
    if (!Shown.exchange(false)) return;
    fprintf(stderr, "\r%*s\r", 64, "");
    fflush(stderr);
}
