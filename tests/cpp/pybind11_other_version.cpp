// Never built: a CTest test compiles it to show that Pybind11Private.h stops the build under a
// pybind11 version it was not written for (here 2.11), with its message.
#include <pybind11/detail/common.h>

#undef PYBIND11_VERSION_HEX
#define PYBIND11_VERSION_HEX 0x020B0000
#define KOVENDA_VERSION_CHECK_ONLY
#include "Pybind11Private.h"
