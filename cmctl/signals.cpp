/* How watch and monitor learn that the user wants them to stop. */
#include <signal.h>

#include "commands.h"

namespace cmctl {

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int)
{
    stopRequested = 1;
}

} // namespace

/*
 * Without SA_RESTART, so that the signal cuts a wait short; the library
 * polls its pipe again for one more timeout at most.
 */
void StopOnSignals()
{
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool StopRequested()
{
    return stopRequested != 0;
}

} // namespace cmctl
