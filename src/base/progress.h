// Progress of long work on standard error, when it is a terminal: a
// throttled line with the share done, the rate and the time left. Standard
// output never sees it. Update may be called from any thread.
#ifndef VELMOR_PROGRESS_H
#define VELMOR_PROGRESS_H

#include <atomic>
#include <cstdint>

class ProgressBar {
public:
    ProgressBar(const char* what, int64_t total);
    ~ProgressBar() { Finish(); }
    void Update(int64_t done);
    void Finish();

private:
    const char* What;
    int64_t Total;
    bool Enabled;
    double Start;
    std::atomic<double> Last;
    std::atomic<bool> Shown{false};
};

#endif
