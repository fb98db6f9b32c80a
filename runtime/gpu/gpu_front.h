// The GPU command front end: the GP0 port (command intake, execution against
// the renderer backend `g_b`, the CPU-to-VRAM pixel stream, polylines), the
// GP1 port with GPUSTAT, GPUREAD and the display geometry, the vertical-blank
// tick with the presenter hand-off, the GPU state section with the VRAM
// dirty-row queries, the screen colour tables and the GP0 inspection records.
// The backend table and VRAM itself are declared in gpu.h; the widescreen
// transforms and precise vertices are neighbours the front end calls (see
// gpu_front_links.h), not part of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/core/pst_cursor.h"

extern "C" {

// Every name here is linked into the program itself and never looked up by a
// loaded module, so position-independent code reaches the hot ones (the
// intake's state, the drawing environment, the records) directly instead of
// through the global offset table.
#pragma GCC visibility push(hidden)

enum : uint32_t {
    kGpuSnapshotBytes = 288u,  // the GPU state section, fixed layout
    kGp0CmdBufWords = 16u,
    kGp0RingRecords = 1048576u,
    kGp0CensusRecords = 2097152u,
    kGp0A0HistoryRecords = 128u,
    kGp0C0HistoryRecords = 32u,
    kScreenLutBytes = 98305u, // 32,768 RGB triples and the identity flag
    kScreenLutFlagOffset = 98304u,
};

// The states of the GP0 port.
enum : int {
    kGp0Idle = 0,
    kGp0Params = 1,
    kGp0CpuToVram = 2,
    kGp0MonoPolyline = 3,
    kGp0ShadedPolyline = 4,
};

// ---- GP0 intake ----
extern int gp0_state;
extern uint32_t gp0_cmd_buf[kGp0CmdBufWords];
extern int gp0_words_collected;
extern int gp0_words_needed;
extern uint32_t gp0_next_source_addr; // guest address of the next word; 0xFFFFFFFF unknown
extern uint32_t gp0_cmd_source_addr;  // guest address of word 0 of the current command
extern uint16_t polyline_color;
extern uint16_t polyline_prev_c;
extern int polyline_prev_x, polyline_prev_y; // drawing offset already added
extern int polyline_has_prev; // 0 none, 1 a vertex held, 2 (shaded) its next colour arrived
extern int polyline_semi_trans;
extern uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
extern uint16_t vram_write_col, vram_write_row;
extern uint32_t vram_write_remaining; // data words still expected
extern uint64_t gp0_write_count;
// The low 32 bits of gp0_write_count at word 0 of the command being
// collected: its word k arrives at that count plus k. Host-only and only a
// hint: gp0_write_word checks the place it gives against
// gp0_words_collected, and a restored state or anything else that sets the
// collected count directly costs one resync.
extern uint32_t gp0_params_base;

// The GP0 port (below): CPU stores to 0x1F801810 and DMA channel 2 words.
// Its two ways out of line: the last parameter word of a command has
// arrived; a word arrived while no parameters were being collected.
void gp0_run_collected_command(void);
void gp0_take_word(uint32_t word);
// The collected count, with gp0_params_base set to match it for the word
// whose count is given.
int gp0_params_resync(uint64_t count);

// The port's work. Parameter words are most of the traffic. One that only
// joins the command buffer runs nothing, so no one can see the phase code it
// would set and put back: it is taken here, inline in the port's callers,
// without a call.
[[gnu::always_inline]] inline void gp0_write_word(uint32_t word)
{
    const uint64_t count = ++gp0_write_count;
    if (gp0_state == kGp0Params) {
        // The word's place comes from the word count, which every word
        // advances anyway, so that it does not wait for the collected count
        // the previous word stored; the collected count only confirms it
        // (a branch, taken out of line when they differ). A restored state
        // is checked, so collected < needed <= 16 holds here.
        int n = int(uint32_t(count) - gp0_params_base);
        // Compared as a copy the compiler cannot see through: found equal,
        // n itself would otherwise be replaced by the collected count.
        int place = n;
        asm("" : "+r"(place));
        if (place != gp0_words_collected) [[unlikely]] n = gp0_params_resync(count);
        gp0_cmd_buf[n] = word;
        gp0_words_collected = n + 1;
        if (n + 1 < gp0_words_needed) return;
        gp0_run_collected_command();
        return;
    }
    gp0_take_word(word);
}

// The GP0 port itself. It is an exported function (gp0.cpp), which callers
// outside the GPU link against; in the project's own sources that include
// this header the definition below stands in for it, inline only: it is
// never compiled on its own, so the exported function stays the one symbol
// of that name.
#if defined(CORVALITH_GP0_PORT_DEFINITION)
[[gnu::visibility("default")]] void gpu_write_gp0(uint32_t word);
#else
[[gnu::visibility("default"), gnu::gnu_inline]] extern inline void gpu_write_gp0(uint32_t word)
{
    gp0_write_word(word);
}
#endif
// count little-endian words from consecutive guest addresses, the first at
// first_addr: exactly what gpu_write_gp0 does for each in turn with
// gp0_next_source_addr set to its address, but the parameter words of a
// command are taken together.
void gpu_write_gp0_block(const void* words, uint32_t count, uint32_t first_addr);
// Total words of a command (command word included) for opcode 0-255;
// -1 for polylines (variable length), 0 for an unknown opcode.
int gp0_command_word_count(uint32_t opcode);

// ---- drawing environment ----
extern int texpage_x, texpage_y, semi_transparency, texpage_colors;
extern int dither_enabled, draw_to_display, texture_disable;
// E1h bits 12-13: textured rectangles (not polygons) run their texture
// backwards. The state record has no field for them: a load keeps them, as
// it keeps the remembered display bases.
extern int texrect_flip_x, texrect_flip_y;
extern int set_mask_bit, check_mask_bit;
extern uint32_t texture_window_value;
extern int draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
extern int draw_offset_x, draw_offset_y;
extern uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
extern uint16_t vram_read_col, vram_read_row;
extern int vram_read_active;
extern uint16_t vram_write_pixels[1024 * 512]; // staging block of the last CPU-to-VRAM transfer

// ---- command statistics (never reset by the GPU) ----
extern uint32_t gp0_opcode_count[256];
extern uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count;
extern int32_t g_doff_min_this, g_doff_max_this;
extern uint32_t g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last;
extern uint32_t g_doff_cnt_last;

// Per-frame detection state the widescreen decisions read.
extern uint32_t s_bg_phase_frame;
extern bool s_bg_phase_over;
extern int ws_last_3d_stamp;
extern int ws_ovh_frame, ws_ovh_count, ws_ovh_prev;
extern int ws_last_ovh_stamp, ws_sust_ovh_stamp;

void gp0_execute_command(void);
// The executor of the flat-textured triangles (24h-27h), the opcode table's
// entry for them: most of what a 3D game sends, so the intake calls it
// directly.
void gp0_execute_textured_triangle(uint32_t opcode);
void gp0_commit_cpu_to_vram(void);
// A reset that cuts a CPU-to-VRAM upload short: the pixels the stream has
// already stored stay in vram, and the backend is handed them too, since the
// commit that would have done so never comes. Nothing outside an upload.
void gp0_cut_cpu_to_vram(void);
void gp0_exec_draw_mode(void);
void gp0_exec_draw_area_tl(void);
void gp0_exec_draw_area_br(void);
void gp0_exec_draw_offset(void);
// Sends the backend everything of the drawing environment it keeps a copy of
// (drawing area, offset, mask bits, texture window, and the blend of a
// polyline in progress), so that it draws as the front end's state says
// after a reset or a state load.
void gpu_resend_drawing_state(void);

// ---- GP1, status, GPUREAD, display ----
extern int hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
extern int display_disabled, irq1_flag, dma_direction;
extern int display_area_x, display_area_y;
extern int h_display_x1, h_display_x2, v_display_y1, v_display_y2;
extern int lcf, interlace_field;
extern uint32_t gpuread_latch;
extern uint32_t gpustat_poll_count;
extern uint64_t g_pollhack_vblank_count;
extern uint32_t ws_fb_base[4]; // distinct display x positions, oldest first
extern int ws_fb_n;
extern int s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;

struct GPUDisplayInfo {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t is_24bit;
    int32_t disabled;
};

void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat(void);
uint32_t gpu_read_gpuread(void);
void gpu_get_display_info(GPUDisplayInfo* out);
void gpu_display_pixel_rgb(const GPUDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b);
// The displayed width (at most 640) and height (at most 512) as the display
// range and resolution give them.
int gpu_display_width(void);
int gpu_display_height(void);

// ---- vertical blank and present ----
extern void (*vblank_callback)(void); // the game host's presenter; null = none
extern bool s_present_pending;
extern bool s_flushing_present;
extern bool s_hold_armed;
extern uint32_t s_hold_seq;
extern uint64_t s_hold_progress_cyc;

void gpu_vblank_tick(void);
void gpu_vblank_flush_present(void);

// ---- state section and VRAM dirty rows ----
// Emits the 288-byte record through the cursor (null: nothing).
void gpu_snap_emit(pst_cursor* c);
void gpu_snapshot_write(void* buf);
// 1 after restoring every field; 0, changing nothing, for a null buffer, a
// length other than 288 or a record whose indices lie outside their ranges.
int gpu_snapshot_read(const void* buf, uint32_t len);
// Whether gpu_snapshot_read would accept the record; changes nothing.
int gpu_snapshot_check(const void* buf, uint32_t len);
int gpu_vram_dirty_row_count(void);
int gpu_vram_dirty_verify_enabled(void);
extern int s_verify;

// ---- screen colour tables ----
struct ScreenLutSettings {
    int kind;        // 0 raw, 1 crt, 2 composite, 3 trinitron
    double strength; // gamma strength of kinds 1 and 2; negative = the kind's default
    int target;      // 1 Display P3, otherwise sRGB
};
// A malloc'ed kScreenLutBytes table (caller frees), or null.
uint8_t* color_lut_create(const ScreenLutSettings* settings);

// ---- GP0 inspection records ----
struct Gp0RingRecord {
    uint32_t frame;
    uint32_t seq;
    uint32_t source_addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t ra;
    uint8_t opcode;
    uint8_t words;
    int16_t ot_rank;
    uint32_t cmd[12];
    uint32_t ret_candidates[6];
    uint32_t sp;
};
static_assert(sizeof(Gp0RingRecord) == 104, "trace records keep their fixed layout");

struct Gp0CensusRecord {
    uint32_t frame;
    uint32_t source_addr;
    uint16_t scratch_176;
    uint16_t scratch_186;
    int16_t x0, y0;
    int16_t min_x, max_x;
    int16_t draw_left;
    uint8_t opcode;
    uint8_t tagged;
};
static_assert(sizeof(Gp0CensusRecord) == 24, "census records keep their fixed layout");

struct Gp0A0History {
    uint16_t x, y, w, h;
    uint32_t first_words[4];
    int32_t words;
    uint32_t func;
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[10];
};

struct Gp0C0History {
    uint16_t x, y, w, h;
    uint32_t func;
    uint32_t sp;
    uint32_t s1;
    uint32_t first_words[4];
    int32_t words;
};

extern Gp0RingRecord* gp0_ring; // null until the first record
extern uint32_t gp0_ring_head;
extern uint64_t gp0_ring_seq;
extern int16_t gp0_ot_rank; // written by DMA linked lists; -1 outside a list
extern Gp0CensusRecord* ws_census;
extern int ws_census_on;
extern uint64_t ws_census_seq;
extern Gp0A0History a0_history[kGp0A0HistoryRecords];
extern int a0_history_count;
extern int a0_capture_slot;
extern Gp0C0History c0_history_fwd[kGp0C0HistoryRecords];
extern int c0_history_count_fwd;
extern int c0_capture_slot_fwd;

void gp0_ring_record(const uint32_t* words, int count);

#pragma GCC visibility pop

} // extern "C"

// The fatal messages of the front end, formatted with the opcode (or GP1
// command) and the whole word.
inline constexpr const char kGp0UnknownCommandFormat[] = "GPU GP0 unknown command 0x%02X (word 0x%08X)";
inline constexpr const char kGp0UnimplementedCommandFormat[] =
    "GPU GP0 unimplemented command 0x%02X (word 0x%08X)";
inline constexpr const char kGp1UnknownCommandFormat[] = "GPU GP1 unknown command 0x%02X (word 0x%08X)";

// The text translation module's VRAM patches, tried after every CPU-to-VRAM
// upload. The runtime does not link that module: it installs this table when
// it loads its tables, and null means no translation. The upload path reads
// the two atomics without the lock and takes it only when both show work, so
// an upload costs two atomic reads while translation is off.
struct GpuVramPatchHook {
    const std::atomic<int>* patch_count; // loaded VRAM patches
    const std::atomic<bool>* armed;      // a translation language is active
    void (*lock)(void);                  // the module's table lock
    void (*unlock)(void);
    int (*apply_locked)(int x, int y, int w, int h, bool force); // called with the lock held
};
extern std::atomic<const GpuVramPatchHook*> g_gpu_vram_patch_hook;
