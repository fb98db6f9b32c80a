// The widescreen guest-code hooks: what compiled code (through the runtime
// services table) and the interpreter (at the configured sites) call so that
// the game's own screen-X tests, depth and plane checks, field-of-view angles
// and player bounds follow the widened view; the backdrop value hooks with
// their diagnostic ring; the sprite tags the game's sprite routines leave for
// the UI transforms; the site-list lookups; and the automatic recognition of
// screen-X cull sites in interpreted code. Every hook returns its input, or
// the plain instruction's result, while the view is not widened. The aspect
// cone is in ws_cone.cpp. Which guest sites call which hook is fixed by the
// code generator and the game configuration, not here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/ws.h"
#include "runtime/gpu/ws_internal.h"

namespace {

// The screen the game was written for: its width and half width.
constexpr int kGameScreenW = 320;
constexpr int kGameHalfW = 160;
constexpr int kAngleQuarterTurn = 1024; // angles are 4096ths of a turn
constexpr uint32_t kTagLifeFrames = 3;
// Shared by the writer and the reader of the tags: psx_ws_sprite_tag may place a tag up to seven
// slots past its home, and tag_probe has to look just as far.
constexpr int kTagProbes = 8;

// Automatic cull-site detection: a window of code around the site in which
// the game compares against both a screen width and a screen height.
constexpr uint32_t kCullWindowBytes = 512;
constexpr uint32_t kCullWindowEnd = 0x1FFE00; // the window stays inside RAM
// The window spans at most 512 bytes on either side, 256 words, so this array size leaves a little
// room.
constexpr int kCullWindowWords = 260;
// Must stay a power of two, because the slot is found by masking.
constexpr int kCullCacheEntries = 8192;

// The valid flag is separate because a zeroed entry could otherwise pass for a cached answer.
struct CullSiteEntry {
    uint32_t pc;
    uint32_t gen;
    uint32_t word;
    uint8_t result;
    uint8_t valid;
};

// The two tests can answer differently for the same pc, so they must not share a cache.
CullSiteEntry s_cull_site_cache[kCullCacheEntries];
CullSiteEntry s_cull_bltz_cache[kCullCacheEntries];

// Drops the segment bits of pc, so 0x80012340 and 0xA0012340 both match an entry of 0x00012340.
bool in_list(const uint32_t* sites, int count, int capacity, uint32_t pc)
{
    const uint32_t a = pc & 0x1FFFFFFFu;
    const int n = std::min(count, capacity);
    for (int i = 0; i < n; ++i) {
        if (sites[i] == a) return true;
    }
    return false;
}

// list is an index into kWsExplicitLists and is not range-checked.
bool explicit_site(int list, uint32_t pc)
{
    return in_list(kWsExplicitLists[list].sites, *kWsExplicitLists[list].count, kWsSiteCapacity, pc);
}

// ---- instruction shapes ----

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct_of(uint32_t w) { return w & 0x3F; }
constexpr bool is_slti_or_sltiu(uint32_t w) { return op_of(w) == 0x0A || op_of(w) == 0x0B; }
constexpr bool is_special(uint32_t w, uint32_t funct) { return op_of(w) == 0 && funct_of(w) == funct; }

// imm is the raw 16-bit field without sign extension, so a negative limit would have to be listed
// in its 16-bit form.
bool imm_in(const uint32_t* imms, int count, uint32_t imm)
{
    const int n = std::min(count, int(kWsImmCapacity));
    for (int i = 0; i < n; ++i) {
        if (imms[i] == imm) return true;
    }
    return false;
}

// For example 0x28420140 is SLTI with immediate 0x140 = 320, which matches the default width list.
bool width_compare(uint32_t w) { return is_slti_or_sltiu(w) && imm_in(ws_cull_w_imms, ws_cull_w_n, w & 0xFFFF); }

uint32_t ram_word(uint32_t phys)
{
    // The mask both wraps the address into RAM and aligns it to a word, so the read stays inside
    // the array for any input.
    uint32_t v;
    std::memcpy(&v, ram + (phys & (kPsxRamSize - 4)), 4);
    return v;
}

// The window of RAM words around a; returns the count and the index of a.
int copy_cull_window(uint32_t a, uint32_t* words, int* index)
{
    // Near address 0 the window starts at 0 and is shorter in front, which is why the index of a
    // is computed and not fixed. An address far above RAM, as in the BIOS, gives start beyond end
    // and an empty window.
    const uint32_t start = a >= kCullWindowBytes ? a - kCullWindowBytes : 0;
    const uint32_t end = std::min(a, kCullWindowEnd) + kCullWindowBytes;
    int n = 0;
    for (uint32_t p = start; p < end && n < kCullWindowWords; p += 4) words[n++] = ram_word(p);
    *index = int((a - start) / 4);
    return n;
}

bool window_compares_width_and_height(const uint32_t* words, int n)
{
    // Both kinds of compare are required, in any order: a width compare alone is too weak a sign
    // of a screen test. An empty list for either one turns detection off.
    if (ws_cull_w_n < 1 || ws_cull_h_n < 1) return false;
    bool width = false, height = false;
    for (int i = 0; i < n && !(width && height); ++i) {
        if (!is_slti_or_sltiu(words[i])) continue;
        const uint32_t imm = words[i] & 0xFFFF;
        width |= imm_in(ws_cull_w_imms, ws_cull_w_n, imm);
        height |= imm_in(ws_cull_h_imms, ws_cull_h_n, imm);
    }
    return width && height;
}

// Cached per pc, code generation and the word at pc.
template <bool Bltz>
int cull_site(CullSiteEntry* cache, uint32_t pc)
{
    const uint32_t a = pc & 0x1FFFFFFFu;
    const uint32_t word = ram_word(a);
    // Direct-mapped: two pcs 32 KB apart (8192 entries of 4 bytes) share a slot and evict each
    // other, so the full pc is compared below.
    CullSiteEntry& e = cache[(pc >> 2) & (kCullCacheEntries - 1)];
    // Of the window only the word at pc is compared; a change to its other words is noticed only
    // through the code generation.
    if (e.valid && e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word) return e.result;
    uint32_t window[kCullWindowWords];
    int index = 0;
    const int n = copy_cull_window(a, window, &index);
    bool result = window_compares_width_and_height(window, n);
    if constexpr (Bltz) result = result && psx_ws_cull_bltz_at(window, n, index);
    e = CullSiteEntry{pc, g_dirty_ram_code_gen, word, uint8_t(result), 1};
    return result;
}

const WsTag* tag_probe(uint32_t key, uint32_t now)
{
    const uint32_t home = (key >> 2) & (kWsTagSlots - 1);
    for (int k = 0; k < kTagProbes; ++k) {
        const WsTag& t = ws_tags[(home + uint32_t(k)) & (kWsTagSlots - 1)];
        // Expired and empty slots are skipped and do not end the search, since a live tag may sit
        // behind them. A tag written in frame 10 is found in frames 10 to 12.
        if (t.key == key && now - t.frame < kTagLifeFrames) return &t;
    }
    return nullptr;
}

} // namespace

extern "C" {

uint64_t ws_angle_calls = 0, ws_angle_43_identity = 0;
uint32_t ws_angle_max_vanilla = 0, ws_angle_max_widened = 0;
WsTag ws_tags[kWsTagSlots];
// Negative means fully open, 0 means unchanged, and a positive value is the number of units each
// side moves outwards; see psx_ws_backdrop_value.
int g_ws_bd_margin = 0;
int g_ws_bd_from_interp = 0;
WsBdRingRecord s_bd_ring[kWsBdRingRecords];
uint32_t s_bd_ring_seq = 0;
int32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;

// ---- screen-X compares ----

int psx_ws_cull_slti(int value, int imm) { return value < imm + psx_ws_x_margin(); }

// Moves a left limit outwards: with a limit of 0 and a margin of 53, x = -40 no longer counts as
// off screen, while x = -54 still does.
int psx_ws_cull_slti_lower(int value, int imm) { return value < int(int16_t(imm)) - psx_ws_x_margin(); }

int psx_ws_cull_sltiu(int value, int imm)
{
    const int m = psx_ws_x_margin();
    // One unsigned compare tests both edges. Shifting by m and growing the limit by 2 * m turns 0
    // <= x < 320 into -53 <= x < 373 for m = 53; x = -54 becomes -1, a huge unsigned number, and
    // fails.
    return uint32_t(int(int16_t(value)) + m) < uint32_t(imm + 2 * m);
}

int psx_ws_cull_vxrange(int value, int imm)
{
    const int m = psx_ws_x_margin();
    // Here the shifted value wraps at 16 bits and not at 32, so x = -60 with m = 53 becomes 65529
    // and fails against 426.
    return uint32_t(uint16_t(value + m)) < uint32_t(int(int16_t(imm)) + 2 * m);
}

int psx_ws_cull_bltz(int value) { return value < -psx_ws_x_margin(); }

// ---- bounds ----

int psx_ws_depth_bound(int bound)
{
    // Scales the bound by the aspect relative to 4:3, so 1000 becomes 1333 at 16:9. The product is
    // taken in 64 bits to keep large bounds from overflowing.
    if (!ws_widened() || ws_cfg_den < 1) return bound;
    return int(ws_round_div(int64_t(bound) * ws_cfg_num * 3, int64_t(ws_cfg_den) * 4));
}

int psx_ws_plane_nx(int value)
{
    // The inverse ratio of psx_ws_depth_bound: a component of 4096 becomes 3072 at 16:9, which
    // tilts the side plane outwards.
    if (!ws_widened() || ws_cfg_num < 1) return value;
    return int(ws_round_div(int64_t(value) * ws_cfg_den * 4, int64_t(ws_cfg_num) * 3));
}

// The largest signed value puts the clip limit out of reach of any signed compare.
int psx_ws_xclip_bound(int bound) { return ws_widened() ? 0x7FFFFFFF : bound; }

int psx_ws_player_x_bound(int bound)
{
    const int m = ws_margin();
    if (m < 1) return bound;
    // Scales by the widened width over 320: with a margin of 53 a bound of 160 becomes 426 * 160 /
    // 320 = 213.
    return int(int64_t(2 * m + kGameScreenW) * bound / kGameScreenW);
}

int psx_ws_cull_keep_result(int plain, int configured) { return ws_widened() ? configured != 0 : plain; }

int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int plain, int* out)
{
    // Returns whether the site matched; the compare result goes through out. A match while not
    // widened still returns 1, with the plain result.
    const uint32_t a = pc & 0x1FFFFFFFu;
    const int n = std::min(ws_cull_keep_n, int(kWsSiteCapacity));
    for (int i = 0; i < n; ++i) {
        const WsCullKeepSite& s = ws_cull_keep_sites[i];
        // The instruction word must match as well, so other code loaded at the same address is
        // left alone.
        if (s.address != a || s.expected != insn) continue;
        if (out) *out = psx_ws_cull_keep_result(plain, int(s.result));
        return 1;
    }
    return 0;
}

// ---- field-of-view angles ----

int psx_ws_angle_widen(int angle)
{
    ++ws_angle_calls;
    const int m = ws_margin();
    if (m < 1) {
        ++ws_angle_43_identity;
        return angle;
    }
    const uint32_t a = uint32_t(angle);
    // Zero has to leave before the clamp below, which would raise it to 1.
    if (a == 0) return 0;
    // Angles of a quarter turn or more, and negative ones seen as unsigned, get this largest
    // value; the tangent is of no use there.
    int w = kAngleQuarterTurn - 1;
    if (a < uint32_t(kAngleQuarterTurn)) {
        const double turn = 2.0 * std::numbers::pi;
        // The angle is half the field of view, so its tangent grows with the half width. With a
        // margin of 53, 512 (45 degrees) gives atan(213 / 160), about 604.
        const double widened = std::atan(std::tan(double(a) * turn / 4096.0) * double(m + kGameHalfW) / kGameHalfW);
        w = int(std::lround(widened * 4096.0 / turn));
        w = std::clamp(w, 1, kAngleQuarterTurn - 1);
    }
    ws_angle_max_vanilla = std::max(ws_angle_max_vanilla, a);
    ws_angle_max_widened = std::max(ws_angle_max_widened, uint32_t(w));
    return w;
}

// ---- backdrops ----

int psx_ws_backdrop_x(int value)
{
    const int x = int16_t(value);
    const int L = ws_viewport_left(), W = ws_disp_w();
    // Both branches scale about the centre of the viewport. With W = 320 and an offset of 53 the
    // wide branch maps 0 to -53 and 320 to 373; a squash of 3/4 maps 0 to 40.
    const int c = L + W / 2;
    const int plain43 = gpu_ws_present_native_43();
    if (ws_mode == 2 && !plain43) {
        return c + int(ws_round_div(int64_t(x - c) * (W + 2 * ws_nw_configured_offset()), W));
    }
    if (ws_xnum == ws_xden || plain43 || ws_xden < 1) return x;
    return c + int(ws_round_div(int64_t(x - c) * ws_xnum, ws_xden));
}

int psx_ws_backdrop_value(int value, int side, int tag)
{
    if (!ws_auto_backdrop_on_cfg || ws_mode != 2 || gpu_ws_present_native_43()) return value;
    const int m = g_ws_bd_margin;
    int result = value;
    // A negative margin opens the range completely, from 0 on the low side to 0x7FFF on the high
    // side.
    if (m < 0) result = side ? 0x7FFF : 0;
    else if (m > 0) result = side ? value + m : value - m;
    const int from_interp = g_ws_bd_from_interp;
    // The flag covers a single call: it is cleared once read, and that call leaves no ring record.
    g_ws_bd_from_interp = 0;
    if (!from_interp) {
        WsBdRingRecord r{};
        r.frame = uint32_t(s_frame_count);
        r.value_in = value;
        r.value_out = result;
        r.side = side ? 2 : 1;
        // Negated in 64 bits, since the smallest int has no positive counterpart.
        r.magnitude = uint32_t(tag < 0 ? -int64_t(tag) : tag);
        ws_bd_ring_append(&r);
    }
    return result;
}

void ws_bd_ring_append(const WsBdRingRecord* record)
{
    if (!record) return;
    // The sequence number is not wrapped to the ring size, so it also tells how many records were
    // appended; the oldest record is overwritten.
    s_bd_ring[s_bd_ring_seq % kWsBdRingRecords] = *record;
    ++s_bd_ring_seq;
}

// ---- sprite tags ----

void psx_ws_sprite_tag(CPUState* ctx)
{
    if (!ctx || ws_mode == 0 || ws_anchor_addr == 0) return;
    const uint32_t a0 = ctx->gpr[4];
    const uint32_t key = a0 & 0x1FFFFCu;
    // Key 0 marks an empty slot, so it cannot be stored as a tag.
    if (key == 0) return;
    const uint32_t word = ctx->read32 ? ctx->read32(ws_anchor_addr) : psx_read_word(ws_anchor_addr);
    const uint32_t now = uint32_t(s_frame_count);
    const uint32_t home = (a0 >> 2) & (kWsTagSlots - 1);
    auto slot = [home](int k) -> WsTag& { return ws_tags[(home + uint32_t(k)) & (kWsTagSlots - 1)]; };
    WsTag* chosen = nullptr;
    for (int k = 0; k < kTagProbes && !chosen; ++k) {
        // Reusing the slot that holds the same key refreshes the tag in place and keeps duplicates
        // out of the probe range.
        if (slot(k).key == 0 || slot(k).key == key) chosen = &slot(k);
    }
    if (!chosen) {
        chosen = &slot(0);
        for (int k = 1; k < kTagProbes; ++k) {
            // No early exit, so the last expired slot wins. If all the others are live, the home
            // slot is overwritten even when its own tag is live.
            if (now - slot(k).frame >= kTagLifeFrames) chosen = &slot(k);
        }
    }
    *chosen = WsTag{key, now, int32_t(int16_t(word & 0xFFFF))};
    // ws_game_mode takes this stamp as a sign of gameplay, so tagging sprites also keeps the view
    // wide.
    ws_last_tag_stamp = int(now);
}

// ---- site lists ----

int psx_ws_is_cull_bias_site(uint32_t pc) { return explicit_site(0, pc); }
// The numbers are positions in kWsExplicitLists and must follow its order.
int psx_ws_is_cull_slti_site(uint32_t pc) { return explicit_site(1, pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return explicit_site(2, pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return explicit_site(3, pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return explicit_site(4, pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return explicit_site(5, pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return explicit_site(6, pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return explicit_site(7, pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return explicit_site(8, pc); }
int psx_ws_is_backdrop_site(uint32_t pc)
{
    return in_list(ws_backdrop_sites, ws_backdrop_site_n, kWsBackdropSiteCapacity, pc);
}

// ---- automatic cull sites ----

// The game's screen-X test: BLTZ followed by a width compare, or an ADDU
// feeding the BLTZ whose operands a SUBU within four words subtracts before a
// width compare.
int psx_ws_cull_bltz_at(const uint32_t* w, int n, int i)
{
    // The mask keeps the opcode and the rt field, which together identify BLTZ; the register and
    // the branch offset may be anything.
    if (!w || i < 0 || i >= n || (w[i] & 0xFC1F0000u) != 0x04000000u) return 0;
    if (i + 1 < n && width_compare(w[i + 1])) return 1;
    // The second shape tests x + w < 0 and then x - w against the width, so the ADDU must write
    // the register that the branch tests.
    if (i < 1 || !is_special(w[i - 1], 0x21) || rd_of(w[i - 1]) != rs_of(w[i])) return 0;
    const uint32_t addu = w[i - 1];
    for (int j = i + 1; j <= i + 4 && j < n; ++j) {
        // The operands must come in the same order as in the ADDU; a SUBU with them swapped is
        // passed over.
        if (!is_special(w[j], 0x23) || rs_of(w[j]) != rs_of(addu) || rt_of(w[j]) != rt_of(addu)) continue;
        for (int k = j + 1; k <= j + 2 && k < n; ++k) {
            if (width_compare(w[k])) return 1;
        }
    }
    return 0;
}

int ws_cull_site(uint32_t pc) { return cull_site<false>(s_cull_site_cache, pc); }

int ws_cull_bltz_site(uint32_t pc) { return cull_site<true>(s_cull_bltz_cache, pc); }

} // extern "C"

// ---- shared helpers ----

int64_t ws_round_div(int64_t n, int64_t d)
{
    // Moves the sign to the numerator so that the rounding below sees a positive divisor.
    if (d < 0) {
        n = -n;
        d = -d;
    }
    if (d == 0) return n;
    // Halves round away from zero: 7 / 2 gives 4 and -7 / 2 gives -4, so points mirrored about a
    // centre stay mirrored.
    return n >= 0 ? (n + d / 2) / d : -((d / 2 - n) / d);
}

int ws_squash_about(int x, int a)
{
    if (ws_xden < 1) return x;
    // With a ratio of 3/4 about 160, x = 320 becomes 280.
    return a + int(ws_round_div(int64_t(x - a) * ws_xnum, ws_xden));
}

const WsTag* ws_tag_lookup(uint32_t source)
{
    if (source == 0xFFFFFFFFu) return nullptr;
    const uint32_t now = uint32_t(s_frame_count);
    // The word before source is tried first, as a packet's link word precedes its first command
    // word; source itself is the fallback.
    if (const WsTag* t = tag_probe((source - 4) & 0x1FFFFCu, now)) return t;
    return tag_probe(source & 0x1FFFFCu, now);
}

void ws_hooks_reset(void)
{
    ws_angle_calls = ws_angle_43_identity = 0;
    ws_angle_max_vanilla = ws_angle_max_widened = 0;
    std::memset(ws_tags, 0, sizeof ws_tags);
    g_ws_bd_margin = 0;
    g_ws_bd_from_interp = 0;
    std::memset(s_bd_ring, 0, sizeof s_bd_ring);
    s_bd_ring_seq = 0;
    g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
    // Zeroing clears the valid flags, so each site is examined again with the lists then
    // configured.
    std::memset(s_cull_site_cache, 0, sizeof s_cull_site_cache);
    std::memset(s_cull_bltz_cache, 0, sizeof s_cull_bltz_cache);
}
