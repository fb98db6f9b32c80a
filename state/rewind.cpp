// Local rewind: every few frames an in-memory state image goes into a
// tick-keyed snapshot ring, with a 128 x 96 thumbnail for the rewind menu;
// loading an entry drops everything newer and resumes the game there. Both
// happen at CPU safe points through psx_rewind_poll. Settings come from the
// user's preferences and the PSX_REWIND* variables, resolved once. Captures
// pause, and loads are refused with a note, while a netplay session runs.
// The ring, the thumbnail arrays, the frame count, the capture cadence and
// the menu are the game host's.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "state/state_modules.h"

namespace state_rewind {
int32_t s_enabled = -1;
int32_t s_interval_pref = -1;
int32_t s_interval = 15;
int32_t s_fmv_interval = 4;
int32_t s_depth_pref = -1;
int32_t s_depth = 50;
uint8_t s_configured = 0;
uint32_t s_bios = 0;
uint32_t s_entry = 0;
RbeSnapRing* s_ring = nullptr;
RewindThumb* s_thumbs = nullptr;
uint32_t* s_ticks = nullptr;
uint32_t s_count = 0;
int32_t s_sel = 0;
uint8_t s_open = 0;
int32_t s_anim_dir = 0;
uint8_t s_load_pending = 0;
uint32_t s_load_tick = 0;
uint8_t s_capture_due = 0;
uint32_t s_frame = 0;
uint32_t s_last_capture_frame = 0xFFFFFFFFu;
uint8_t s_panel_dirty = 0;
} // namespace state_rewind

using namespace state_rewind;

namespace {

// The intervals and depths the launcher offers.
constexpr int kIntervalSteps[] = {1, 4, 8, 12, 15};
constexpr int kDepthSteps[] = {50, 100, 150, 200};
constexpr int kIntervalMax = 60;
constexpr int kFmvIntervalMax = 16;
constexpr int kDepthMax = 200;
constexpr int kDepthMin = 4;
constexpr int kRewindNoteMs = 1200;

template <size_t N>
int snap_to(int v, const int (&steps)[N])
{
    int best = steps[0];
    for (int s : steps) {
        const int d = s > v ? s - v : v - s;
        const int bd = best > v ? best - v : v - best;
        if (d < bd) best = s; // a tie keeps the smaller, found first
    }
    return best;
}

// An environment number: unset or empty keeps fallback; 0 becomes low, and
// anything above high (a negative value included) becomes high.
int env_number(const char* name, int fallback, int low, int high)
{
    if (!psx_env_text(name)) return fallback;
    const long n = psx_env_number(name, fallback);
    if (n < 0 || n > high) return high;
    return n < low ? low : int(n);
}

uint32_t capture_resume_pc(const CPUState* cpu, uint32_t hint)
{
    const uint32_t candidates[] = {hint, cpu->pc, s_compiled_interrupt_resume_pc, s_last_interrupt_check_pc,
                                   g_last_good_bb_pc, cpu->gpr[31]};
    for (uint32_t pc : candidates) {
        if (psx_resume_pc_safe(pc)) return pc;
    }
    return 0;
}

void take_thumbnail(uint32_t* px)
{
    GPUDisplayInfo info{};
    gpu_get_display_info(&info);
    const int w = info.width ? info.width : 320;
    const int h = info.height ? info.height : 240;
    for (int j = 0; j < kThumbHeight; ++j) {
        for (int i = 0; i < kThumbWidth; ++i) {
            uint32_t argb = 0;
            if (!info.disabled) {
                uint8_t r = 0, g = 0, b = 0;
                gpu_display_pixel_rgb(&info, i * w / kThumbWidth, h * j / kThumbHeight, &r, &g, &b);
                argb = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
            }
            px[j * kThumbWidth + i] = argb;
        }
    }
}

void add_thumbnail(uint32_t tick)
{
    for (uint32_t k = 0; k < s_count; ++k) {
        if (s_ticks[k] != tick) continue;
        take_thumbnail(s_thumbs[k].px);
        s_thumbs[k].tick = tick;
        return;
    }
    if (s_count >= uint32_t(s_depth) && s_count > 0) {
        std::memmove(&s_thumbs[0], &s_thumbs[1], sizeof(RewindThumb) * (s_count - 1));
        std::memmove(&s_ticks[0], &s_ticks[1], sizeof(uint32_t) * (s_count - 1));
        --s_count;
    }
    take_thumbnail(s_thumbs[s_count].px);
    s_thumbs[s_count].tick = tick;
    s_ticks[s_count] = tick;
    s_sel = int32_t(s_count);
    ++s_count;
}

void capture(CPUState* cpu, uint32_t hint)
{
    const uint32_t tick = s_frame;
    const uint32_t pc = capture_resume_pc(cpu, hint);
    if (pc == 0) return;
    CPUState copy;
    std::memcpy(&copy, cpu, sizeof copy);
    copy.pc = pc;
    void* image = nullptr;
    uint64_t size = 0;
    if (!boot_state_save_buffer_raw(&copy, s_bios, s_entry, &image, &size)) return;
    if (!rbe_snap_ring_store(s_ring, tick, image, size)) return;
    if (s_thumbs && s_ticks) add_thumbnail(tick);
    s_panel_dirty = 0;
    s_last_capture_frame = s_frame;
    s_capture_due = 0;
}

// The image of a tick, by a scan of the ring's slots.
const RbeSnapEntry* ring_entry(uint32_t tick)
{
    for (uint32_t i = 0; s_ring->entries && i < s_ring->capacity; ++i) {
        const RbeSnapEntry& e = s_ring->entries[i];
        if (e.valid && e.tick == tick) return &e;
    }
    return nullptr;
}

void load(CPUState* cpu)
{
    const uint32_t tick = s_load_tick;
    s_load_pending = 0;
    s_open = 0;
    s_anim_dir = -1;
    if (!cpu) return;
    // A session's players must stay at the same point of the game: one who
    // went back alone would leave the others.
    if (psx_netplay_session_live()) {
        std::fprintf(stderr, "corvalith: rewind load of tick %u refused \xe2\x80\x94 a netplay session is running\n", tick);
        host_osd_push("Rewind is off during netplay", kRewindNoteMs);
        return;
    }
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "corvalith: rewind load needs HLE scheduler\n");
        host_osd_push("Rewind failed", kRewindNoteMs);
        return;
    }
    // The user chose an entry: a load that cannot be made is shown, and the
    // game goes on as it was.
    const RbeSnapEntry* e = ring_entry(tick);
    uint32_t pc = 0;
    if (!e || !e->data || e->size == 0 ||
        netplay_snap_ring_load(s_ring, tick, s_bios, s_entry, cpu, psx_resume_pc_safe, &pc) != kBootStateLoaded) {
        std::fprintf(stderr, "corvalith: rewind load of tick %u failed%s\n", tick,
                     e && e->data ? "" : " \xe2\x80\x94 the ring no longer holds it");
        host_osd_push("Rewind failed", kRewindNoteMs);
        return;
    }
    rbe_snap_ring_drop_after(s_ring, tick);
    uint32_t kept = 0;
    for (uint32_t k = 0; s_thumbs && s_ticks && k < s_count; ++k) {
        if (s_ticks[k] > tick) continue;
        if (kept != k) {
            std::memmove(&s_thumbs[kept], &s_thumbs[k], sizeof(RewindThumb));
            s_ticks[kept] = s_ticks[k];
        }
        ++kept;
    }
    if (s_thumbs && s_ticks) s_count = kept;
    if (s_sel >= int32_t(s_count)) s_sel = s_count ? int32_t(s_count) - 1 : 0;
    s_panel_dirty = 0;
    s_frame = tick;
    s_last_capture_frame = tick;
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    psx_frontend_on_savestate_loaded();
    host_osd_push("Rewind loaded", kRewindNoteMs);
    psx_scheduler_resume_at(pc);
}

} // namespace

void rewind_reset(void)
{
    s_enabled = -1;
    s_interval_pref = -1;
    s_interval = 15;
    s_fmv_interval = 4;
    s_depth_pref = -1;
    s_depth = 50;
    s_configured = 0;
    s_bios = s_entry = 0;
    s_ring = nullptr;
    s_thumbs = nullptr;
    s_ticks = nullptr;
    s_count = 0;
    s_sel = 0;
    s_open = 0;
    s_anim_dir = 0;
    s_load_pending = 0;
    s_load_tick = 0;
    s_capture_due = 0;
    s_frame = 0;
    s_last_capture_frame = 0xFFFFFFFFu;
    s_panel_dirty = 0;
}

extern "C" {

int rewind_wanted(void)
{
    if (s_enabled >= 0) return s_enabled;
    s_enabled = psx_env_switch_value(psx_env_text("PSX_REWIND"), 1, 1);
    const int interval = env_number("PSX_REWIND_INTERVAL", s_interval_pref >= 1 ? s_interval_pref : 15, 1, kIntervalMax);
    s_interval = snap_to(interval > kIntervalMax ? kIntervalMax : interval, kIntervalSteps);
    s_fmv_interval = env_number("PSX_REWIND_FMV_INTERVAL", 4, 1, kFmvIntervalMax);
    const int depth = env_number("PSX_REWIND_DEPTH", s_depth_pref >= 1 ? s_depth_pref : 50, kDepthMin, kDepthMax);
    s_depth = snap_to(depth > kDepthMax ? kDepthMax : depth, kDepthSteps);
    return s_enabled;
}

void psx_rewind_setup(RbeSnapRing* ring, RewindThumb* thumbs, uint32_t* ticks, uint32_t bios_checksum,
                      uint32_t entry_pc)
{
    s_ring = ring;
    s_thumbs = thumbs;
    s_ticks = ticks;
    s_bios = bios_checksum;
    s_entry = entry_pc;
    s_count = 0;
    s_sel = 0;
    s_configured = ring ? 1 : 0;
}

void psx_rewind_poll(CPUState* cpu, uint32_t pc_hint)
{
    if (rewind_wanted() != 1 || !(s_configured & 1) || !s_ring) return;
    if (s_load_pending == 1) {
        load(cpu);
        return;
    }
    if (s_capture_due != 1 || (s_open & 1) || !cpu || psx_netplay_session_live()) return;
    capture(cpu, pc_hint);
}

} // extern "C"
