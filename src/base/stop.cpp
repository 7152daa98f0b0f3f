#include "stop.h"

#include <csignal>

std::atomic<int> StopSignal{0};

namespace {

void OnStopSignal(int sig) { StopSignal.store(sig); }

}  // namespace

void InstallStopHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
