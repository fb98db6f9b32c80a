// The section table of the machine state image and the writer, check and
// apply step of every section, side by side so a missing field or rule shows.
// Device records are written, checked and applied by their own devices; this
// file only sizes them and hands them over. VRAM goes through the renderer
// backend, and memory images keep an incremental mirror of it: between two
// memory saves only the rows drawn since are copied. Memory images take RAM,
// VRAM and sound RAM with stores that leave the cache alone. Compression, the
// image layout and the order of checking and applying belong to
// boot_state.cpp.
#include "state/state_sections.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/game_host.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t kVramBytes = uint64_t(kVramWidth) * kVramHeight * 2;
constexpr uint64_t kVramRowBytes = uint64_t(kVramWidth) * 2;
constexpr uint64_t kSpuRamBytes = sizeof(spu_ram);
constexpr uint32_t kKernelBodyMax = 4096;

// The mirror of VRAM as of the last memory save or load (host-only: rebuilt
// from VRAM whenever it is not valid).
uint8_t s_vram_mirror[kVramBytes];
bool s_vram_mirror_valid = false;

uint64_t measured(void (*emit)(pst_cursor*))
{
    pst_cursor c{nullptr, nullptr, 0};
    emit(&c);
    return c.count;
}

// The big memories go into a memory image with stores that bypass the
// cache: a rollback ring's image is written over one saved several frames
// before, long gone from the cache, so ordinary stores would first read
// every line of it from memory, and would push the running game's data out
// of the cache for an image that is read again only if the game rolls back.
void copy_into_memory_image(uint8_t* out, const void* from, uint64_t n, const StateWriteContext* ctx)
{
    const auto* src = static_cast<const uint8_t*>(from);
#if defined(__x86_64__)
    if (ctx->raw && n >= 4096) {
        // Streaming stores take aligned addresses: the bytes up to the first
        // 64-byte line and after the last whole one are copied as usual.
        const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(out) & 63)) & 63;
        const uint64_t body = (n - head) & ~uint64_t(63);
        std::memcpy(out, src, head);
        for (uint64_t i = head; i < head + body; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        // Streamed stores are weakly ordered: fence them before the image
        // can be handed to another thread.
        _mm_sfence();
        std::memcpy(out + head + body, src + head + body, n - head - body);
        return;
    }
#endif
    (void)ctx;
    std::memcpy(out, src, n);
}

// ---- sizes ----

uint64_t size_cpu(const StateWriteContext*) { return kCpuSectionBytes; }
uint64_t size_ram(const StateWriteContext*) { return kPsxRamSize; }
uint64_t size_scratchpad(const StateWriteContext*) { return kPsxScratchpadSize; }
uint64_t size_interrupts(const StateWriteContext*) { return kPsxIrqSectionBytes; }
uint64_t size_timers(const StateWriteContext*) { return kTimersSectionBytes; }
uint64_t size_clock(const StateWriteContext*) { return kPsxClockSectionBytes; }
uint64_t size_gpu(const StateWriteContext*) { return measured(gpu_snap_emit); }
uint64_t size_vram(const StateWriteContext*) { return kVramBytes; }
uint64_t size_spu(const StateWriteContext*) { return kSpuRecordBytes; }
uint64_t size_spu_ram(const StateWriteContext*) { return kSpuRamBytes; }
uint64_t size_cdrom(const StateWriteContext*) { return measured(cdrom_snap_emit); }
uint64_t size_dma(const StateWriteContext*) { return kDmaRecordBytes; }
uint64_t size_sio(const StateWriteContext*) { return measured(sio_snap_emit); }
uint64_t size_dirty(const StateWriteContext*) { return kPsxDirtySectionBytes; }
uint64_t size_icache(const StateWriteContext*) { return kPsxIcacheSectionBytes; }

uint64_t size_mdec(const StateWriteContext*) { return state_mdec_record_bytes(); }

// ---- fills ----

// The GTE's registers are stored in the form a load puts back (a block no
// command or write has touched since a reset holds LZCR 0 beside LZCS 0, and
// reads 32): a loaded machine saves the same bytes again.
int fill_cpu(uint8_t* out, uint64_t, const StateWriteContext* ctx)
{
    CPUState canonical = *ctx->cpu;
    gte_cpu_canonicalize_backing(&canonical);
    psx_cpu_snapshot_write(&canonical, out);
    return 1;
}

int fill_ram(uint8_t* out, uint64_t n, const StateWriteContext* ctx)
{
    copy_into_memory_image(out, ram, n, ctx);
    return 1;
}

int fill_scratchpad(uint8_t* out, uint64_t n, const StateWriteContext*)
{
    std::memcpy(out, scratchpad, n);
    return 1;
}

int fill_interrupts(uint8_t* out, uint64_t, const StateWriteContext*)
{
    interrupts_snapshot_write(out);
    return 1;
}

int fill_timers(uint8_t* out, uint64_t, const StateWriteContext*)
{
    timers_snapshot_write(out);
    return 1;
}

// The clock saved is the present: cycles still batched or counted by the
// running compiled block are folded in first (servicing devices on the way).
int fill_clock(uint8_t* out, uint64_t, const StateWriteContext*)
{
    psx_cycles_fold_pending();
    psx_clock_snapshot_write(out);
    return 1;
}

int fill_gpu(uint8_t* out, uint64_t, const StateWriteContext*)
{
    gpu_snapshot_write(out);
    return 1;
}

// Memory images with dirty-row tracking copy only the rows drawn since the
// last memory save or load into the mirror; everything else reads all of
// VRAM back through the backend.
int fill_vram(uint8_t* out, uint64_t, const StateWriteContext* ctx)
{
    if (!ctx->raw || !g_psx_vram_dirty_tracking) {
        g_b->vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(out));
        s_last_vram_dirty_rows = kVramHeight;
        s_last_vram_incremental = 0;
        return 1;
    }
    const uint32_t n = uint32_t(gpu_vram_dirty_row_count());
    s_last_vram_dirty_rows = n;
    if (n < uint32_t(kVramHeight) && s_vram_mirror_valid) {
        const uint64_t* const dirty = gpu_vram_dirty_rows();
        const uint8_t* const pixels = reinterpret_cast<const uint8_t*>(gpu_vram());
        for (uint32_t row = 0; n > 0 && row < uint32_t(kVramHeight); ++row) {
            if (!((dirty[row / 64] >> (row % 64)) & 1u)) continue;
            std::memcpy(s_vram_mirror + row * kVramRowBytes, pixels + row * kVramRowBytes, kVramRowBytes);
        }
        s_last_vram_incremental = 1;
    } else {
        std::memcpy(s_vram_mirror, gpu_vram(), kVramBytes);
        s_vram_mirror_valid = true;
        s_last_vram_incremental = 0;
    }
    if (gpu_vram_dirty_verify_enabled()) {
        if (auto* back = static_cast<uint16_t*>(std::malloc(kVramBytes))) {
            g_b->vram_transfer_out(0, 0, kVramWidth, kVramHeight, back);
            if (std::memcmp(back, s_vram_mirror, kVramBytes) != 0) {
                std::fprintf(stderr, "corvalith: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xe2\x80\x94 forcing full mirror\n",
                             n, int(s_last_vram_incremental));
                std::memcpy(s_vram_mirror, back, kVramBytes);
                s_last_vram_incremental = 0;
                s_last_vram_dirty_rows = kVramHeight;
            }
            std::free(back);
        }
    }
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    s_all = true;
    copy_into_memory_image(out, s_vram_mirror, kVramBytes, ctx);
    return 1;
}

int fill_spu(uint8_t* out, uint64_t, const StateWriteContext*)
{
    spu_snapshot_write(out);
    return 1;
}

int fill_spu_ram(uint8_t* out, uint64_t n, const StateWriteContext* ctx)
{
    copy_into_memory_image(out, spu_ram, n, ctx);
    return 1;
}

int fill_cdrom(uint8_t* out, uint64_t, const StateWriteContext*)
{
    cdrom_snapshot_write(out);
    return 1;
}

int fill_dma(uint8_t* out, uint64_t, const StateWriteContext*)
{
    dma_snapshot_write(out);
    return 1;
}

int fill_sio(uint8_t* out, uint64_t, const StateWriteContext*)
{
    sio_snapshot_write(out);
    return 1;
}

int fill_mdec(uint8_t* out, uint64_t n, const StateWriteContext*)
{
    if (n) mdec_snapshot_write(out);
    return 1;
}

int fill_icache(uint8_t* out, uint64_t, const StateWriteContext*)
{
    psx_icache_snapshot_write(out);
    return 1;
}

int fill_dirty(uint8_t* out, uint64_t, const StateWriteContext*)
{
    dirty_ram_snapshot_write(out);
    return 1;
}

// ---- checks ----

template <uint64_t N>
int check_exact(const uint8_t*, uint64_t n)
{
    return n == N;
}

int check_interrupts(const uint8_t*, uint64_t n) { return n == kPsxIrqSectionBytes || n == kPsxIrqSectionOldBytes; }
int check_timers(const uint8_t* p, uint64_t n) { return timers_snapshot_check(p, n); }
int check_gpu(const uint8_t* p, uint64_t n) { return gpu_snapshot_check(p, uint32_t(n)); }
int check_spu(const uint8_t* p, uint64_t n) { return spu_snapshot_check(p, uint32_t(n)); }
int check_cdrom(const uint8_t* p, uint64_t n) { return cdrom_snapshot_check(p, uint32_t(n)); }
int check_dma(const uint8_t* p, uint64_t n) { return dma_snapshot_check(p, uint32_t(n)); }
int check_sio(const uint8_t* p, uint64_t n) { return sio_snapshot_check(p, uint32_t(n)); }
int check_mdec(const uint8_t* p, uint64_t n) { return mdec_snapshot_check(p, uint32_t(n)); }
int check_dirty(const uint8_t*, uint64_t n) { return n % 4 == 0; }

// ---- applies ----

// No precise vertex or cached screen position may outlive the registers and
// memory it described: both caches move to a new generation (a wrap clears
// them), unless a run that must not see the change yet defers it.
void forget_precise_geometry(void)
{
    if (s_suppress) {
        s_deferred_invalidate = 1;
    } else if (++s_gen == 0) {
        if (s_ram) std::memset(s_ram, 0, 0xA00000);
        std::memset(s_scratch, 0, sizeof s_scratch);
        std::memset(s_gpr, 0, sizeof s_gpr);
        std::memset(s_gte, 0, sizeof s_gte);
        s_gen = 1;
    }
    using namespace Corvalith::GTE;
    if (s_speculative_depth != 0) {
        s_speculative_timeline_invalidated = true;
    } else if (++s_geom_generation == 0) {
        if (s_geom_cache) std::memset(s_geom_cache, 0, 0x4000000);
        s_geom_generation = 1;
    }
}

int apply_cpu(const uint8_t* p, uint64_t n, CPUState* cpu)
{
    if (!psx_cpu_snapshot_read(cpu, p, n)) return 0;
    gte_cpu_canonicalize_backing(cpu);
    forget_precise_geometry();
    return 1;
}

// New RAM withdraws every blessed kernel body.
int apply_ram(const uint8_t* p, uint64_t n, CPUState*)
{
    std::memcpy(ram, p, n);
    if (kbless_enabled >= 1 && s_kb_lo <= kPsxRamSize - 1 && s_kb_lo + s_kb_span != 0 &&
        psx_bios_kernel_body_count >= 1 && psx_bios_kernel_body_count <= kKernelBodyMax) {
        for (uint32_t i = 0; i < psx_bios_kernel_body_count; ++i) {
            if (kbless_state[i]) ++kbless_invalidations;
            kbless_state[i] = 0;
        }
    }
    return 1;
}

int apply_scratchpad(const uint8_t* p, uint64_t n, CPUState*)
{
    std::memcpy(scratchpad, p, n);
    return 1;
}

int apply_interrupts(const uint8_t* p, uint64_t n, CPUState*) { return interrupts_snapshot_read(p, n); }
int apply_timers(const uint8_t* p, uint64_t n, CPUState*) { return timers_snapshot_read(p, n); }
int apply_clock(const uint8_t* p, uint64_t n, CPUState*) { return psx_clock_snapshot_read(p, n); }
int apply_gpu(const uint8_t* p, uint64_t n, CPUState*) { return gpu_snapshot_read(p, uint32_t(n)); }

int apply_vram(const uint8_t* p, uint64_t, CPUState*)
{
    g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, reinterpret_cast<const uint16_t*>(p));
    if (g_psx_vram_dirty_tracking) {
        std::memcpy(s_vram_mirror, p, kVramBytes);
        s_vram_mirror_valid = true;
        std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
        s_all = true;
    } else {
        s_vram_mirror_valid = false;
    }
    return 1;
}

int apply_spu(const uint8_t* p, uint64_t n, CPUState*) { return spu_snapshot_read(p, uint32_t(n)); }

int apply_spu_ram(const uint8_t* p, uint64_t n, CPUState*)
{
    std::memcpy(spu_ram, p, n);
    return 1;
}

int apply_cdrom(const uint8_t* p, uint64_t n, CPUState*) { return cdrom_snapshot_read(p, uint32_t(n)); }
int apply_dma(const uint8_t* p, uint64_t n, CPUState*) { return dma_snapshot_read(p, uint32_t(n)); }
int apply_sio(const uint8_t* p, uint64_t n, CPUState*) { return sio_snapshot_read(p, uint32_t(n)); }
int apply_mdec(const uint8_t* p, uint64_t n, CPUState*) { return mdec_snapshot_read(p, uint32_t(n)); }
int apply_icache(const uint8_t* p, uint64_t n, CPUState*) { return psx_icache_snapshot_read(p, n); }

// Older images may carry fewer words (the rest keep their values) or more
// (ignored). Code compiled against the old pages must be looked at again.
int apply_dirty(const uint8_t* p, uint64_t n, CPUState*)
{
    const uint64_t words = n / 4 < 16 ? n / 4 : 16;
    for (uint64_t w = 0; w < words; ++w) {
        dirty_ram_bitmap[w] = uint32_t(p[w * 4]) | uint32_t(p[w * 4 + 1]) << 8 | uint32_t(p[w * 4 + 2]) << 16 |
                              uint32_t(p[w * 4 + 3]) << 24;
    }
    ++g_dirty_ram_code_gen;
    return 1;
}

} // namespace

extern "C" {
uint32_t s_last_vram_dirty_rows = 0;
uint8_t s_last_vram_incremental = 0;
}

const StateSectionRule kStateSections[] = {
    {kSectionCpu, 1, size_cpu, fill_cpu, check_exact<kCpuSectionBytes>, apply_cpu},
    {kSectionRam, 1, size_ram, fill_ram, check_exact<kPsxRamSize>, apply_ram},
    {kSectionScratchpad, 1, size_scratchpad, fill_scratchpad, check_exact<kPsxScratchpadSize>, apply_scratchpad},
    {kSectionInterrupts, 0, size_interrupts, fill_interrupts, check_interrupts, apply_interrupts},
    {kSectionTimers, 0, size_timers, fill_timers, check_timers, apply_timers},
    {kSectionClock, 0, size_clock, fill_clock, check_exact<kPsxClockSectionBytes>, apply_clock},
    {kSectionGpu, 1, size_gpu, fill_gpu, check_gpu, apply_gpu},
    {kSectionVram, 1, size_vram, fill_vram, check_exact<kVramBytes>, apply_vram},
    {kSectionSpu, 1, size_spu, fill_spu, check_spu, apply_spu},
    {kSectionSpuRam, 1, size_spu_ram, fill_spu_ram, check_exact<kSpuRamBytes>, apply_spu_ram},
    {kSectionCdrom, 1, size_cdrom, fill_cdrom, check_cdrom, apply_cdrom},
    {kSectionDma, 1, size_dma, fill_dma, check_dma, apply_dma},
    {kSectionSio, 1, size_sio, fill_sio, check_sio, apply_sio},
    {kSectionMdec, 1, size_mdec, fill_mdec, check_mdec, apply_mdec},
    {kSectionIcache, 1, size_icache, fill_icache, check_exact<kPsxIcacheSectionBytes>, apply_icache},
    {kSectionDirtyPages, 1, size_dirty, fill_dirty, check_dirty, apply_dirty},
};
const size_t kStateSectionRuleCount = sizeof kStateSections / sizeof kStateSections[0];
static_assert(sizeof kStateSections / sizeof kStateSections[0] == kBootStateSectionCount, "one rule per section");

const StateSectionRule* state_section_rule(uint32_t id)
{
    for (const StateSectionRule& r : kStateSections) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

uint64_t state_mdec_record_bytes(void)
{
    uint32_t in = 0, out = 0;
    mdec_snapshot_counts(&in, &out);
    const uint64_t n = kMdecRecordFixedBytes + 2 * uint64_t(in) + out;
    return n > 0xFFFFFFFFu ? 0 : n;
}

void state_vram_mirror_reset(void)
{
    s_vram_mirror_valid = false;
    s_last_vram_dirty_rows = 0;
    s_last_vram_incremental = 0;
}
