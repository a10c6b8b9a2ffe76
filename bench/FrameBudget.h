// The frame budget scripts/bench_peers.sh gives every contender: with PELMOR_BENCH_FRAMES set, a
// benchmark runs exactly that many frames (rounded down to whole blocks), so that each does the
// same work as the peers; without it, the library's own timing decides.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

inline void setFrameBudget(benchmark::internal::Benchmark* b, int block) {
    long frames = 0;
    if (const char* f = std::getenv("PELMOR_BENCH_FRAMES")) frames = std::atol(f);
    if (frames >= block) {
        b->Iterations(frames / block);
    } else {
        b->MinTime(0.5);
    }
}
