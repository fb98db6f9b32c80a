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

#include <zlib.h>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/game_host.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/memory_compare.h"
#include "state/state.h"
#include "state/state_links.h"

namespace {

constexpr uint64_t kVramBytes = uint64_t(kVramWidth) * kVramHeight * 2;
constexpr uint64_t kVramRowBytes = uint64_t(kVramWidth) * 2;
constexpr uint64_t kSpuRamBytes = sizeof(spu_ram);
constexpr uint32_t kKernelBodyMax = 4096;

// The mirror of VRAM as of the last memory save or load (host-only: rebuilt
// from VRAM whenever it is not valid). It is also the page-compare baseline's
// VRAM, one block per row.
uint8_t s_vram_mirror[kVramBytes];
bool s_vram_mirror_valid = false;

// ---- page compare ----
// A ring save writes over an image several frames old, and a rollback loads
// an image over a machine that is mostly as it was: copying whole memories
// both ways costs several times a copy of the image. Both compare first. The
// baseline holds RAM and sound RAM as of the last ring save (VRAM: the
// mirror), and each block of it the version at which its bytes last changed
// (each page the newest of its blocks'). Every change to the baseline takes a
// version above every image record's, so an image recorded at version v
// equals the baseline in every block of a version up to v: a ring save over
// it copies only the newer blocks, and a load of it compares the machine
// with the warm baseline instead of the cold image for the others. Comparing
// with the baseline is sound whoever wrote RAM; only VRAM relies on its
// writers, through the dirty rows the mirror already trusts. Versions are 64
// bits wide and never wrap. Host-only.
constexpr uint64_t kBlockBytes = kCompareBlockBytes;
constexpr uint32_t kRamPages = uint32_t(kPsxRamSize / kComparePageBytes);
constexpr uint32_t kSpuRamPages = uint32_t(kSpuRamBytes / kComparePageBytes);
static_assert(kPsxRamSize % kComparePageBytes == 0 && kSpuRamBytes % kComparePageBytes == 0, "whole pages");
static_assert(kVramRowBytes % kBlockBytes == 0, "whole blocks to a row");

alignas(4096) uint8_t s_base_ram[kPsxRamSize];
alignas(4096) uint8_t s_base_spu_ram[kSpuRamBytes];
uint64_t s_ram_version[kRamPages * kCompareBlocksPerPage];
uint64_t s_ram_page_version[kRamPages];
uint64_t s_spu_ram_version[kSpuRamPages * kCompareBlocksPerPage];
uint64_t s_spu_ram_page_version[kSpuRamPages];
uint64_t s_vram_version[kVramHeight];
uint64_t s_version = 0; // the newest version given out

// A ring save leaves the baseline's RAM equal to the machine's, so the CRC
// of all of RAM just after one is the CRC of the baseline's. Each page of it
// keeps its CRC until a save changes its bytes; a save that is asked for the
// CRCs takes them while it has the page in the cache (its compare has just
// read it), and the page CRCs are joined into the CRC of the whole.
uint32_t s_base_ram_crc[kRamPages];
bool s_base_ram_crc_ok[kRamPages]; // false: the page changed since its CRC was taken

// Images the ring holds with their records; a full table forgets its oldest.
constexpr int kKnownImagesMax = 256;
StateImageKnown s_known[kKnownImagesMax];
int s_known_n = 0;
const StateImageKnown* s_load_known = nullptr;

// One of the big memories the baseline keeps: the machine's bytes, the
// baseline's, the versions by block and by page, and the baseline's page
// CRCs where it keeps them (RAM only; null otherwise).
struct BigMemory {
    uint8_t* live;
    uint8_t* base;
    uint64_t* block_version;
    uint64_t* page_version;
    uint32_t pages;
    uint32_t* page_crc;
    bool* page_crc_ok;
};

BigMemory ram_memory(void)
{
    return {ram, s_base_ram, s_ram_version, s_ram_page_version, kRamPages, s_base_ram_crc, s_base_ram_crc_ok};
}
BigMemory spu_ram_memory(void)
{
    return {spu_ram, s_base_spu_ram, s_spu_ram_version, s_spu_ram_page_version, kSpuRamPages, nullptr, nullptr};
}

// The next version, for one save or load.
uint64_t next_version(void) { return ++s_version; }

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
    if (!ctx->raw) {
        std::memcpy(out, from, n);
        return;
    }
    state_stream_copy(out, static_cast<const uint8_t*>(from), n);
    state_stream_done();
}

// Copies bytes [from, to) of a payload from the baseline into the image. The
// image holds the baseline's bytes everywhere once the save is done, so the
// run is widened to whole cache lines of the image within the payload: a
// line the stores cover in part must be read from memory first. Long runs
// are streamed (the caller fences them once it has copied every run); the
// few lines of a short one measured quicker with ordinary stores.
constexpr uint64_t kStreamRunMin = 4096;

void copy_run(uint8_t* out, const uint8_t* base, uint64_t payload_len, uint64_t from, uint64_t to)
{
    const uint64_t before = reinterpret_cast<uintptr_t>(out + from) & 63;
    from = from > before ? from - before : 0;
    const uint64_t after = (64 - (reinterpret_cast<uintptr_t>(out + to) & 63)) & 63;
    to = payload_len - to > after ? to + after : payload_len;
    if (to - from < kStreamRunMin) {
        std::memcpy(out + from, base + from, to - from);
    } else {
        state_stream_copy(out + from, base + from, to - from);
    }
}

// The runs of blocks a save copies into its image, joined while they touch.
struct RunCopier {
    uint8_t* out;
    const uint8_t* base;
    uint64_t payload_len;
    uint64_t from = 0, to = 0;

    void add(uint64_t at, uint64_t n)
    {
        if (at != to) {
            flush();
            from = at;
        }
        to = at + n;
    }
    void flush(void)
    {
        if (to > from) copy_run(out, base, payload_len, from, to);
        from = to;
    }
};

// The image written over holds the baseline's bytes for this payload up to
// the returned version; -1 when its bytes there are unknown.
int64_t over_version(const StateWriteContext* ctx, uint64_t StateImageKnown::*at)
{
    const StateImageDelta* d = ctx->delta;
    if (!d || !d->over || d->at == 0 || d->over->*at != d->at) return -1;
    return int64_t(d->over->version);
}

// ---- page CRCs ----
// Running a CRC register on over n zero bytes is a fixed linear map of it
// (zlib's combine operator for n), so it goes by four tables of 256, one per
// byte of the register: four loads instead of a crc32_combine_op. The tables
// are built from the map of each bit.
struct ZeroRun {
    uint32_t byte[4][256];

    void make(uint64_t n)
    {
        const uLong op = crc32_combine_gen(z_off_t(n));
        for (uint32_t k = 0; k < 4; ++k) {
            byte[k][0] = 0;
            for (uint32_t v = 1; v < 256; ++v) {
                const uint32_t low = v & (0u - v);
                byte[k][v] = v == low ? uint32_t(crc32_combine_op(uLong(v) << (8 * k), 0, op))
                                      : byte[k][v ^ low] ^ byte[k][low];
            }
        }
    }
    uint32_t over(uint32_t crc) const
    {
        return byte[0][crc & 0xFF] ^ byte[1][(crc >> 8) & 0xFF] ^ byte[2][(crc >> 16) & 0xFF] ^ byte[3][crc >> 24];
    }
};

// Past a page (a run's CRC followed by a page's is over(run) ^ page), past
// the blocks of a page after block b, and zlib's operator past a quarter of
// RAM. Built on first use.
struct CrcShifts {
    ZeroRun page;
    ZeroRun after_block[kCompareBlocksPerPage];
    uLong quarter;

    CrcShifts()
    {
        page.make(kComparePageBytes);
        for (uint32_t b = 0; b < kCompareBlocksPerPage; ++b)
            after_block[b].make((kCompareBlocksPerPage - 1 - b) * kBlockBytes);
        quarter = crc32_combine_gen(z_off_t(kPsxRamSize / 4));
    }
};

const CrcShifts& crc_shifts(void)
{
    static const CrcShifts shifts;
    return shifts;
}

// What a page's CRC changes by when its block b goes from one set of bytes
// to another: CRCs of runs of the same length differ by the CRC register,
// run from zero, of the runs' xor, and the xor is zero outside block b.
uint32_t block_change_crc(const uint8_t* before, const uint8_t* after, uint32_t b)
{
    alignas(64) uint64_t x[kBlockBytes / 8];
    for (uint64_t i = 0; i < kBlockBytes / 8; ++i) {
        uint64_t u, v;
        std::memcpy(&u, before + 8 * i, 8);
        std::memcpy(&v, after + 8 * i, 8);
        x[i] = u ^ v;
    }
    return crc_shifts().after_block[b].over(crc32_update(0, x, kBlockBytes));
}

// A page whose CRC the baseline has and where a save finds at most this
// many blocks changed has its CRC patched; more, and the page is hashed
// again (each patch costs about a third of hashing a page).
constexpr int kCrcPatchBlocksMax = 2;

// A ring save of one big memory, a page at a time: the blocks of the live
// memory that differ from the baseline are taken into it at this save's
// version, and every block the image written over does not already hold
// goes into the image. With take_crcs, every page whose CRC the baseline
// lacks gets it, and those it has follow their pages' changes.
void save_pages(uint8_t* out, const BigMemory& m, uint64_t now, int64_t over, bool take_crcs)
{
    RunCopier runs{out, m.base, uint64_t(m.pages) * kComparePageBytes};
    take_crcs = take_crcs && m.page_crc;
    for (uint32_t p = 0; p < m.pages; ++p) {
        const uint64_t page = uint64_t(p) * kComparePageBytes;
        uint64_t* const version = m.block_version + p * kCompareBlocksPerPage;
        uint32_t diff = state_page_diff(m.live + page, m.base + page);
        const bool patch =
            take_crcs && diff && m.page_crc_ok[p] && __builtin_popcount(diff) <= kCrcPatchBlocksMax;
        if (diff) {
            m.page_version[p] = now;
            if (m.page_crc_ok && !patch) m.page_crc_ok[p] = false;
        }
        for (; diff; diff &= diff - 1) {
            const uint32_t b = uint32_t(__builtin_ctz(diff));
            uint8_t* const to = m.base + page + b * kBlockBytes;
            const uint8_t* const from = m.live + page + b * kBlockBytes;
            if (patch) m.page_crc[p] ^= block_change_crc(to, from, b);
            std::memcpy(to, from, kBlockBytes);
            version[b] = now;
        }
        if (take_crcs && !m.page_crc_ok[p]) {
            m.page_crc[p] = netplay_digest_bytes(m.base + page, kComparePageBytes);
            m.page_crc_ok[p] = true;
        }
        if (int64_t(m.page_version[p]) <= over) continue;
        for (uint32_t b = 0; b < kCompareBlocksPerPage; ++b) {
            if (int64_t(version[b]) > over) runs.add(page + b * kBlockBytes, kBlockBytes);
        }
    }
    runs.flush();
    state_stream_done();
}

// A load of one big memory: each block of the machine is compared with the
// image's (taken from the baseline where the record says they are the same)
// and copied only where they differ.
void load_pages(const BigMemory& m, const uint8_t* image, int64_t known)
{
    for (uint32_t p = 0; p < m.pages; ++p) {
        const uint64_t page = uint64_t(p) * kComparePageBytes;
        uint8_t* const live = m.live + page;
        if (int64_t(m.page_version[p]) <= known) {
            for (uint32_t diff = state_page_diff(live, m.base + page); diff; diff &= diff - 1) {
                const uint64_t at = uint64_t(__builtin_ctz(diff)) * kBlockBytes;
                std::memcpy(live + at, m.base + page + at, kBlockBytes);
            }
            continue;
        }
        const uint64_t* const version = m.block_version + p * kCompareBlocksPerPage;
        for (uint32_t b = 0; b < kCompareBlocksPerPage; ++b) {
            const uint64_t at = b * kBlockBytes;
            const uint8_t* from = int64_t(version[b]) <= known ? m.base + page + at : image + page + at;
            if (!state_bytes_same(live + at, from, kBlockBytes)) std::memcpy(live + at, from, kBlockBytes);
        }
    }
}

// The record's version for a payload the loader applies, or -1 when the
// payload is not where the record of the image being loaded puts it.
int64_t load_version(const uint8_t* p, uint64_t StateImageKnown::*at)
{
    if (!s_load_known || s_load_known->*at == 0) return -1;
    if (p != static_cast<const uint8_t*>(s_load_known->buf) + s_load_known->*at) return -1;
    return int64_t(s_load_known->version);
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
    if (ctx->delta && ctx->delta->at) {
        save_pages(out, ram_memory(), ctx->delta->made.version, over_version(ctx, &StateImageKnown::ram_at),
                   ctx->delta->ram_crcs);
        ctx->delta->made.ram_at = ctx->delta->at;
        return 1;
    }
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

// Takes a VRAM row into the mirror; a row whose bytes change gets version now.
void mirror_take_row(uint32_t row, const uint8_t* pixels, uint64_t now)
{
    uint8_t* const m = s_vram_mirror + row * kVramRowBytes;
    const uint8_t* const from = pixels + row * kVramRowBytes;
    if (state_bytes_same(m, from, kVramRowBytes)) return;
    std::memcpy(m, from, kVramRowBytes);
    s_vram_version[row] = now;
}

// Memory images with dirty-row tracking copy only the rows drawn since the
// last memory save or load into the mirror; everything else reads all of
// VRAM back through the backend. A ring save over an image whose VRAM it
// knows copies only the rows that image does not hold.
int fill_vram(uint8_t* out, uint64_t, const StateWriteContext* ctx)
{
    if (!ctx->raw || !g_psx_vram_dirty_tracking) {
        g_b->vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(out));
        s_last_vram_dirty_rows = kVramHeight;
        s_last_vram_incremental = 0;
        return 1;
    }
    const uint64_t now = ctx->delta ? ctx->delta->made.version : next_version();
    const uint32_t n = uint32_t(gpu_vram_dirty_row_count());
    s_last_vram_dirty_rows = n;
    const uint8_t* const pixels = reinterpret_cast<const uint8_t*>(gpu_vram());
    if (n < uint32_t(kVramHeight) && s_vram_mirror_valid) {
        const uint64_t* const dirty = gpu_vram_dirty_rows();
        for (uint32_t row = 0; n > 0 && row < uint32_t(kVramHeight); ++row) {
            if ((dirty[row / 64] >> (row % 64)) & 1u) mirror_take_row(row, pixels, now);
        }
        s_last_vram_incremental = 1;
    } else {
        for (uint32_t row = 0; row < uint32_t(kVramHeight); ++row) mirror_take_row(row, pixels, now);
        s_vram_mirror_valid = true;
        s_last_vram_incremental = 0;
    }
    if (gpu_vram_dirty_verify_enabled()) {
        if (auto* back = static_cast<uint16_t*>(std::malloc(kVramBytes))) {
            g_b->vram_transfer_out(0, 0, kVramWidth, kVramHeight, back);
            if (std::memcmp(back, s_vram_mirror, kVramBytes) != 0) {
                std::fprintf(stderr, "corvalith: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xe2\x80\x94 forcing full mirror\n",
                             n, int(s_last_vram_incremental));
                for (uint32_t row = 0; row < uint32_t(kVramHeight); ++row)
                    mirror_take_row(row, reinterpret_cast<const uint8_t*>(back), now);
                s_last_vram_incremental = 0;
                s_last_vram_dirty_rows = kVramHeight;
            }
            std::free(back);
        }
    }
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    s_all = true;
    const int64_t over = over_version(ctx, &StateImageKnown::vram_at);
    if (ctx->delta && ctx->delta->at) ctx->delta->made.vram_at = ctx->delta->at;
    if (over < 0) {
        copy_into_memory_image(out, s_vram_mirror, kVramBytes, ctx);
        return 1;
    }
    RunCopier runs{out, s_vram_mirror, kVramBytes};
    for (uint32_t row = 0; row < uint32_t(kVramHeight); ++row) {
        if (int64_t(s_vram_version[row]) > over) runs.add(row * kVramRowBytes, kVramRowBytes);
    }
    runs.flush();
    state_stream_done();
    return 1;
}

int fill_spu(uint8_t* out, uint64_t, const StateWriteContext*)
{
    spu_snapshot_write(out);
    return 1;
}

int fill_spu_ram(uint8_t* out, uint64_t n, const StateWriteContext* ctx)
{
    if (ctx->delta && ctx->delta->at) {
        save_pages(out, spu_ram_memory(), ctx->delta->made.version,
                   over_version(ctx, &StateImageKnown::spu_ram_at), false);
        ctx->delta->made.spu_ram_at = ctx->delta->at;
        return 1;
    }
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
    const int64_t known = load_version(p, &StateImageKnown::ram_at);
    if (known >= 0) {
        load_pages(ram_memory(), p, known);
    } else {
        std::memcpy(ram, p, n);
    }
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

// With dirty-row tracking VRAM differs from the mirror only in the dirty
// rows, so only those and the rows where the image differs from the mirror
// go through the backend (asking for the dirty rows first draws what the
// backend holds back, as a transfer would). The mirror then holds the image,
// and the backend takes those rows from the mirror, still in the cache,
// rather than from the image a second time.
int apply_vram(const uint8_t* p, uint64_t, CPUState*)
{
    if (!g_psx_vram_dirty_tracking) {
        g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, reinterpret_cast<const uint16_t*>(p));
        s_vram_mirror_valid = false;
        return 1;
    }
    const uint64_t now = next_version();
    const uint64_t* const dirty = gpu_vram_dirty_rows();
    if (!s_vram_mirror_valid || !s_all) {
        g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, reinterpret_cast<const uint16_t*>(p));
        for (uint32_t row = 0; row < uint32_t(kVramHeight); ++row) mirror_take_row(row, p, now);
    } else {
        const int64_t known = load_version(p, &StateImageKnown::vram_at);
        uint32_t run = 0;
        for (uint32_t row = 0; row <= uint32_t(kVramHeight); ++row) {
            if (row < uint32_t(kVramHeight)) {
                uint8_t* const m = s_vram_mirror + row * kVramRowBytes;
                const uint8_t* const from = p + row * kVramRowBytes;
                const bool same =
                    int64_t(s_vram_version[row]) <= known || state_bytes_same(m, from, kVramRowBytes);
                if (!same) {
                    std::memcpy(m, from, kVramRowBytes);
                    s_vram_version[row] = now;
                }
                if (!same || ((dirty[row / 64] >> (row % 64)) & 1u)) {
                    ++run;
                    continue;
                }
            }
            if (run)
                g_b->vram_transfer_in(0, int(row - run), kVramWidth, int(run),
                                      reinterpret_cast<const uint16_t*>(s_vram_mirror + (row - run) * kVramRowBytes));
            run = 0;
        }
    }
    s_vram_mirror_valid = true;
    std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    s_all = true;
    return 1;
}

int apply_spu(const uint8_t* p, uint64_t n, CPUState*) { return spu_snapshot_read(p, uint32_t(n)); }

int apply_spu_ram(const uint8_t* p, uint64_t n, CPUState*)
{
    const int64_t known = load_version(p, &StateImageKnown::spu_ram_at);
    if (known >= 0) {
        load_pages(spu_ram_memory(), p, known);
    } else {
        std::memcpy(spu_ram, p, n);
    }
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
    s_load_known = nullptr;
    // Every version and record starts over.
    s_version = 0;
    s_known_n = 0;
    std::memset(s_ram_version, 0, sizeof s_ram_version);
    std::memset(s_ram_page_version, 0, sizeof s_ram_page_version);
    std::memset(s_spu_ram_version, 0, sizeof s_spu_ram_version);
    std::memset(s_spu_ram_page_version, 0, sizeof s_spu_ram_page_version);
    std::memset(s_vram_version, 0, sizeof s_vram_version);
}

uint64_t state_baseline_next_version(void) { return next_version(); }

void state_known_image_forget(const void* buf)
{
    for (int i = 0; i < s_known_n; ++i) {
        if (s_known[i].buf != buf) continue;
        s_known[i] = s_known[--s_known_n];
        --i;
    }
}

void state_known_image_remember(const StateImageKnown* known)
{
    if (!known || !known->buf) return;
    state_known_image_forget(known->buf);
    if (s_known_n == kKnownImagesMax) {
        int oldest = 0;
        for (int i = 1; i < s_known_n; ++i) {
            if (s_known[i].version < s_known[oldest].version) oldest = i;
        }
        s_known[oldest] = s_known[--s_known_n];
    }
    s_known[s_known_n++] = *known;
}

const StateImageKnown* state_known_image_lookup(const void* buf, uint64_t len)
{
    for (int i = 0; buf && i < s_known_n; ++i) {
        if (s_known[i].buf == buf && s_known[i].len == len) return &s_known[i];
    }
    return nullptr;
}

void state_load_known_image(const StateImageKnown* known) { s_load_known = known; }

uint32_t state_baseline_ram_crc(void)
{
    const CrcShifts& shifts = crc_shifts();
    for (uint32_t p = 0; p < kRamPages; ++p) {
        if (s_base_ram_crc_ok[p]) continue;
        s_base_ram_crc[p] = netplay_digest_bytes(s_base_ram + p * kComparePageBytes, kComparePageBytes);
        s_base_ram_crc_ok[p] = true;
    }
    // Four quarters side by side: each join waits on the one before.
    constexpr uint32_t kQuarter = kRamPages / 4;
    static_assert(kRamPages % 4 == 0, "whole quarters");
    uint32_t q[4];
    for (uint32_t k = 0; k < 4; ++k) q[k] = s_base_ram_crc[k * kQuarter];
    for (uint32_t p = 1; p < kQuarter; ++p) {
        for (uint32_t k = 0; k < 4; ++k) q[k] = shifts.page.over(q[k]) ^ s_base_ram_crc[k * kQuarter + p];
    }
    uLong all = q[0];
    for (uint32_t k = 1; k < 4; ++k) all = crc32_combine_op(all, q[k], shifts.quarter);
    return uint32_t(all);
}
