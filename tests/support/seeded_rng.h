// A small seeded generator for tests that draw random guest lives: the same
// seed gives the same numbers on every machine and library, unlike the
// standard distributions.
#pragma once

#include <cstdint>

struct SeededRng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};
