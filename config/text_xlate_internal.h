// The translation module's state, records and internal steps (see
// text_xlate.h), shared by its two sources and its tests. Every table and the
// language and folder are guarded by g_mtx during a load; the GPU upload path
// takes g_mtx too, but only after reading g_vram_patch_n and g_apply_armed
// without it and finding work.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace text_xlate {

// Terminator kinds of a text entry, from its "term" key.
enum : int32_t {
    kTermNone = 0, // "none"
    kTermNul = 1,  // "nul" (the default) and any unknown word
    kTermFfff = 2, // "ffff" or "FFFF"
};

struct TableEntry {
    std::string text; // bytes as the file holds them
    int32_t term = kTermNul;
};

struct GlyphLabel {
    uint32_t addr = 0;
    uint32_t width = 0;
    std::vector<uint8_t> src;
    std::string text;
    bool done = false; // for the consumers; false at load
};

struct MsgInplace {
    uint32_t ram_addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    int32_t term = kTermNul;
    bool done = false; // for the consumers; false at load
};

struct NulSep {
    uint32_t addr = 0;
    uint32_t state = 0; // for the consumers; zero at load
};

// A rectangle of VRAM pixels replaced where exactly the expected ones stand.
struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> expected;    // w x h, row by row
    std::vector<uint16_t> replacement; // w x h, row by row
    uint64_t applied = 0;
};

// A capture record; the module only keeps its flag in step with g_table.
struct CapRec {
    bool has_translation = false;
};

extern std::mutex g_mtx;
extern std::string g_lang; // "en" at first
extern std::string g_dir;  // the translations folder; empty at first
extern std::atomic<bool> g_capture_on;
extern std::atomic<bool> g_apply_armed;
extern std::atomic<int32_t> g_vram_patch_n;
extern std::atomic<int32_t> g_glyph_pending;
extern std::atomic<int32_t> g_msg_inplace_pending;
extern std::atomic<int32_t> g_msg_sep_pending;
extern std::unordered_map<uint64_t, TableEntry> g_table; // keyed by source_hash
extern std::unordered_map<uint64_t, CapRec> g_inv;       // keyed by source_hash
extern std::vector<GlyphLabel> g_glyph_labels;
extern std::vector<VramPatch> g_vram_patches;
extern std::vector<MsgInplace> g_msg_inplace;
extern std::vector<NulSep> g_msg_seps;

// The 64-bit source hash of a row's source bytes (FNV-1a steps from a start
// value of its own). Never taken of an empty string.
uint64_t source_hash(const std::vector<uint8_t>& bytes);

// Pairs of hex digits, first digit high; a lone last digit is ignored; any
// other character in a pair (or fewer than two characters) gives nothing.
std::vector<uint8_t> hex_to_bytes(const std::string& text);
// Bytes as hex_to_bytes reads them, two per pixel with the first byte low;
// an odd or zero byte count gives nothing.
std::vector<uint16_t> hex_to_halfwords(const std::string& text);

// Rebuilds every table from g_dir for g_lang, reading the table files in name
// order, and prints the "[xlate] loaded" line. The caller holds g_mtx. Raises
// the TOML library's type error for an array element that is not a table; the
// counts then stay zero.
void load_tables_locked();

// Writes every loaded patch that lies wholly inside the rectangle (every
// patch with force) and finds exactly its expected pixels in VRAM, through
// the active backend; returns how many were written. The caller holds g_mtx.
int vram_patches_apply_locked(int x, int y, int w, int h, bool force);

// Points the GPU front end's upload hook at this module.
void install_gpu_hook();

} // namespace text_xlate
