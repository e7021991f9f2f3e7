// The one instruction-set dispatch of the vector kernels: Run* compile the kernel body given to them for
// an instruction set, the lane width W passed as a compile-time constant (`lanes`); bodies are always
// inlined into them, so their vector code is that instruction set's. Every set runs the same source:
// the same operations in the same order. The vector sets come with FMA, used only where a kernel asks
// for a fused multiply-add (nothing is contracted).
#pragma once

#include <type_traits>

#include "Kernels.h"

namespace kovenda_kernels {

template <typename Body>
__attribute__((noinline)) void RunGeneric(const Body& body) {
    body(std::integral_constant<int, 2>());
}
template <typename Body>
__attribute__((target("avx2,fma"), noinline)) void RunAvx2(const Body& body) {
    body(std::integral_constant<int, 4>());
}
template <typename Body>
__attribute__((target("avx512f,fma"), noinline)) void RunAvx512(const Body& body) {
    body(std::integral_constant<int, 8>());
}
// Runs `body` for the active instruction set (ActiveIsa).
template <typename Body>
inline void Dispatch(const Body& body) {
    switch (ActiveIsa()) {
        case TIsa::Avx512: return RunAvx512(body);
        case TIsa::Avx2: return RunAvx2(body);
        default: return RunGeneric(body);
    }
}

}  // namespace kovenda_kernels
