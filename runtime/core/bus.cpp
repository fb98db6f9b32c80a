// The guest memory bus. The physical map is decided in one fixed order (see
// map_other for entries past RAM) so that RAM is known after two comparisons;
// stores carry the side effects compiled code depends on: kernel pages turn
// dirty, executed-word marks are dropped and watched shard pages get a new
// generation. Half-word stores do not come through here: they reach memory
// through the game host's write16 callback.
#include "runtime/core/bus.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bus_pad_watch.h"
#include "runtime/core/bus_plain_store.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/mmio.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/diag/trace.h"
#include "runtime/devices/devices.h"

extern "C" {

alignas(4096) uint8_t ram[kPsxRamSize];
uint8_t* g_psx_ram = ram;
alignas(16) uint8_t scratchpad[kPsxScratchpadSize];
alignas(16) uint8_t bios_rom[kPsxBiosSize];
alignas(16) uint8_t mod_memory[kPsxModWindowSize];
uint32_t mod_memory_used = 0;
alignas(16) uint8_t mod_gpu_dma_memory[kPsxModWindowSize];
uint32_t mod_gpu_dma_memory_used = 0;
uint32_t cache_ctrl = 0;

uint32_t dirty_ram_bitmap[16];
uint32_t g_dirty_ram_code_gen = 1;
uint32_t g_text_image_lo = 0x10000u;
uint32_t g_overlay_region_floor = 0x98000u;
uint32_t overlay_watch_bitmap[16];
uint32_t overlay_page_gen[kPsxRamPages];
uint32_t s_lazy_watched_code_gen = 0;
uint32_t* sr_ptr = nullptr;

uint64_t g_guest_store_count = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
int g_ram_read_watch_active = 0;

int g_ls_mode = 0;
int g_ls_replay_active = 0;
PsxLsTraceEntry s_ls_trace[kPsxLsTraceSize];
uint32_t s_ls_trace_n = 0;
uint32_t s_ls_trace_idx = 0;
int s_ls_op_active = 0;
int s_ls_overflow = 0;
int s_ls_replay_done = 0;
int s_ls_mismatch = 0;
int s_ls_m_kind = 0;
uint32_t s_ls_cur_pc = 0;
uint32_t s_ls_m_pc = 0;
uint32_t s_ls_m_addr = 0;
uint32_t s_ls_m_exp = 0;
uint32_t s_ls_m_act = 0;

int s_armed = 0;
uint8_t s_armed_value = 0;
uint16_t s_armed_state = 0;
uint8_t s_armed_idx = 0;
uint8_t s_armed_slot = 0;
PsxPadWatchRecord s_pad_watch_ring[kPsxPadWatchRingSize];
uint64_t s_pad_watch_seq = 0;
PsxD44Record g_d44_ring[kPsxD44RingSize];
uint64_t g_d44_seq = 0;

} // extern "C"

// Switches, read once (-1 = not yet read): PSX_KELD_CARD_EVCB_PROTECT,
// PSX_FORCE_INTERP, PSX_SHELLWIN_INTERP.
static int s_evcb_protect = -1;
static int s_force_interp = -1;
static int s_shellwin_interp = -1;

// ---- little-endian access with wrap-around inside a region ----
// Callers pass naturally aligned addresses, but nothing stops a misaligned
// one; a multi-byte access at the end of a region wraps to its start instead
// of running past the array.

template <int N>
static inline uint32_t load_le(const uint8_t* base, uint32_t off, uint32_t size)
{
    if (off + N <= size) {
        if constexpr (N == 4) {
            uint32_t v;
            std::memcpy(&v, base + off, 4);
            return v;
        } else if constexpr (N == 2) {
            uint16_t v;
            std::memcpy(&v, base + off, 2);
            return v;
        } else {
            return base[off];
        }
    }
    uint32_t v = 0;
    for (int i = 0; i < N; ++i) v |= static_cast<uint32_t>(base[(off + i) % size]) << (8 * i);
    return v;
}

template <int N>
static inline void store_le(uint8_t* base, uint32_t off, uint32_t size, uint32_t value)
{
    if (off + N <= size) {
        if constexpr (N == 4) {
            std::memcpy(base + off, &value, 4);
        } else {
            base[off] = static_cast<uint8_t>(value);
        }
        return;
    }
    for (int i = 0; i < N; ++i) base[(off + i) % size] = static_cast<uint8_t>(value >> (8 * i));
}

// A mod window access fits when it lies wholly below the used size (a byte
// when its offset is below it).
static inline bool mod_fits(uint32_t off, uint32_t size, uint32_t used)
{
    if (used > kPsxModWindowSize) used = kPsxModWindowSize;
    return size == 1 ? off < used : static_cast<uint64_t>(off) + size <= used;
}

static constexpr uint32_t kAllOnes[5] = {0, 0xFFu, 0xFFFFu, 0, 0xFFFFFFFFu};

// Map entries 4 to 10: everything outside RAM, KSEG2 and cache control.
template <int N>
static uint32_t read_other(uint32_t address, uint32_t phys)
{
    const uint32_t lo24 = address & 0xFFFFFFu;
    if (lo24 >= 0xF00000u && mod_fits(lo24 - 0xF00000u, N, mod_gpu_dma_memory_used)) {
        return load_le<N>(mod_gpu_dma_memory, lo24 - 0xF00000u, kPsxModWindowSize);
    }
    if (phys >= 0x1F000000u && mod_fits(phys - 0x1F000000u, N, mod_memory_used)) {
        return load_le<N>(mod_memory, phys - 0x1F000000u, kPsxModWindowSize);
    }
    if ((address & 0x1F800000u) == 0x1F000000u) return kAllOnes[N];
    if ((address & 0x1FFFFC00u) == 0x1F800000u) {
        return load_le<N>(scratchpad, phys - 0x1F800000u, kPsxScratchpadSize);
    }
    if (phys >= 0x1F801000u && phys <= 0x1F803FFFu) {
        if constexpr (N == 4) return mmio_read32(phys);
        else if constexpr (N == 2) return mmio_read16(phys);
        else return mmio_read8(phys);
    }
    if ((address & 0x1FF80000u) == 0x1FC00000u) return load_le<N>(bios_rom, phys - 0x1FC00000u, kPsxBiosSize);
    return 0;
}

template <int N>
static void write_other(uint32_t address, uint32_t phys, uint32_t value)
{
    const uint32_t lo24 = address & 0xFFFFFFu;
    if (lo24 >= 0xF00000u && mod_fits(lo24 - 0xF00000u, N, mod_gpu_dma_memory_used)) {
        store_le<N>(mod_gpu_dma_memory, lo24 - 0xF00000u, kPsxModWindowSize, value);
        return;
    }
    if (phys >= 0x1F000000u && mod_fits(phys - 0x1F000000u, N, mod_memory_used)) {
        store_le<N>(mod_memory, phys - 0x1F000000u, kPsxModWindowSize, value);
        return;
    }
    if ((address & 0x1F800000u) == 0x1F000000u) return; // expansion 1 without mod data
    if ((address & 0x1FFFFC00u) == 0x1F800000u) {
        store_le<N>(scratchpad, phys - 0x1F800000u, kPsxScratchpadSize, value);
        return;
    }
    if (phys >= 0x1F801000u && phys <= 0x1F803FFFu) {
        if constexpr (N == 4) mmio_write32(phys, value);
        else mmio_write8(phys, static_cast<uint8_t>(value));
        return;
    }
    // BIOS ROM is read only; everything else is unmapped: dropped.
}

// ---- raw reads ----

template <int N>
static inline uint32_t read_raw(uint32_t address)
{
    if constexpr (N == 4) {
        if (address == kPsxCacheCtrlAddr) return cache_ctrl;
    }
    if (address >= 0xC0000000u) {
        ++g_kseg2_ignored_reads;
        return 0;
    }
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys <= 0x7FFFFFu) {
        const uint32_t off = address & 0x1FFFFFu;
        const uint32_t v = load_le<N>(ram, off, kPsxRamSize);
        if constexpr (N == 4) {
            if (g_ram_read_watch_active) debug_server_trace_ram_read_watch(off, v);
        }
        return v;
    }
    return read_other<N>(address, phys);
}

// ---- load/store trace ----

static inline void ls_append(uint8_t is_write, uint8_t size, uint32_t address, uint32_t value)
{
    if (s_ls_trace_n >= kPsxLsTraceSize) {
        s_ls_overflow = 1;
        return;
    }
    s_ls_trace[s_ls_trace_n++] = PsxLsTraceEntry{is_write, size, address, value};
}

static void ls_note_mismatch(int kind, uint32_t address, uint32_t expected, uint32_t actual)
{
    if (s_ls_mismatch) return;
    s_ls_mismatch = 1;
    s_ls_m_kind = kind;
    s_ls_m_pc = s_ls_cur_pc;
    s_ls_m_addr = address;
    s_ls_m_exp = expected;
    s_ls_m_act = actual;
}

static uint32_t ls_replay_read(uint32_t address, uint8_t size)
{
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return 0;
    }
    const PsxLsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (!e.is_write && e.size == size && e.address == address) {
        ++s_ls_trace_idx;
        return e.value;
    }
    ls_note_mismatch(kLsMismatchRead, address, address, e.address);
    return 0;
}

static void ls_replay_write(uint32_t address, uint8_t size, uint32_t value)
{
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return;
    }
    const PsxLsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.is_write && e.size == size && e.address == address) {
        ++s_ls_trace_idx;
        if (e.value != value) ls_note_mismatch(kLsMismatchWriteValue, address, value, e.value);
        return;
    }
    ls_note_mismatch(kLsMismatchWriteKind, address, address, e.address);
}

static inline bool ls_recording(void)
{
    return g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0;
}

template <int N>
static inline uint32_t read_wrapped(uint32_t address)
{
    if (g_ls_mode == 2) return ls_replay_read(address, N);
    if constexpr (N >= 2) {
        if (g_ds_recording && g_dma_exec_depth == 0 && !in_exception) ds_note_read(address, N);
    }
    if (ls_recording()) {
        s_ls_op_active = 1;
        const uint32_t v = read_raw<N>(address);
        s_ls_op_active = 0;
        if (!in_exception) ls_append(0, N, address, v);
        return v;
    }
    return read_raw<N>(address);
}

extern "C" uint32_t psx_read_word(uint32_t address)
{
    return read_wrapped<4>(address);
}

extern "C" uint16_t psx_read_half(uint32_t address)
{
    return static_cast<uint16_t>(read_wrapped<2>(address));
}

extern "C" uint8_t psx_read_byte(uint32_t address)
{
    return static_cast<uint8_t>(read_wrapped<1>(address));
}

// ---- store side effects ----

extern "C" void psx_ram_wipe_exec_marks(uint32_t page)
{
    std::memset(&g_dirty_ram_exec_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[page * 32], 0, 32 * sizeof(uint32_t));
    g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
}

static void d44_note(uint32_t old_value, uint32_t new_value)
{
    PsxD44Record& r = g_d44_ring[g_d44_seq % kPsxD44RingSize];
    r.seq = g_d44_seq++;
    r.new_value = new_value;
    r.old_value = old_value;
    r.store_pc = g_debug_last_store_pc;
    r.dma_exec_depth = g_dma_exec_depth;
    r.dma_ch = g_dma_cur_ch;
    r.dma_madr = g_dma_cur_madr;
    r.dma_bcr = g_dma_cur_bcr;
    r.frame = static_cast<uint32_t>(s_frame_count);
}

static void pad_watch_note(uint32_t off, uint32_t value, uint8_t size)
{
    if (!s_armed || static_cast<uint8_t>(value) != s_armed_value) return;
    PsxPadWatchRecord& r = s_pad_watch_ring[s_pad_watch_seq % kPsxPadWatchRingSize];
    r.seq = s_pad_watch_seq++;
    r.cycle = psx_current_time();
    r.ram_offset = off;
    r.store_pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.value = value;
    r.armed_state = s_armed_state;
    r.armed_idx = s_armed_idx;
    r.store_size = size;
    r.armed_slot = s_armed_slot;
    s_armed = 0;
}

static void lazy_watched_gen_bump(void)
{
    if (++s_lazy_watched_code_gen == 0) {
        // A wrapped generation could match stale lazy-miss records again.
        std::memset(s_lazy_miss_cache, 0, sizeof(s_lazy_miss_cache));
        s_lazy_watched_code_gen = 1;
    }
}

// Steps shared by word and byte stores into RAM, before the bytes land. The
// direct stores have already found the page unwatched (kWatchKnownClear):
// every RAM store runs this, so their copy skips that test and the call.
template <bool kWatchKnownClear = false>
[[gnu::always_inline]] static inline void ram_store_marks(uint32_t off, uint32_t value, uint32_t length)
{
    const uint32_t writer =
        (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
    parity_trace_note_write(off, length, writer);
    if (s_armed) pad_watch_note(off, value, static_cast<uint8_t>(length));

    const uint32_t page = off >> 12;
    if (off <= 0xFFFFu) {
        // Kernel pages: code compiled for them can no longer be trusted.
        const uint32_t bit = 1u << page;
        if (!(dirty_ram_bitmap[0] & bit)) {
            dirty_ram_bitmap[0] |= bit;
            ++g_dirty_ram_code_gen;
        }
        if (kbless_enabled > 0 && off >= s_kb_lo && off - s_kb_lo < s_kb_span && psx_bios_kernel_body_count >= 1 &&
            psx_bios_kernel_body_count <= 4096 && psx_bios_kernel_bodies) {
            for (uint32_t i = 0; i < psx_bios_kernel_body_count; ++i) {
                const PsxBiosKernelBody& b = psx_bios_kernel_bodies[i];
                if (b.start <= off && off < b.end && kbless_state[i]) {
                    kbless_state[i] = 0;
                    ++kbless_invalidations;
                }
            }
        }
    }
    const uint32_t pw = page >> 5, pb = 1u << (page & 31);
    // A store into executed code clears the page's marks; one into words of
    // the page never executed leaves them (see psx_ram_word_marked).
    if ((g_dirty_ram_exec_page_bitmap[pw] & pb) &&
        (psx_ram_word_marked(off) || psx_ram_word_marked((off + length - 1) & 0x1FFFFFu))) {
        psx_ram_wipe_exec_marks(page);
        ++g_dirty_ram_exec_marks_cleared;
    }
    if (!kWatchKnownClear && (overlay_watch_bitmap[pw] & pb)) {
        ++overlay_page_gen[page];
        lazy_watched_gen_bump();
        overlay_loader_active_write_check(off, length);
    }
}

static bool isolated_cache(void)
{
    return sr_ptr && (*sr_ptr & (1u << 16));
}

// BIOS store sites whose word stores to RAM word 0 are dropped once the game
// has started.
static constexpr uint32_t kGameStartDropPcs[] = {0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u,
                                                 0xBFC0D634u, 0xBFC3EEB4u, 0xBFC405E4u, 0xBFC40788u, 0xBFC41C50u};

// Stores the BIOS makes after the game has started that would clobber the
// game's exception vector area and RAM word 0.
static bool game_start_drop(uint32_t off)
{
    if (!s_game_started) return false;
    const uint32_t pc = g_debug_last_store_pc;
    if (off < 16 && pc == 0xBFC10A00u) return true;
    if (off != 0) return false;
    for (uint32_t p : kGameStartDropPcs) {
        if (p == pc) return true;
    }
    return false;
}

// The BIOS at this pc can overwrite the status of a memory-card event
// control block that the game still waits on.
static bool evcb_guard_drops(uint32_t off, uint32_t value)
{
    if (!s_game_started || g_debug_last_store_pc != 0xBFC117E4u || value != 0x2000u) return false;
    if (!psx_env_switch(&s_evcb_protect, "PSX_KELD_CARD_EVCB_PROTECT", 0, 0)) return false;
    if (off < 4 || off > 0x1FFFF7u) return false;
    const uint32_t prev = load_le<4>(ram, off - 4, kPsxRamSize);
    const uint32_t cur = load_le<4>(ram, off, kPsxRamSize);
    const uint32_t mode = load_le<4>(ram, off + 4, kPsxRamSize);
    const uint32_t next = load_le<4>(ram, off + 8, kPsxRamSize);
    const bool mode_ok = mode == 4 || mode == 0x100 || mode == 0x200 || mode == 0x2000 || mode == 0x8000;
    return prev == 0xF0000011u && cur == 0x4000u && next == 0x2000u && mode_ok;
}

extern "C" void psx_write_word_raw(uint32_t address, uint32_t value)
{
    ++g_guest_store_count;
    if (address == kPsxCacheCtrlAddr) {
        cache_ctrl = value;
        return;
    }
    if (address >= 0xC0000000u) {
        ++g_kseg2_ignored_writes;
        return;
    }
    if (isolated_cache()) return;
    const uint32_t phys = address & 0x1FFFFFFFu;
    const uint32_t off = phys >= 0x800000u ? phys : (address & 0x1FFFFFu);
    if (game_start_drop(off)) return;
    if (phys >= 0x800000u) {
        write_other<4>(address, phys, value);
        return;
    }
    if (evcb_guard_drops(off, value)) return;
    if (off == kPsxD44Offset) d44_note(load_le<4>(ram, off, kPsxRamSize), value);
    ram_store_marks(off, value, 4);
    store_le<4>(ram, off, kPsxRamSize, value);
}

extern "C" void psx_write_byte_raw(uint32_t address, uint8_t value)
{
    ++g_guest_store_count;
    if (isolated_cache()) return;
    if (address >= 0xC0000000u) {
        ++g_kseg2_ignored_writes;
        return;
    }
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys >= 0x800000u) {
        write_other<1>(address, phys, value);
        return;
    }
    const uint32_t off = address & 0x1FFFFFu;
    ram_store_marks(off, value, 1);
    ram[off] = value;
}

// A store the interpreter makes with the bus's own callbacks installed: the
// same steps as the wrapped store when it reaches RAM with no wrapper, trace
// or overlay watch in the way; false, with nothing done, for anything else.
// Nothing here advances the clock or runs a device.
template <int N>
static inline bool ram_store_direct(uint32_t address, uint32_t value)
{
    if (g_overlay_flush_pending_cycles || g_ls_mode != 0 || g_ds_recording || address >= 0xC0000000u ||
        (address & 0x1F800000u) != 0 || isolated_cache()) {
        return false;
    }
    const uint32_t off = address & 0x1FFFFFu;
    const uint32_t page = off >> 12;
    if (overlay_watch_bitmap[page >> 5] & (1u << (page & 31))) return false;
    if constexpr (N == 2) {
        // The two byte stores, each as psx_write_byte_raw makes it; the
        // second shares the first's page and so its road.
        ++g_guest_store_count;
        ram_store_marks<true>(off, value & 0xFFu, 1);
        ram[off] = static_cast<uint8_t>(value);
        ++g_guest_store_count;
        ram_store_marks<true>(off + 1, value >> 8, 1);
        ram[off + 1] = static_cast<uint8_t>(value >> 8);
        return true;
    }
    ++g_guest_store_count;
    if constexpr (N == 4) {
        if (s_game_started && (game_start_drop(off) || evcb_guard_drops(off, value))) return true;
        if (off == kPsxD44Offset) d44_note(load_le<4>(ram, off, kPsxRamSize), value);
    }
    ram_store_marks<true>(off, value, N);
    store_le<N>(ram, off, kPsxRamSize, value);
    return true;
}

extern "C" bool psx_ram_store_word_direct(uint32_t address, uint32_t value)
{
    return ram_store_direct<4>(address, value);
}

extern "C" bool psx_ram_store_byte_direct(uint32_t address, uint8_t value)
{
    return ram_store_direct<1>(address, value);
}

extern "C" bool psx_ram_store_half_direct(uint32_t address, uint16_t value)
{
    return ram_store_direct<2>(address, value);
}

// ---- store wrappers ----

template <int N>
static inline void write_wrapped(uint32_t address, uint32_t value)
{
    if constexpr (N == 4) {
        if (psx_ram_store_word_plain(address, value)) return;
    } else {
        if (psx_ram_store_byte_plain(address, static_cast<uint8_t>(value))) return;
    }
    // A running shard keeps its cycles locally: publish them first so that
    // device registers see the current cycle.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    if (g_ls_mode == 2) {
        ls_replay_write(address, N, value);
        return;
    }
    if constexpr (N == 4) {
        if (g_ds_recording) ds_note_write_word(address);
    }
    if (ls_recording()) {
        if (!in_exception) ls_append(1, N, address, value);
        s_ls_op_active = 1;
        if constexpr (N == 4) psx_write_word_raw(address, value);
        else psx_write_byte_raw(address, static_cast<uint8_t>(value));
        s_ls_op_active = 0;
        return;
    }
    if constexpr (N == 4) psx_write_word_raw(address, value);
    else psx_write_byte_raw(address, static_cast<uint8_t>(value));
}

extern "C" void psx_write_word(uint32_t address, uint32_t value)
{
    write_wrapped<4>(address, value);
}

extern "C" void psx_write_byte(uint32_t address, uint8_t value)
{
    write_wrapped<1>(address, value);
}

// ---- code invalidation queries ----

extern "C" int dirty_ram_is_dirty(uint32_t off)
{
    if (off > 0x1FFFFFu) return 0;
    // Both turned on by any set value but an off word.
    if (psx_env_switch(&s_force_interp, "PSX_FORCE_INTERP", 0, 1) && off >= 0x10000u) return 1;
    psx_env_switch(&s_shellwin_interp, "PSX_SHELLWIN_INTERP", 0, 1);
    if (s_shellwin_interp && off >= 0x30000u && off <= 0x5AFFFu) return 1;
    if (off < g_overlay_region_floor && (off < 0x10000u || off >= g_text_image_lo)) {
        const uint32_t page = off >> 12;
        return (dirty_ram_bitmap[page >> 5] >> (page & 31)) & 1u;
    }
    // The overlay region and the gap before the text image always go through
    // dirty-RAM dispatch: their code may have been loaded at run time.
    return 1;
}

// Pages [first, last] of a watch range; false when the range is refused.
static bool watch_pages(uint32_t off, uint32_t length, uint32_t* first, uint32_t* last)
{
    if (off > 0x1FFFFFu || length == 0) return false;
    const uint32_t end = off + length - 1;
    *first = off >> 12;
    *last = end < off ? kPsxRamPages - 1 : (end > 0x1FFFFFu ? 0x1FFFFFu : end) >> 12;
    return true;
}

extern "C" void overlay_watch_set_range(uint32_t off, uint32_t length)
{
    uint32_t first, last;
    if (!watch_pages(off, length, &first, &last)) return;
    for (uint32_t p = first; p <= last; ++p) overlay_watch_bitmap[p >> 5] |= 1u << (p & 31);
}

extern "C" uint32_t overlay_watch_pagegen_sum(uint32_t off, uint32_t length)
{
    uint32_t first, last;
    if (!watch_pages(off, length, &first, &last)) return 0;
    uint32_t sum = 0;
    for (uint32_t p = first; p <= last; ++p) sum += overlay_page_gen[p];
    return sum;
}

extern "C" void overlay_watch_invalidate_after_ram_restore(void)
{
    for (uint32_t& g : overlay_page_gen) ++g;
    lazy_watched_gen_bump();
    std::memset(kbless_state, 0, sizeof(kbless_state));
    overlay_candidates_invalidate_gensums();
}

extern "C" void dirty_ram_snapshot_write(uint8_t* out)
{
    if (!out) return;
    pst_cursor c{out, out + kPsxDirtySectionBytes, 0};
    pst_w_words(&c, dirty_ram_bitmap, 16);
}

extern "C" int dirty_ram_snapshot_read(const uint8_t* data, size_t length)
{
    if (!data || length != kPsxDirtySectionBytes) return 0;
    pst_reader r{data, data + length};
    return pst_r_words(&r, dirty_ram_bitmap, 16);
}
