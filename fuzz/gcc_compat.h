// Force-included when clang builds the core for fuzzing: GCC's vector builtins that clang lacks,
// with GCC's documented meaning (element i of the result is element mask[i] of the input, the index
// taken modulo the element count; with two inputs, of their concatenation). Wide vectors are passed
// in the registers of the instruction set that holds them.
#pragma once
#if defined(__clang__)
#include <type_traits>

#define KOVENDA_SHUFFLE_BODIES                                              \
    V r = a;                                                                \
    constexpr int n = sizeof(V) / sizeof(a[0]);                             \
    for (int i = 0; i < n; ++i) r[i] = a[mask[i] & (n - 1)];                \
    return r;
#define KOVENDA_SHUFFLE2_BODIES                                             \
    V r = a;                                                                \
    constexpr int n = sizeof(V) / sizeof(a[0]);                             \
    for (int i = 0; i < n; ++i) {                                           \
        const int k = mask[i] & (2 * n - 1);                                \
        r[i] = k < n ? a[k] : b[k - n];                                     \
    }                                                                       \
    return r;

template <typename V, typename M, std::enable_if_t<sizeof(V) == 64, int> = 0>
__attribute__((target("avx512f"))) inline V __builtin_shuffle(V a, M mask) { KOVENDA_SHUFFLE_BODIES }
template <typename V, typename M, std::enable_if_t<sizeof(V) == 32, int> = 0>
__attribute__((target("avx"))) inline V __builtin_shuffle(V a, M mask) { KOVENDA_SHUFFLE_BODIES }
template <typename V, typename M, std::enable_if_t<(sizeof(V) <= 16), int> = 0>
inline V __builtin_shuffle(V a, M mask) { KOVENDA_SHUFFLE_BODIES }
template <typename V, typename M, std::enable_if_t<sizeof(V) == 64, int> = 0>
__attribute__((target("avx512f"))) inline V __builtin_shuffle(V a, V b, M mask) { KOVENDA_SHUFFLE2_BODIES }
template <typename V, typename M, std::enable_if_t<sizeof(V) == 32, int> = 0>
__attribute__((target("avx"))) inline V __builtin_shuffle(V a, V b, M mask) { KOVENDA_SHUFFLE2_BODIES }
template <typename V, typename M, std::enable_if_t<(sizeof(V) <= 16), int> = 0>
inline V __builtin_shuffle(V a, V b, M mask) { KOVENDA_SHUFFLE2_BODIES }

#undef KOVENDA_SHUFFLE_BODIES
#undef KOVENDA_SHUFFLE2_BODIES
#endif
