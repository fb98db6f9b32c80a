/* Guest side of the interpreter benchmark's game-host road: a plain compute
   program with no device access, a bitwise CRC-32 and a heapsort over 64 KiB
   of generated data, a few rounds. Tight loops of a handful of instructions
   with a branch each, so that what a run costs at every control transfer
   shows. Its data has pages of its own, as a game's mostly has; built with
   COMPUTE_DATA_ALIGN 4 the data follows the code at once, and the stores to
   the data's first words (the heap's top, which every sift starts from) land
   in the page the code runs in, clearing its execution marks over and over.
   main's result (the rounds' checks folded) also goes to the results word. */
#include <stdint.h>

#define COMPUTE_RESULTS_ADDR 0x80100000u
#define COMPUTE_WORDS 16384u /* 64 KiB */
#define COMPUTE_ROUNDS 9
#ifndef COMPUTE_DATA_ALIGN
#define COMPUTE_DATA_ALIGN 4096
#endif

static uint32_t s_data[COMPUTE_WORDS] __attribute__((aligned(COMPUTE_DATA_ALIGN)));

static void fill(uint32_t seed)
{
    uint32_t state = seed;
    for (uint32_t i = 0; i < COMPUTE_WORDS; ++i) {
        state = state * 1103515245u + 12345u;
        s_data[i] = state ^ (state >> 15);
    }
}

static uint32_t crc32_bitwise(const uint8_t* p, uint32_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void sift_down(uint32_t* a, uint32_t root, uint32_t end)
{
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= end) return;
        if (child + 1 < end && a[child] < a[child + 1]) ++child;
        if (a[root] >= a[child]) return;
        const uint32_t t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

static void heapsort(uint32_t* a, uint32_t n)
{
    for (uint32_t i = n / 2; i-- > 0;) sift_down(a, i, n);
    for (uint32_t end = n - 1; end > 0; --end) {
        const uint32_t t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end);
    }
}

int main(void)
{
    uint32_t check = 0;
    for (uint32_t round = 0; round < COMPUTE_ROUNDS; ++round) {
        fill(0x1234567u + round);
        check = check * 31u + crc32_bitwise((const uint8_t*)s_data, sizeof s_data);
        heapsort(s_data, COMPUTE_WORDS);
        for (uint32_t i = 1; i < COMPUTE_WORDS; ++i) check += s_data[i - 1] <= s_data[i] ? 0u : 1u << 20;
        check ^= s_data[COMPUTE_WORDS / 2];
    }
    *(volatile uint32_t*)COMPUTE_RESULTS_ADDR = check;
    return (int)check;
}
