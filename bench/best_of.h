#pragma once
// The in-process benchmarks' one timing rule: the best of several rounds, in milliseconds, so that
// a busy machine's bursts fall out.

#include <algorithm>
#include <chrono>

template <class F>
double best_ms(F f, int rounds = 10) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}
