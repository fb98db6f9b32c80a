// The widescreen display-list pre-pass and the per-primitive UI transforms.
// While the view is squashed, interface elements (HUD, menus, text) that the
// game draws straight in screen coordinates would look stretched; the
// pre-pass walks each ordering table DMA channel 2 is about to send, keeps
// the small textured sprites of its top layer as candidates, groups
// neighbours that share a texture page, CLUT and band of lines, and gives
// each group an anchor (left edge, centre or right edge). GP0 execution then
// squashes each candidate about its anchor; sprite tags from the game's own
// routines come first and fixed rules cover small sprites. In native-wide
// mode the same place shifts HUD elements out to the new edges, stretches
// full-screen backdrops and widens the drawing area, and the rasteriser's
// wide pass asks the backdrop classifier here. Everything keys on the guest
// address of the current command (gp0_cmd_source_addr).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/game_host.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/ws.h"
#include "runtime/gpu/ws_internal.h"

namespace {

constexpr uint32_t kModGpuWindow = 0xF00000u;
constexpr uint32_t kListEnd = 0xFFFFFFu;
constexpr uint32_t kListNodeLimit = 262145;
constexpr int kGroupGap = 24;       // pixels between neighbours of one group
constexpr int kEdgeReach = 24;      // backdrop quads reach the display edges within this
constexpr int kBackdropMinLines = 64;
constexpr int kDenseCandidates = 32;
constexpr uint32_t kKeyClutHash = 0x9E3779B1u;
constexpr uint32_t kUnknownSource = 0xFFFFFFFFu;
// Word positions of the four vertices of a textured quad.
constexpr int kFlatQuadVertices[4] = {1, 3, 5, 7};
constexpr int kGouraudQuadVertices[4] = {1, 4, 7, 10};

// Packet addresses of the kept records, for the lookup every primitive makes:
// open addressing over record indices (-1 empty).
constexpr int kIndexSlots = 4096;
int16_t s_ui_index[kIndexSlots];

uint32_t index_home(uint32_t packet) { return (packet >> 2) * 0x9E3779B1u >> 20; }

void index_clear(void) { std::memset(s_ui_index, 0xFF, sizeof s_ui_index); }

void index_add(int record)
{
    const uint32_t packet = ws_ui_prepass[record].packet_addr;
    for (uint32_t k = 0; k < kIndexSlots; ++k) {
        int16_t& slot = s_ui_index[(index_home(packet) + k) & (kIndexSlots - 1)];
        if (slot < 0) {
            slot = int16_t(record);
            return;
        }
        // The first record of a packet wins, as a search in order would find it.
        if (ws_ui_prepass[slot].packet_addr == packet) return;
    }
}

const WsUiPrepassRecord* index_find(uint32_t packet)
{
    for (uint32_t k = 0; k < kIndexSlots; ++k) {
        const int16_t slot = s_ui_index[(index_home(packet) + k) & (kIndexSlots - 1)];
        if (slot < 0 || slot >= ws_ui_prepass_count) return nullptr;
        if (ws_ui_prepass[slot].packet_addr == packet) return &ws_ui_prepass[slot];
    }
    return nullptr;
}

// A display-list word: from the mods' GPU window when the address lies in
// its used part, else from main RAM.
uint32_t list_word(uint32_t address)
{
    const uint32_t a = address & 0xFFFFFCu;
    if (a >= kModGpuWindow && (a - kModGpuWindow) + 4u <= mod_gpu_dma_memory_used) return psx_read_word(a);
    return psx_read_word(address & 0x1FFFFCu);
}

struct Box {
    int x_lo, x_hi, y_lo, y_hi;
};

Box box_of(const int* xs, const int* ys, int n)
{
    Box b{xs[0], xs[0], ys[0], ys[0]};
    for (int k = 1; k < n; ++k) {
        b.x_lo = std::min(b.x_lo, xs[k]);
        b.x_hi = std::max(b.x_hi, xs[k]);
        b.y_lo = std::min(b.y_lo, ys[k]);
        b.y_hi = std::max(b.y_hi, ys[k]);
    }
    return b;
}

// Screen geometry of one frame: viewport left edge, display width, height.
struct Screen {
    int L, W, H;
};

Screen screen(void) { return Screen{ws_viewport_left(), ws_disp_w(), ws_disp_h()}; }

// Boxes that are backdrops or big panels rather than interface elements.
bool not_ui(const Box& b, const Screen& s)
{
    const bool whole = b.x_lo <= s.L && b.x_hi >= s.L + s.W && b.y_lo <= 0 && b.y_hi >= s.H;
    return whole || (b.x_hi - b.x_lo > s.W / 2 && b.y_hi - b.y_lo > s.H / 4);
}

int squashed_width(int w) { return std::max(1, (w * ws_xnum + ws_xden / 2) / ws_xden); }

uint32_t ui_key(uint32_t command, bool polygon, uint32_t page_word, uint32_t clut_word, const Box& b)
{
    const uint32_t t = polygon ? (page_word >> 5) & 0xFF800u : 0u;
    const int16_t c = int16_t(int16_t(b.y_lo) + int16_t(int16_t(b.y_hi - b.y_lo) / 2));
    const uint32_t v = c < 0 ? 0u : uint32_t(c / 3) & 0xF8u;
    const uint32_t h = t ^ v ^ ((clut_word >> 16) * kKeyClutHash);
    const uint32_t k = command < 0x60000000u ? 1u : 2u;
    return h == k ? 1u : h ^ k;
}

// Classifies one packet and appends a record when it is a UI candidate.
void classify(const uint32_t* w, uint32_t packet_addr, uint16_t layer, const Screen& s)
{
    const uint32_t cmd = w[0], op = cmd >> 24;
    Box b;
    bool polygon = false;
    uint32_t page_word = 0;
    if ((cmd & 0xEC000000u) == 0x2C000000u) {
        const bool gouraud = (cmd & 0x10000000u) != 0;
        const int* at = gouraud ? kGouraudQuadVertices : kFlatQuadVertices;
        int xs[4], ys[4];
        for (int k = 0; k < 4; ++k) {
            xs[k] = int32_t(w[at[k]] << 21) >> 21;
            ys[k] = int32_t(w[at[k]] << 5) >> 21;
        }
        if (!ws_axis_aligned_quad(xs, ys)) return;
        b = box_of(xs, ys, 4);
        polygon = true;
        page_word = w[gouraud ? 5 : 4];
    } else {
        int sw = 0, sh = 0;
        if (op >= 0x64 && op <= 0x67) {
            sw = int(w[3] & 0x3FFu);
            sh = int((w[3] >> 16) & 0x1FFu);
        } else if (op >= 0x74 && op <= 0x77) {
            sw = sh = 8;
        } else if (op >= 0x7C && op <= 0x7F) {
            sw = sh = 16;
        }
        if (sw == 0 || sh == 0) return;
        const int x = int32_t(w[1] << 21) >> 21, y = int32_t(w[1] << 5) >> 21;
        b = Box{x, x + sw, y, y + sh};
    }
    if (not_ui(b, s)) return;
    ws_ui_prepass[ws_ui_prepass_count++] = WsUiPrepassRecord{
        ui_key(cmd, polygon, page_word, w[2], b), b.x_lo - s.L, b.x_hi - b.x_lo, 0, packet_addr, layer};
}

// The packets of one node of n words at node.
void scan_node(uint32_t node, uint32_t n, uint16_t layer, const Screen& s)
{
    uint32_t off = 0;
    while (off < n) {
        const uint32_t at = node + 4u + 4u * off;
        uint32_t w[kGp0CmdBufWords];
        w[0] = list_word(at);
        const int count = gp0_command_word_count(w[0] >> 24);
        if (count < 1 || (w[0] >> 29) == 5 || off + uint32_t(count) > n) return;
        for (int k = 1; k < count; ++k) w[k] = list_word(at + 4u * uint32_t(k));
        if (ws_ui_prepass_count < kWsUiPrepassCapacity) classify(w, at & 0x1FFFFCu, layer, s);
        off += uint32_t(count);
    }
}

// The pre-pass record of the current command, when the automatic transforms
// apply to it at all.
const WsUiPrepassRecord* current_record(void)
{
    if (!ws_auto_ui_squash || ws_xnum == ws_xden || ws_xden < 1) return nullptr;
    if (gp0_cmd_source_addr == kUnknownSource || ws_ui_prepass_count == 0) return nullptr;
    if (gpu_ws_present_native_43()) return nullptr;
    return index_find(gp0_cmd_source_addr & 0x1FFFFCu);
}

int anchor_of(int64_t lo, int64_t hi, int w)
{
    const int64_t g = 3 * (lo + hi);
    return g < 2 * int64_t(w) ? 0 : g <= 4 * int64_t(w) ? w / 2 : w;
}

// Native-wide adjustments apply in mode 2 to frames that are widened.
bool native_wide_frame(void) { return ws_mode == 2 && !gpu_ws_present_native_43(); }

// -1, 0 or +1: the third of the screen a primitive's centre lies in.
int third_of(int x, int w, const Screen& s)
{
    const int64_t g = 6 * int64_t(x) + 3 * int64_t(w) - 6 * int64_t(s.L);
    return g < 2 * int64_t(s.W) ? -1 : g > 4 * int64_t(s.W) ? 1 : 0;
}

bool command_textured_polygon(uint32_t op) { return op >= 0x20 && op <= 0x3F && (op & 4); }

} // namespace

extern "C" {

WsUiPrepassRecord ws_ui_prepass[kWsUiPrepassCapacity];
int ws_ui_prepass_count = 0;
uint16_t ws_ui_prepass_rank = 0xFFFF;
int ws_auto_ui_dense = 0;
uint64_t ws_auto_ui_candidate_count = 0, ws_auto_ui_transform_count = 0;
uint32_t g_bdg_src_lo = 0xFFFFFFFFu, g_bdg_src_hi = 0;
uint32_t bdg_src_frame = 0xFFFFFFFFu;
int g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0, g_dbg_clut = 0;
uint64_t s_dbg_match_n = 0, s_dbg_match_tagged = 0;

// ---- the pre-pass ----

void gpu_ws_prepass_linked_list(uint32_t list_address)
{
    ws_ui_prepass_count = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    index_clear();
    if (!ws_auto_ui_squash || ws_xnum == ws_xden || ws_xden < 1 || gpu_ws_present_native_43()) return;
    const Screen s = screen();
    uint16_t layer = 0xFFFF; // the first empty node makes it 0
    uint32_t node = list_address;
    for (uint32_t visited = 0;; ++visited) {
        if (visited >= kListNodeLimit) { // a list that never ends
            ws_ui_prepass_count = 0;
            return;
        }
        const uint32_t header = list_word(node);
        if (header <= 0xFFFFFFu) ++layer;
        else if (layer != 0xFFFF) scan_node(node, header >> 24, layer, s);
        if (dma_gpu_list_ends_at(header & kListEnd)) break;
        node = header & kListEnd;
    }
    if (ws_ui_prepass_count == 0) return;

    // Only the top layer is interface; its records keep their order.
    uint16_t top = 0;
    for (int i = 0; i < ws_ui_prepass_count; ++i) top = std::max(top, ws_ui_prepass[i].layer);
    int kept = 0;
    for (int i = 0; i < ws_ui_prepass_count; ++i) {
        if (ws_ui_prepass[i].layer == top) ws_ui_prepass[kept++] = ws_ui_prepass[i];
    }
    ws_ui_prepass_count = kept;
    ws_ui_prepass_rank = top;
    ws_auto_ui_dense = kept >= kDenseCandidates && !ws_gte_game_mode_cfg;

    WsUiGroupRecord groups[kWsUiPrepassCapacity];
    for (int i = 0; i < kept; ++i) {
        const WsUiPrepassRecord& r = ws_ui_prepass[i];
        groups[i] = WsUiGroupRecord{r.key, r.x, r.width, 0};
    }
    ws_ui_group_assign(groups, kept, s.W, ws_auto_ui_dense);
    for (int i = 0; i < kept; ++i) {
        ws_ui_prepass[i].anchor = groups[i].anchor + s.L;
        index_add(i);
    }
}

void ws_ui_group_assign(WsUiGroupRecord* records, int count, int width, int dense)
{
    if (!records || count <= 0 || width < 1) return;
    if (dense) {
        for (int i = 0; i < count; ++i) records[i].anchor = width / 2;
        return;
    }
    int* order = static_cast<int*>(malloc(sizeof(int) * size_t(count)));
    if (!order) { // each record is its own group
        for (int i = 0; i < count; ++i)
            records[i].anchor = anchor_of(records[i].x, int64_t(records[i].x) + records[i].width, width);
        return;
    }
    for (int i = 0; i < count; ++i) order[i] = i;
    std::sort(order, order + count, [records](int a, int b) {
        return records[a].key != records[b].key ? records[a].key < records[b].key : records[a].x < records[b].x;
    });
    // Sorted by key and left edge, a record joins the group before it exactly
    // when its gap to the group's rightmost edge is at most the group gap, so
    // one sweep forms the transitive groups.
    int first = 0;
    int64_t lo = 0, hi = 0;
    for (int i = 0; i <= count; ++i) {
        const WsUiGroupRecord* r = i < count ? &records[order[i]] : nullptr;
        if (i > first && (!r || r->key != records[order[first]].key || r->x - hi > kGroupGap)) {
            const int anchor = anchor_of(lo, hi, width);
            for (int k = first; k < i; ++k) records[order[k]].anchor = anchor;
            first = i;
        }
        if (!r) break;
        if (i == first) {
            lo = r->x;
            hi = int64_t(r->x) + r->width;
        } else {
            hi = std::max(hi, int64_t(r->x) + r->width);
        }
    }
    free(order);
}

// ---- tags ----

int psx_ws_prim_is_tagged(void) { return ws_mode != 0 && ws_tag_lookup(gp0_cmd_source_addr) != nullptr; }

int ws_tagged_anchor(int* anchor)
{
    if (ws_xnum == ws_xden || ws_xden < 1 || gp0_cmd_source_addr == kUnknownSource) return 0;
    if (gpu_ws_present_native_43()) return 0;
    const WsTag* t = ws_tag_lookup(gp0_cmd_source_addr);
    if (!t) return 0;
    if (anchor) *anchor = t->value;
    return 1;
}

// ---- automatic UI transforms ----

void ws_auto_ui_transform_quad(int* xs, const int* ys)
{
    if (!xs || !ys || !ws_auto_ui_squash || ws_xnum == ws_xden) return;
    if (psx_ws_prim_is_tagged() || !ws_axis_aligned_quad(xs, ys)) return;
    if (not_ui(box_of(xs, ys, 4), screen())) return;
    const WsUiPrepassRecord* r = current_record();
    if (!r) return;
    ++ws_auto_ui_candidate_count;
    for (int k = 0; k < 4; ++k) xs[k] = ws_squash_about(xs[k], r->anchor);
    ++ws_auto_ui_transform_count;
}

int ws_auto_ui_transform_rect(int* x, int y, int* w, int h)
{
    if (!x || !w || *w < 1 || !ws_auto_ui_squash || ws_xnum == ws_xden) return 0;
    if (psx_ws_prim_is_tagged()) return 0;
    const Screen s = screen();
    const bool whole = *x <= s.L && y < 1 && *x + *w >= s.L + s.W && y + h >= s.H;
    if (whole || (*w > s.W / 2 && h > s.H / 4)) return 0;
    const WsUiPrepassRecord* r = current_record();
    if (!r) return 0;
    ++ws_auto_ui_candidate_count;
    *x = ws_squash_about(*x, r->anchor);
    *w = squashed_width(*w);
    ++ws_auto_ui_transform_count;
    return 1;
}

int ws_sprt_fixed_transform(int* x, int y, int size)
{
    if (!x || ws_xnum == ws_xden || ws_xden < 1 || gpu_ws_present_native_43()) return 0;
    int anchor = 0;
    if (ws_tagged_anchor(&anchor)) {
        *x = ws_squash_about(*x, anchor);
        return squashed_width(size);
    }
    int w = size;
    if (ws_auto_ui_transform_rect(x, y, &w, size)) return w;
    if (ws_hud_sprt) {
        *x = ws_squash_about(*x, ws_hud_pivot(*x, size));
        return squashed_width(size);
    }
    return 0;
}

int ws_hud_pivot(int x, int w)
{
    const Screen s = screen();
    const int third = third_of(x, w, s);
    return third < 0 ? s.L : third > 0 ? s.L + s.W : s.L + s.W / 2;
}

int ws_axis_aligned_quad(const int* xs, const int* ys)
{
    if (!xs || !ys) return 0;
    const Box b = box_of(xs, ys, 4);
    int corners = 0;
    for (int k = 0; k < 4; ++k) {
        if ((xs[k] != b.x_lo && xs[k] != b.x_hi) || (ys[k] != b.y_lo && ys[k] != b.y_hi)) return 0;
        corners |= 1 << (int(xs[k] == b.x_hi) | int(ys[k] == b.y_hi) << 1);
    }
    return corners == 0xF;
}

// ---- native-wide ----

int ws_nw_hud_shift(int x, int w)
{
    if (ws_mode != 2) return 0;
    const int offset = ws_nw_configured_offset();
    if (offset <= 0 || gpu_ws_present_native_43()) return 0;
    const uint32_t source = gp0_cmd_source_addr;
    const uint32_t packet = source & 0x1FFFFFFFu;
    const bool left_hud = source != kUnknownSource && ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                          packet >= ws_nw_left_hud_packet_lo && packet < ws_nw_left_hud_packet_hi;
    if (!left_hud && !ws_nw_hud_corners) return 0;
    if (ws_anchor_addr != 0 && !ws_nw_hud_tag_rects && psx_ws_prim_is_tagged()) return 0;
    return third_of(x, w, screen()) * offset;
}

void ws_expand_fullscreen_rect(int* x, int y, int* w, int h)
{
    if (!x || !w || ws_mode != 2 || gpu_ws_present_native_43()) return;
    const Screen s = screen();
    if (!(*x <= s.L && y <= 0 && *x + *w >= s.L + s.W && y + h >= s.H)) return;
    const int offset = ws_nw_configured_offset();
    *x -= offset;
    *w += 2 * offset;
}

void ws_nw_backdrop_stretch_quad(int* xs, const int* ys)
{
    if (!xs || !ys || ws_mode != 2 || !ws_nw_backdrop) return;
    const int offset = ws_nw_configured_offset();
    if (offset <= 0 || gpu_ws_present_native_43()) return;
    const Screen s = screen();
    const Box b = box_of(xs, ys, 4);
    if (b.x_lo > s.L + kEdgeReach || b.x_hi < s.L + s.W - kEdgeReach || b.y_hi - b.y_lo < kBackdropMinLines) return;
    for (int k = 0; k < 4; ++k) {
        const bool near_x = xs[k] - b.x_lo <= kEdgeReach || b.x_hi - xs[k] <= kEdgeReach;
        const bool near_y = ys[k] - b.y_lo <= kEdgeReach || b.y_hi - ys[k] <= kEdgeReach;
        if (!near_x || !near_y) return;
    }
    const int c = s.L + s.W / 2;
    for (int k = 0; k < 4; ++k) xs[k] = c + int(ws_round_div(int64_t(xs[k] - c) * (s.W + 2 * offset), s.W));
}

int draw_area_host_x_bounds(int* left, int* right)
{
    int l = draw_area_left, r = draw_area_right;
    if (native_wide_frame()) {
        const int offset = ws_nw_configured_offset();
        int vx = 0, vw = 0;
        const bool split = ws_local_viewport_layout(&vx, &vw, nullptr, nullptr) && ws_split_viewport_drawn(vx, vw);
        if (offset > 0 && (split || ws_display_viewport_draw_target(nullptr) || ws_is_display_base(draw_area_left))) {
            l = draw_area_left - offset;
            r = std::max(draw_area_right, draw_area_left + ws_disp_w() + offset - 1);
        }
    }
    if (left) *left = l;
    if (right) *right = r;
    return r;
}

// ---- backdrop classification ----

int psx_ws_prim_in_backdrop(void)
{
    const uint32_t frame = uint32_t(s_frame_count);
    const uint32_t source = gp0_cmd_source_addr;
    if (bdg_src_frame != frame) {
        bdg_src_frame = frame;
        g_bdg_src_lo = 0xFFFFFFFFu;
        g_bdg_src_hi = 0;
    }
    if (source != kUnknownSource) {
        g_bdg_src_lo = std::min(g_bdg_src_lo, source);
        g_bdg_src_hi = std::max(g_bdg_src_hi, source);
    }
    const uint32_t op = gp0_cmd_buf[0] >> 24;
    const bool textured_polygon = command_textured_polygon(op);
    if (g_dbg_mode != 0) {
        const bool textured = textured_polygon || (op >= 0x64 && op <= 0x67);
        const uint32_t addr = source & 0x1FFFFFFFu;
        bool match = false;
        switch (g_dbg_mode) {
        case 1: match = g_dbg_lo < g_dbg_hi && addr >= g_dbg_lo && addr <= g_dbg_hi; break;
        case 2: match = textured && (gp0_cmd_buf[2] >> 16) == g_dbg_clut; break;
        case 3: match = textured && ((gp0_cmd_buf[4] >> 16) & 0x1FFu) == (g_dbg_clut & 0x1FFu); break;
        case 4: match = psx_ws_prim_is_tagged() != 0; break;
        case 5: match = textured && psx_ws_prim_is_tagged(); break;
        case 6: match = textured; break;
        case 7: match = true; break;
        case 8: match = !textured; break;
        default: return 0;
        }
        if (match) {
            ++s_dbg_match_n;
            if (psx_ws_prim_is_tagged()) ++s_dbg_match_tagged;
        }
        return match;
    }
    if (ws_nw_textured_edges && textured_polygon) return 2;
    const bool new_frame = s_bg_phase_frame != frame;
    if (new_frame) {
        s_bg_phase_frame = frame;
        s_bg_phase_over = false;
    }
    if (ws_nw_phase_backdrop) return new_frame || !s_bg_phase_over ? 1 : 0;
    if (s_bg_phase_over) return 0;
    return psx_ws_prim_is_tagged();
}

} // extern "C"

void ws_prepass_reset(void)
{
    ws_ui_prepass_count = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    ws_auto_ui_candidate_count = ws_auto_ui_transform_count = 0;
    index_clear();
    g_bdg_src_lo = 0xFFFFFFFFu;
    g_bdg_src_hi = 0;
    bdg_src_frame = 0xFFFFFFFFu;
    g_dbg_mode = 0;
    g_dbg_lo = g_dbg_hi = g_dbg_clut = 0;
    s_dbg_match_n = s_dbg_match_tagged = 0;
}
