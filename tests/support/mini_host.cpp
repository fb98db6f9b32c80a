// The test-only mini game host. Its half-word store routes as a game host's
// must (game_host.h): device registers go to their device's entry point in
// one piece, everything else is two byte stores through the bus, low byte
// first, which for RAM leaves the same bytes and store marks.
#include "tests/support/mini_host.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "runtime/core/machine_links.h"
#include "runtime/core/mmio.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/psx_core.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/ws.h"
#include "tests/support/pending_stubs.h"

// Plays the game host for tests: it gives the CPU record memory callbacks that lead to the real
// bus and devices, and answers the BIOS hooks with counters and optional scripts. mini_host_reset
// comes first, because it clears the machine, installs the callbacks and hooks and drops old
// scripts; pads, cards and scripts are set after it. mini_host_run_loop then runs a test's step
// and catches the long jumps that resume the guest.
CPUState g_mini_cpu;
std::function<void(CPUState*, uint32_t)> g_mini_run_script;
std::function<void(CPUState*, uint32_t, uint32_t)> g_mini_call_script;
int g_mini_run_calls = 0;
int g_mini_call_calls = 0;

static void mini_run(CPUState* ctx, uint32_t pc)
{
    ++g_mini_run_calls;
    if (g_mini_run_script) g_mini_run_script(ctx, pc);
}

// The pc is cleared before the script runs, so a script may set its own; without a script the call
// returns at once with pc 0.
static void mini_call(CPUState* ctx, uint32_t target, uint32_t return_pc)
{
    ++g_mini_call_calls;
    ctx->pc = 0;
    if (g_mini_call_script) g_mini_call_script(ctx, target, return_pc);
}

static PsxBiosHooks s_mini_hooks = {nullptr, mini_run, mini_call};

// What the game host defines and the runtime only declares.
extern "C" {
PsxBiosHooks* psx_bios_active = nullptr;
// Filled by mini_host_run_loop, so a jump through it is valid only while that function is still
// running.
jmp_buf g_scheduler_jmpbuf;
uint64_t s_frame_count = 0;
}

static uint32_t cb_read32(uint32_t a) { return psx_read_word(a); }
static uint16_t cb_read16(uint32_t a) { return psx_read_half(a); }
// ---- half-word stores to device registers ----

static uint32_t lane16(uint32_t phys) { return (phys & 2u) * 8u; }

static void hw_sio(uint32_t phys, uint16_t v) { sio_write(phys, v); }
// Writing 0 to an I_STAT bit acknowledges it and writing 1 leaves it, so the half not stored is
// filled with ones. Storing 0xFFFE at 0x1F801070 becomes 0xFFFFFFFE and clears bit 0 alone.
static void hw_istat(uint32_t phys, uint16_t v)
{
    const uint32_t sh = lane16(phys);
    mmio_write32(phys & ~3u, (static_cast<uint32_t>(v) << sh) | ~(0xFFFFu << sh));
}
static void hw_imask(uint32_t phys, uint16_t v)
{
    interrupt_write_mask_masked(static_cast<uint32_t>(v) << lane16(phys), 0xFFFFu << lane16(phys), 16);
}
// The register is addressed as a whole word, and the mask names the half being stored: 0x1234 at
// 0x1F801082 becomes 0x12340000 under mask 0xFFFF0000 at 0x1F801080.
static void hw_dma(uint32_t phys, uint16_t v)
{
    dma_write_masked(phys & ~3u, static_cast<uint32_t>(v) << lane16(phys), 0xFFFFu << lane16(phys));
}
// A store to the upper half of a timer word is dropped: 0x1F801100 gets through, 0x1F801102 does
// nothing.
static void hw_timers(uint32_t phys, uint16_t v)
{
    if (lane16(phys) == 0) timers_write(phys, v);
}
// The drive's ports are one byte wide, so 0x1234 arrives as 0x34. Splitting it into two byte
// stores would also hit the next port.
static void hw_cdrom(uint32_t phys, uint16_t v) { cdrom_write(phys, static_cast<uint8_t>(v)); }
static void hw_spu(uint32_t phys, uint16_t v) { spu_write(phys, v); }

struct HalfWordDevice {
    uint32_t lo, hi; // physical, inclusive
    void (*write)(uint32_t phys, uint16_t value);
};
// The ranges do not overlap, so their order does not matter. An address in a gap, such as
// 0x1F801060, matches none and takes the byte path.
static constexpr HalfWordDevice kHalfWordDevices[] = {
    {0x1F801040u, 0x1F80105Fu, hw_sio},   {0x1F801070u, 0x1F801073u, hw_istat},
    {0x1F801074u, 0x1F801077u, hw_imask}, {0x1F801080u, 0x1F8010FFu, hw_dma},
    {0x1F801100u, 0x1F80112Fu, hw_timers}, {0x1F801800u, 0x1F801803u, hw_cdrom},
    {0x1F801C00u, 0x1F801FFFu, hw_spu},
};

static const HalfWordDevice* half_word_device(uint32_t a)
{
    // KSEG2 and stores with the cache isolated never reach a device.
    if (a >= 0xC0000000u || (sr_ptr && (*sr_ptr & kSrIsC))) return nullptr;
    // Drops the segment bits, so that 0xBF801070 and 0x1F801070 find the same device.
    const uint32_t phys = a & 0x1FFFFFFFu;
    for (const HalfWordDevice& d : kHalfWordDevices) {
        if (phys >= d.lo && phys <= d.hi) return &d;
    }
    return nullptr;
}

static void cb_write16(uint32_t a, uint16_t v)
{
    if (const HalfWordDevice* d = half_word_device(a)) {
        // One sync covers the whole half-word and comes before the register changes.
        psx_devices_mmio_sync();
        d->write(a & 0x1FFFFFFFu, v);
        return;
    }
    psx_write_byte(a, static_cast<uint8_t>(v));
    psx_write_byte(a + 1, static_cast<uint8_t>(v >> 8));
}
static uint8_t cb_read8(uint32_t a) { return psx_read_byte(a); }

void mini_host_set_hooks_installed(bool installed)
{
    psx_bios_active = installed ? &s_mini_hooks : nullptr;
}

void mini_host_reset()
{
    stub_reset();
    std::memset(ram, 0, sizeof(ram));
    std::memset(scratchpad, 0, sizeof(scratchpad));
    std::memset(bios_rom, 0, sizeof(bios_rom));
    mod_memory_used = 0;
    mod_gpu_dma_memory_used = 0;
    cache_ctrl = 0;
    std::memset(dirty_ram_bitmap, 0, sizeof(dirty_ram_bitmap));
    g_dirty_ram_code_gen = 1;
    std::memset(overlay_watch_bitmap, 0, sizeof(overlay_watch_bitmap));
    std::memset(overlay_page_gen, 0, sizeof(overlay_page_gen));
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_trace_n = s_ls_trace_idx = 0;
    s_ls_overflow = s_ls_replay_done = s_ls_mismatch = s_ls_m_kind = 0;

    i_stat = 0;
    i_mask = 0;
    cycles_since_vblank = 0;
    psx_cycle_count = 0;
    g_event_step_conservative = 0;
    timers_reset();
    dma_reset();
    mdec_reset();
    spu_reset();
    cdrom_reset();
    sio_reset();
    ws_reset();
    std::memset(cards, 0, sizeof cards);
    g_memcard_files = kMemcardAtomicFiles;
    // Runs once the cycle counters are back at 0, so that the devices restart from that time.
    psx_cycles_resync_after_restore(nullptr);

    // This wipes the callback pointers too, so they are installed after it, and the record is
    // resynced and registered only when complete.
    std::memset(&g_mini_cpu, 0, sizeof(g_mini_cpu));
    g_mini_cpu.read32 = cb_read32;
    g_mini_cpu.write32 = psx_write_word; // the bus's own: the interpreter may store to RAM directly
    g_mini_cpu.read16 = cb_read16;
    g_mini_cpu.write16 = cb_write16;
    psx_host_register_write16(cb_write16); // RAM as two psx_write_byte stores
    g_mini_cpu.read8 = cb_read8;
    g_mini_cpu.write8 = psx_write_byte;
    psx_cycles_resync_after_restore(&g_mini_cpu);
    psx_host_register_cpu(&g_mini_cpu);

    g_mini_run_script = nullptr;
    g_mini_call_script = nullptr;
    g_mini_run_calls = g_mini_call_calls = 0;
    mini_host_set_hooks_installed(true);
    s_frame_count = 0;
    g_debug_last_store_pc = 0;
    g_debug_current_func_addr = 0;
    // Comes last to drop whatever the steps above logged, so a test starts with an empty call log.
    g_stub.calls.clear();
}

// Adds the port's bit and keeps the other port's: port 1 sets bit value 2.
void mini_host_plug_pad(int port, uint16_t buttons)
{
    pad_connected |= static_cast<uint8_t>(1u << port);
    pad_buttons[port] = buttons;
}

// The image must hold at least kMemcardBytes bytes. A path too long for the slot is cut short, and
// the card starts as unchanged.
void mini_host_insert_card(int port, const uint8_t* image, const char* path)
{
    MemcardSlot& card = cards[port];
    std::memcpy(card.data, image, kMemcardBytes);
    std::snprintf(card.path, sizeof card.path, "%s", path);
    card.loaded = 1;
    card.dirty = 0;
}

int mini_host_run_loop(int (*step)(void*), void* arg, int max_steps)
{
    // Both counters change after setjmp and are read after a long jump, so they must be volatile;
    // otherwise their values would be indeterminate.
    volatile int resumes = 0;
    volatile int steps = 0;
    if (setjmp(g_scheduler_jmpbuf) != 0) {
        resumes = resumes + 1;
        // The jump skipped the normal returns of any native calls in progress, so their
        // bookkeeping is unwound here before the next step.
        overlay_loader_unwind_native_calls();
    }
    while (steps < max_steps) {
        // Counted before the call, so a step that jumps away still uses its turn. With max_steps
        // 1, one successful load ends the loop and returns 1.
        steps = steps + 1;
        if (!step(arg)) break;
    }
    return resumes;
}
