// The GPU area's boundary: the renderer backend table that the GP0/GP1 front
// end draws through, the front end's VRAM array with its dirty-row mask, and
// the software backend's operations. The command front end, the wide surfaces
// for native widescreen, the GTE and precise geometry live in their own files
// and add their names here as they land.
#pragma once

#include <cstdint>

extern "C" {

// ---- VRAM and its dirty rows ----

enum : int {
    kVramWidth = 1024,
    kVramHeight = 512,
};

// VRAM: 1024 x 512 pixels, row-major: red bits 0-4, green 5-9, blue 10-14,
// bit 15 the mask bit (for texels: semi-transparent). The software backend
// may hold draws back to run them together, so VRAM is reached only through
// gpu_vram(), which draws what is held first: ask it each time VRAM is looked
// at or written after GPU commands, never keep the pointer across them.
uint16_t* gpu_vram(void);
// Draws whatever the software backend holds back (a frame is complete).
void gpu_flush_draws(void);

// When non-zero, every VRAM writer marks the rows it changes in the dirty-row
// mask. Set by the game host; nothing in the runtime turns it on.
extern int g_psx_vram_dirty_tracking;
// The dirty-row mask, after what is held back is drawn: bit r % 64 of word
// r / 64 marks VRAM row r as changed since the baseline. Eight words.
uint64_t* gpu_vram_dirty_rows(void);
// 1 when the mask lists every change since the last state save or load; 0 when
// there is no usable baseline and every row counts as changed.
extern bool s_all;

// ---- renderer backend table ----

// One operation per slot in this exact order: the order is the contract
// between the front end and any backend. Slots wide_configure ..
// wide_clear_margins, set_precise_triangle and set_perspective_triangle are
// optional (callers test them for null); every other slot must be present
// (a presenter tests render_wide_display and wide_dump_full too, which other
// backends may leave empty). Coordinates are VRAM pixels with the drawing offset
// already applied; u16 colours are 15-bit VRAM colours; rendered output is
// 0xAARRGGBB.
struct GPUBackend {
    const char* name;
    void (*init)(uint16_t* vram);
    void (*set_scale)(int scale);
    int (*scale)(void);
    int (*set_texture_filter)(int mode);
    int (*texture_filter)(void);
    void (*set_semi_transparency)(int enabled, int mode);
    void (*set_mask_bits)(int set_bit15, int check_bit15);
    void (*set_texture_window)(uint32_t word);
    void (*set_color_modulation)(int r, int g, int b, int raw_texture);
    void (*set_precise_triangle)(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
    void (*set_perspective_triangle)(int valid, float q0, float q1, float q2);
    void (*fill_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
    void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
    void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                                  int y2, uint16_t c2);
    void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                   int x2, int y2, int u2, int v2, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage);
    // Colours are 24-bit 0xBBGGRR words; bits 24-31 are ignored.
    void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                          int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                          int u2, int v2, uint32_t c2, uint16_t clut_x,
                                          uint16_t clut_y, uint16_t texpage, int raw_texture);
    void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                               uint16_t clut_y, uint16_t texpage);
    void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
    void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t colour);
    void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
    int (*render_display)(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
    int (*render_display_hires)(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
    void (*vram_write)(int x, int y, uint16_t pixel);
    uint16_t (*vram_read)(int x, int y);
    void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* src);
    void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);
    void (*set_draw_area)(int left, int top, int right, int bottom);
    void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
    void (*set_draw_offset)(int x, int y);
    void (*wide_configure)(int width, int offset);
    uint16_t* (*wide_set_target)(int base_x);
    void (*wide_disable_target)(void);
    void (*wide_clear)(int base_x, int y, int h, uint16_t colour);
    void (*wide_clear_margins)(int base_x, int y, int h, uint16_t colour, int sides);
    int (*render_wide_display)(uint32_t* out, int pitch_bytes, int base_x, int y, int h);
    int (*wide_dump_full)(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h,
                          int base_x);
    const void* terminator; // always null
};

// The active backend; starts at SW_BACKEND and is never replaced at run time.
extern const GPUBackend* g_b;

// The software rasteriser, named "software".
extern const GPUBackend SW_BACKEND;

// ---- software backend operations (the slots of SW_BACKEND) ----

void sw_renderer_init(uint16_t* vram);
void sw_renderer_set_scale(int scale);
int sw_renderer_scale(void);
int sw_set_texture_filter(int mode);
int sw_texture_filter(void);
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set_bit15, int check_bit15);
void sw_set_texture_window(uint32_t word);
void sw_set_color_modulation(int r, int g, int b, int raw_texture);
void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2);
void sw_fill_rect(int x, int y, int w, int h, uint16_t colour);
void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw_texture);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                           uint16_t clut_y, uint16_t texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int sw_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
void sw_vram_write(int x, int y, uint16_t pixel);
uint16_t sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void sw_set_draw_area(int left, int top, int right, int bottom);
void sw_get_draw_area(int* left, int* top, int* right, int* bottom);
void sw_set_draw_offset(int x, int y);
// Wide surfaces for native widescreen (wide_surface.cpp).
void sw_wide_configure(int width, int offset);
uint16_t* sw_wide_set_target(int base_x);
void sw_wide_disable_target(void);
void sw_wide_clear(int base_x, int y, int h, uint16_t colour);
void sw_wide_clear_margins(int base_x, int y, int h, uint16_t colour, int sides);
int sw_render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h, int base_x);

} // extern "C"

// ---- hardware backends ----

extern "C" {

// The OpenGL and Vulkan backends ("opengl", "vulkan"). Each keeps VRAM on the
// card at the internal scale for presenting, and the front end's vram exact
// as the software backend draws it. Until the first GPU reset they draw into
// vram alone; a card that cannot start at that reset hands the run to the
// software backend.
extern const GPUBackend GL_BACKEND;
extern const GPUBackend VK_BACKEND;

// Points g_b at the backend named "software", "opengl" or "vulkan" (the
// "--renderer" choice); 0 and no change for any other name.
int gpu_select_renderer(const char* name);

// After a machine state load: when the active backend is a hardware one and
// its card is up, the whole VRAM goes to the card again (queued changes are
// dropped, the 24-bit band restarts). For the host's state-loaded hooks.
void gpu_hw_reupload_after_load(void);

} // extern "C"
