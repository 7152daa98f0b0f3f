#include "stop.h"

#include <csignal>
#include <initializer_list>

std::atomic<int> StopSignal{0};

namespace {

void OnStopSignal(int sig)
{
    // After a hang-up the terminal is gone: the closing messages must not
    // end the run by a broken pipe before its files are saved.
    if (sig == SIGHUP) signal(SIGPIPE, SIG_IGN);
    StopSignal.store(sig);
}

}  // namespace

void InstallStopHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}
