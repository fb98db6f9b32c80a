// The machine the state-image fuzz targets load into: the mini host with the
// real execution core and GPU and the stand-in devices, set up once with a
// recognisable pattern, and a fingerprint of everything a load could change.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

constexpr uint32_t kFuzzBios = 0x1234ABCDu;
constexpr uint32_t kFuzzEntry = 0x80010000u;

inline void fuzz_machine_setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    mini_host_reset();
    g_stub.log_enabled = false;
    g_b = &SW_BACKEND;
    gpu_write_gp1(0);
    for (size_t i = 0; i < sizeof ram; i += 4093) ram[i] = uint8_t(i | 1);
    for (size_t i = 0; i < kVramWidth * kVramHeight; i += 1021) gpu_vram()[i] = uint16_t(i | 1);
    for (size_t i = 0; i < sizeof spu_ram; i += 509) spu_ram[i] = uint8_t(i | 1);
    g_mini_cpu.pc = 0x80012340u;
    g_mini_cpu.gpr[4] = 0x11223344u;
}

// Everything a load could change, as bytes: a memory image of the machine
// (taken with plain copies, so it is cheap under the sanitizers) and the
// whole CPU record. Two buffers are kept and reused.
struct FuzzFingerprint {
    BootStateWriter image;
    uint8_t cpu[sizeof(CPUState)];
};

inline void fuzz_fingerprint(FuzzFingerprint* f)
{
    f->image.len = 0;
    f->image.raw = 1;
    if (!boot_state_save_to(&f->image, &g_mini_cpu, kFuzzBios, kFuzzEntry)) std::abort();
    std::memcpy(f->cpu, &g_mini_cpu, sizeof f->cpu);
}

inline bool fuzz_same(const FuzzFingerprint& a, const FuzzFingerprint& b)
{
    return a.image.len == b.image.len && std::memcmp(a.image.buf, b.image.buf, a.image.len) == 0 &&
           std::memcmp(a.cpu, b.cpu, sizeof a.cpu) == 0;
}

inline FuzzFingerprint g_fuzz_before{}, g_fuzz_after{};
