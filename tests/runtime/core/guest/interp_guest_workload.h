/* A deterministic integer workload compiled twice: for the guest (MIPS I, run
   through the interpreter) and for the host (the expected results). It
   exercises every instruction class a compiler emits for integer C: ALU and
   shifts, compares, multiply and divide (results from HI and LO), byte,
   half-word and word loads and stores with both extensions, unaligned
   accesses (LWL/LWR/SWL/SWR), calls and returns with a stack, calls through
   pointers and jump tables. It avoids everything whose result differs
   between the two machines: signed overflow, division by zero, floating
   point, 64-bit division. Plain C, valid as C++. */
#ifndef INTERP_GUEST_WORKLOAD_H
#define INTERP_GUEST_WORKLOAD_H

#include <stdint.h>

/* The guest programs write their results here. With the harness's 0x1FFFFF mask this is RAM offset
   0x100000, which must stay clear of the guest's code and stack. */
#define IGW_RESULTS_ADDR 0x80100000u
/* Slot 0 is the combined value, and igw_run fills slots 1 to 9 by fixed index, so a new result
   needs both places changed. */
#define IGW_RESULT_COUNT 10
#define IGW_BENCH_ROUNDS 40

/* Dropping the low three bits, which have very short cycles in such a generator, also keeps
   results below 0x20000000. igw_divide and igw_sort rely on that bound to stay clear of signed
   overflow. */
static inline uint32_t igw_next(uint32_t* state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 3;
}

static inline uint32_t igw_arith(uint32_t seed)
{
    uint32_t a = seed, b = seed ^ 0x9E3779B9u, acc = 0;
    for (int i = 0; i < 64; ++i) {
        a = a + (b << 3) - (b >> 5);
        b = b ^ (a >> 7) ^ (uint32_t)((int32_t)a >> 11);
        acc += a * b;
        /* High word of the unsigned product; the next line takes the signed one, which differs
           when an operand has its top bit set. */
        acc ^= (uint32_t)(((uint64_t)a * b) >> 32);
        acc += (uint32_t)(((int64_t)(int32_t)a * (int32_t)b) >> 32);
        /* Rotate left by i mod 32. The outer mask turns a right shift of 32, undefined in C, into
           0, so at i = 0 and 32 acc stays as it is. */
        acc = (acc << (i & 31)) | (acc >> ((32 - (i & 31)) & 31));
        /* Signed and unsigned compares, against registers and constants; 70000 does not fit a
           16-bit immediate, while -5 does. */
        acc -= (uint32_t)(a < b) + (uint32_t)((int32_t)a < (int32_t)b) + (uint32_t)((int32_t)a < -5) + (a < 70000u);
        acc |= ~(a | b) & 0x00F000F0u;
    }
    return acc;
}

static inline uint32_t igw_divide(uint32_t seed)
{
    uint32_t state = seed, acc = 0;
    for (int i = 0; i < 48; ++i) {
        uint32_t x = igw_next(&state);
        /* Adding 1 gives 1 to 65536, so the divisor is never zero. */
        uint32_t y = (igw_next(&state) & 0xFFFFu) + 1u;
        /* Ranges from -268435455 to 268435456, so the most negative integer is never divided by
           -1. */
        int32_t sx = (int32_t)(x - 0x0FFFFFFFu);
        int32_t sy = (i & 1) ? -(int32_t)y : (int32_t)y;
        acc += x / y + x % y;
        acc ^= (uint32_t)(sx / sy) + (uint32_t)(sx % sy);
        acc += (uint32_t)(sx / 7) ^ (x / 10u);
    }
    return acc;
}

static inline uint32_t igw_bytes(uint32_t seed)
{
    uint8_t buf[64];
    uint16_t halves[32];
    uint32_t state = seed, acc = 0;
    for (int i = 0; i < 64; ++i) buf[i] = (uint8_t)igw_next(&state);
    for (int i = 0; i < 32; ++i) halves[i] = (uint16_t)(buf[2 * i] | (buf[2 * i + 1] << 8)) ^ (uint16_t)i;
    for (int i = 0; i < 64; ++i) {
        acc += (uint32_t)(int32_t)(int8_t)buf[i];
        /* From i = 32 on, this reads bytes that the loop has already rewritten, so an early wrong
           store spreads. */
        acc ^= buf[63 - i];
        buf[i] = (uint8_t)(acc >> 3);
    }
    for (int i = 0; i < 32; ++i) {
        acc += (uint32_t)(int32_t)(int16_t)halves[i];
        acc += halves[31 - i];
        halves[i] = (uint16_t)(acc * 3u);
    }
    for (int i = 0; i < 64; ++i) acc = acc * 31u + buf[i];
    for (int i = 0; i < 32; ++i) acc = acc * 17u + halves[i];
    return acc;
}

/* Packed to 11 bytes, with the words at offsets 1 and 7. The odd stride moves each word through
   all four alignments across the array. */
struct igw_packed {
    uint8_t tag;
    uint32_t word;
    uint16_t half;
    uint32_t word2;
} __attribute__((packed));

static inline uint32_t igw_unaligned(uint32_t seed)
{
    struct igw_packed rec[8];
    uint32_t state = seed, acc = 0;
    for (int i = 0; i < 8; ++i) {
        rec[i].tag = (uint8_t)i;
        rec[i].word = igw_next(&state);
        rec[i].half = (uint16_t)igw_next(&state);
        rec[i].word2 = igw_next(&state);
    }
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            struct igw_packed* r = &rec[(i + round) & 7];
            acc += r->word ^ r->word2;
            acc ^= r->half;
            /* Must come before the store to word, because it needs the old value. */
            r->word2 = r->word + acc;
            r->word = acc ^ r->tag;
        }
    }
    return acc;
}

static inline uint32_t igw_sort(uint32_t seed)
{
    int32_t v[48];
    uint32_t state = seed, acc = 0;
    for (int i = 0; i < 48; ++i) v[i] = (int32_t)igw_next(&state) - 0x08000000;
    for (int i = 1; i < 48; ++i) {
        int32_t key = v[i];
        int j = i - 1;
        /* The index test comes first so that v[-1] is never read. */
        while (j >= 0 && v[j] > key) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = key;
    }
    for (int i = 0; i < 48; ++i) acc = acc * 33u + (uint32_t)v[i];
    return acc;
}

static inline uint32_t igw_fib(uint32_t n)
{
    return n < 2 ? n : igw_fib(n - 1) + igw_fib(n - 2);
}

typedef uint32_t (*igw_op)(uint32_t, uint32_t);
static inline uint32_t igw_op_add(uint32_t a, uint32_t b) { return a + b; }
static inline uint32_t igw_op_xor(uint32_t a, uint32_t b) { return a ^ (b << 1); }
static inline uint32_t igw_op_mul(uint32_t a, uint32_t b) { return a * (b | 1u); }
/* A count of 0 gives a | a, which is a, again without a shift by 32. */
static inline uint32_t igw_op_rot(uint32_t a, uint32_t b) { return (a >> (b & 15)) | (a << ((32 - (b & 15)) & 31)); }

static inline uint32_t igw_calls(uint32_t seed)
{
    igw_op ops[4];
    ops[0] = igw_op_add;
    ops[1] = igw_op_xor;
    ops[2] = igw_op_mul;
    ops[3] = igw_op_rot;
    uint32_t state = seed, acc = seed;
    for (int i = 0; i < 40; ++i) {
        uint32_t x = igw_next(&state);
        /* The low two bits of x choose the operation and are also part of its operand: igw_op_rot,
           at index 3, only sees counts 3, 7, 11 and 15 here. */
        acc = ops[x & 3](acc, x);
    }
    return acc + igw_fib(12);
}

static inline uint32_t igw_switch(uint32_t seed)
{
    uint32_t state = seed, acc = 0;
    for (int i = 0; i < 60; ++i) {
        uint32_t x = igw_next(&state);
        /* Nine dense cases, 0 to 8, suit a jump table; default is reached only by 8. */
        switch (x % 9u) {
        case 0: acc += x; break;
        case 1: acc ^= x >> 2; break;
        case 2: acc -= x << 1; break;
        case 3: acc = acc * 5u + 1u; break;
        case 4: acc |= x & 0x11u; break;
        case 5: acc &= ~(x & 0x100u); break;
        case 6: acc += (uint32_t)(int32_t)(int16_t)x; break;
        case 7: acc ^= (uint32_t)(int32_t)(int8_t)x; break;
        default: acc += 7u; break;
        }
    }
    return acc;
}

/* results[0] combines the others; the rest are the last round's values. */
static inline void igw_run(uint32_t* results, int rounds)
{
    uint32_t combined = 0;
    for (int r = 0; r < rounds; ++r) {
        /* Feeding combined back in makes a wrong result in one round disturb the seeds of later
           ones. */
        uint32_t seed = 0x1234567u + (uint32_t)r * 0x10001u + combined;
        results[1] = igw_arith(seed);
        results[2] = igw_divide(seed);
        results[3] = igw_bytes(seed);
        results[4] = igw_unaligned(seed);
        results[5] = igw_sort(seed);
        results[6] = igw_calls(seed);
        results[7] = igw_switch(seed);
        results[8] = igw_fib(10);
        results[9] = (uint32_t)rounds;
        /* The product is taken first, then the xor, so the order of results matters. */
        for (int i = 1; i < IGW_RESULT_COUNT; ++i) combined = combined * 0x01000193u ^ results[i];
    }
    results[0] = combined;
}

#endif
