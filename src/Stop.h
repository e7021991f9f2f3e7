// Long calls ask every so often whether they should stop. The Python binding installs a check that
// runs pending signal handlers (Ctrl-C's KeyboardInterrupt, say); the core knows nothing of Python.
#pragma once

#include <exception>

namespace kovenda_stop {

// Thrown out of a call whose check said stop. Whatever stopped it (a Python exception, say) was
// recorded by the check itself.
struct TStopped : std::exception {
    const char* what() const noexcept override { return "the call was stopped"; }
};

// The check: true means stop. None is installed at first.
void SetCheck(bool (*check)());

// Runs the check; throws TStopped when it says stop.
void Poll();

}  // namespace kovenda_stop
