/*
 * Shares one replaceable stop check among all threads.
 */
#include "Stop.h"

#include <atomic>

namespace kovenda_stop {

namespace {
std::atomic<bool (*)()> g_check{nullptr};
}

void SetCheck(bool (*check)()) { g_check = check; }

void Poll() {
    // Loaded once, so a concurrent SetCheck cannot null it before the call.
    bool (*check)() = g_check;
    if (check && check()) throw TStopped();
}

}  // namespace kovenda_stop
