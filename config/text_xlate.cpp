// The translation tables: module state, the hex decoders, the folder scan that
// rebuilds every table, and the two entry points with their PSX_LANG and
// PSX_XLATE_CAPTURE switches. A load always starts from empty tables; nothing
// is merged across loads. Rows that break a rule are dropped (a VRAM patch
// with pixels for the language says why), and a file that cannot be read or
// parsed is skipped with its reason, so one bad file does not cost the others.
// The consumers of the text tables are not here.
#include "config/text_xlate.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/core.h>
#include <toml.hpp>

#include "config/regular_file.h"
#include "config/text_xlate_internal.h"
#include "config/toml_read.h"
#include "runtime/core/env_switch.h"

namespace text_xlate {

std::mutex g_mtx;
std::string g_lang = "en";
std::string g_dir;
std::atomic<bool> g_capture_on{false};
std::atomic<bool> g_apply_armed{false};
std::atomic<int32_t> g_vram_patch_n{0};
std::atomic<int32_t> g_glyph_pending{0};
std::atomic<int32_t> g_msg_inplace_pending{0};
std::atomic<int32_t> g_msg_sep_pending{0};
std::unordered_map<uint64_t, TableEntry> g_table;
std::unordered_map<uint64_t, CapRec> g_inv;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<VramPatch> g_vram_patches;
std::vector<MsgInplace> g_msg_inplace;
std::vector<NulSep> g_msg_seps;

namespace {

constexpr uint64_t kSourceHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnv64Prime = 0x100000001B3ull;
constexpr int64_t kVramWidth = 1024, kVramHeight = 512;
constexpr const char* kFolderName = "translations";
// The TOML library's time grows with the square of the elements on one line
// (thousands of inline rows on a line take minutes); rows written one to a
// line, as tables are, stay far below this.
constexpr size_t kLineElements = 256;

// Languages for which only the text entries load: the game's own ("jp") and
// translation switched off.
constexpr const char* kLanguagesOff[] = {"", "off", "jp"};

struct TermWord {
    const char* word;
    int32_t kind;
};
constexpr TermWord kTermWords[] = {{"none", kTermNone}, {"nul", kTermNul}, {"ffff", kTermFfff}, {"FFFF", kTermFfff}};

bool language_off(const std::string& lang)
{
    for (const char* off : kLanguagesOff) {
        if (lang == off) return true;
    }
    return false;
}

int32_t term_kind(const std::string& word)
{
    for (const TermWord& t : kTermWords) {
        if (word == t.word) return t.kind;
    }
    return kTermNul;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A row's key read leniently: a value of another type counts as absent.
const toml::value* find_key(const toml::table& row, const std::string& key)
{
    const auto it = row.find(key);
    return it == row.end() ? nullptr : &it->second;
}
std::string string_or(const toml::table& row, const std::string& key, const std::string& dflt)
{
    const toml::value* v = find_key(row, key);
    return v && v->is_string() ? v->as_string().str : dflt;
}
std::optional<int64_t> integer_of(const toml::table& row, const std::string& key)
{
    const toml::value* v = find_key(row, key);
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_integer();
}
int32_t low32_signed(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The translation of a row: the language's key, else "en". A language key of
// another type counts as an empty text, which drops the row.
std::string translation_of(const toml::table& row, const std::string& lang_key, const std::string& en_key)
{
    if (const toml::value* v = find_key(row, lang_key)) return v->is_string() ? v->as_string().str : std::string();
    return string_or(row, en_key, "");
}

struct LoadCounts {
    size_t entries = 0, glyph_labels = 0, vram_patches = 0, files = 0;
};

// The rows of one array of tables, or none when the key is missing or holds
// something else ([entry] written for [[entry]], say: the file's translator is
// told). An element that is not a table raises the library's error.
template <typename Each>
void for_each_row(const toml::value& doc, const char* key, const std::filesystem::path& file, Each each)
{
    if (!doc.contains(key)) return;
    const toml::value& rows = doc.at(key);
    if (!rows.is_array()) {
        std::fprintf(stderr, "[xlate] %s: %s is not an array of [[%s]] rows: passed over\n", file.c_str(), key, key);
        return;
    }
    for (const toml::value& row : rows.as_array()) each(row.as_table());
}

void read_entry(const toml::table& row, const std::string& lang, LoadCounts& counts)
{
    std::vector<uint8_t> src = hex_to_bytes(string_or(row, "src_hex", ""));
    std::string text = translation_of(row, lang, "en");
    if (src.empty() || text.empty()) return;
    const int32_t term = term_kind(string_or(row, "term", "nul"));
    const uint32_t ram_addr = static_cast<uint32_t>(integer_of(row, "ram_addr").value_or(0));
    if (ram_addr != 0) g_msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, false});
    g_table[source_hash(src)] = TableEntry{std::move(text), term};
    ++counts.entries;
}

void read_glyph_label(const toml::table& row, const std::string& lang, LoadCounts& counts)
{
    GlyphLabel label;
    label.addr = static_cast<uint32_t>(integer_of(row, "addr").value_or(0));
    label.src = hex_to_bytes(string_or(row, "src_hex", ""));
    label.text = translation_of(row, lang, "en");
    if (label.addr == 0 || label.src.empty() || label.text.empty()) return;
    label.width = static_cast<uint32_t>(integer_of(row, "width").value_or(static_cast<int64_t>(label.src.size())));
    if (label.width == 0 || label.width < label.src.size()) return;
    g_glyph_labels.push_back(std::move(label));
    ++counts.glyph_labels;
}

// A patch row that has pixels for this language but cannot apply is dropped
// with its reason: a translator sees why the picture stays untranslated.
// where names the file and the row.
void read_vram_patch(const toml::table& row, const std::string& lang, const std::string& where,
                     LoadCounts& counts)
{
    std::string replacement_key = lang + "_hex";
    if (!find_key(row, replacement_key)) replacement_key = "en_hex";
    if (!find_key(row, replacement_key)) return; // another language's patch
    const auto drop = [&](const std::string& why) {
        std::fprintf(stderr, "[xlate] %s dropped: %s\n", where.c_str(), why.c_str());
    };
    if (!find_key(row, "src_hex")) return drop("needs src_hex, the pixels to find in VRAM");
    VramPatch patch;
    patch.expected = hex_to_halfwords(string_or(row, "src_hex", ""));
    patch.x = low32_signed(integer_of(row, "x").value_or(-1));
    patch.y = low32_signed(integer_of(row, "y").value_or(-1));
    patch.w = low32_signed(integer_of(row, "w").value_or(0));
    patch.h = low32_signed(integer_of(row, "h").value_or(0));
    patch.replacement = hex_to_halfwords(string_or(row, replacement_key, ""));
    if (patch.x < 0 || patch.y < 0) {
        return drop(fmt::format("x and y must be 0 or more, got {}, {}", patch.x, patch.y));
    }
    if (patch.w <= 0 || patch.h <= 0) {
        return drop(fmt::format("w and h must be above 0, got {} x {}", patch.w, patch.h));
    }
    // In 64 bits: a rectangle near INT32_MAX must not wrap into VRAM.
    if (int64_t{patch.x} + patch.w > kVramWidth || int64_t{patch.y} + patch.h > kVramHeight) {
        return drop(fmt::format("the rectangle at ({}, {}), {} x {}, reaches past the {} x {} VRAM", patch.x, patch.y,
                                patch.w, patch.h, kVramWidth, kVramHeight));
    }
    const size_t pixels = static_cast<size_t>(patch.w) * static_cast<size_t>(patch.h);
    for (const auto& [key, list] : {std::pair{std::string("src_hex"), &patch.expected},
                                    std::pair{replacement_key, &patch.replacement}}) {
        if (list->size() != pixels) {
            return drop(fmt::format("{} holds {} pixel(s) for {} x {}", key, list->size(), patch.w, patch.h));
        }
    }
    g_vram_patches.push_back(std::move(patch));
    ++counts.vram_patches;
}

void read_msg_sep(const toml::table& row)
{
    const uint32_t addr = static_cast<uint32_t>(integer_of(row, "addr").value_or(0));
    if (addr != 0) g_msg_seps.push_back(NulSep{addr, 0});
}

// A table file as the library reads it, or nothing when it cannot be read or
// parsed: it is skipped, and the translator is told which file and why.
std::optional<toml::value> parse_table_file(const std::filesystem::path& path)
{
    std::string text, why;
    if (!CorvalithV4::read_regular_file(path, std::numeric_limits<size_t>::max(), &text, &why)) {
        // why names the path
    } else if (const std::string problem = CorvalithV4::toml_precheck(text); !problem.empty()) {
        why = path.string() + ": " + problem;
    } else if (const size_t at = CorvalithV4::find_crowded_line(text, kLineElements); at != std::string::npos) {
        why = fmt::format("{}: more than {} array and inline table elements on one line, at {}", path.string(),
                          kLineElements, CorvalithV4::describe_offset(text, at));
    } else {
        try {
            return CorvalithV4::parse_toml_text(text, path.string());
        } catch (const toml::syntax_error& e) {
            why = path.string() + ": " + CorvalithV4::syntax_error_line(e);
        }
    }
    std::fprintf(stderr, "[xlate] table file skipped: %s\n", why.c_str());
    return std::nullopt;
}

// The regular ".toml" files directly in the folder, in name order: a later
// file overrides an earlier one's rows, and the file system's listing order
// differs between machines.
std::vector<std::filesystem::path> table_files(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code folder_error;
    for (fs::directory_iterator it(folder, folder_error), end; !folder_error && it != end;
         it.increment(folder_error)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && it->path().extension() == ".toml") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void clear_tables()
{
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_vram_patch_n = 0;
    g_glyph_pending = 0;
    g_msg_inplace_pending = 0;
    g_msg_sep_pending = 0;
    for (auto& [key, rec] : g_inv) rec.has_translation = false;
}

// The load for both entry points, with g_mtx held; half-read tables must not
// reach their consumers, so a failed load leaves translation off.
void load_locked_or_raise()
{
    try {
        load_tables_locked();
    } catch (...) {
        g_apply_armed = false;
        throw;
    }
}

} // namespace

uint64_t source_hash(const std::vector<uint8_t>& bytes)
{
    uint64_t h = kSourceHashStart;
    for (uint8_t b : bytes) h = (h ^ b) * kFnv64Prime;
    return h;
}

std::vector<uint8_t> hex_to_bytes(const std::string& text)
{
    std::vector<uint8_t> out;
    if (text.size() < 2) return out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::vector<uint16_t> hex_to_halfwords(const std::string& text)
{
    const std::vector<uint8_t> bytes = hex_to_bytes(text);
    std::vector<uint16_t> out;
    if (bytes.empty() || bytes.size() % 2 != 0) return out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    return out;
}

void load_tables_locked()
{
    namespace fs = std::filesystem;
    clear_tables();
    // Only error-code forms: a folder or file that cannot be examined (a
    // symbolic-link loop, say) holds no tables rather than ending start-up.
    std::error_code folder_error;
    if (g_dir.empty() || !fs::exists(g_dir, folder_error)) {
        g_apply_armed = false;
        return;
    }
    const bool off = language_off(g_lang);
    LoadCounts counts;
    for (const fs::path& file : table_files(g_dir)) {
        const std::optional<toml::value> doc = parse_table_file(file);
        if (!doc) continue;
        for_each_row(*doc, "entry", file, [&](const toml::table& row) { read_entry(row, g_lang, counts); });
        if (!off) {
            for_each_row(*doc, "glyph_label", file,
                         [&](const toml::table& row) { read_glyph_label(row, g_lang, counts); });
            size_t patch_row = 0;
            for_each_row(*doc, "vram_patch", file, [&](const toml::table& row) {
                const std::string where = fmt::format("{}: vram_patch {}", file.string(), ++patch_row);
                read_vram_patch(row, g_lang, where, counts);
            });
            for_each_row(*doc, "msg_sep", file, [&](const toml::table& row) { read_msg_sep(row); });
        }
        ++counts.files;
    }

    g_vram_patch_n = static_cast<int32_t>(g_vram_patches.size());
    g_glyph_pending = static_cast<int32_t>(g_glyph_labels.size());
    g_msg_inplace_pending = static_cast<int32_t>(g_msg_inplace.size());
    g_msg_sep_pending = static_cast<int32_t>(g_msg_seps.size());
    g_apply_armed = !off && (!g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                             !g_msg_inplace.empty() || !g_msg_seps.empty());
    for (auto& [key, rec] : g_inv) rec.has_translation = g_table.count(key) != 0;

    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 counts.entries, counts.glyph_labels, counts.vram_patches, g_msg_inplace.size(), counts.files,
                 g_dir.c_str(), g_lang.c_str(), g_apply_armed ? "on" : "off");
}

} // namespace text_xlate

extern "C" {

void text_xlate_init(const char* project_root, const char* language)
{
    using namespace text_xlate;
    if (const char* env = psx_env_text("PSX_LANG")) {
        g_lang = env;
    } else if (language && language[0]) {
        g_lang = language;
    }
    if (project_root && project_root[0]) g_dir = (std::filesystem::path(project_root) / kFolderName).string();
    // "1" turns capture on, "0" off; any other value leaves it as it is.
    const bool capture = g_capture_on;
    g_capture_on = psx_env_switch_value(psx_env_text("PSX_XLATE_CAPTURE"), capture, capture) != 0;
    install_gpu_hook();
    std::lock_guard<std::mutex> lock(g_mtx);
    load_locked_or_raise();
}

void text_xlate_set_language(const char* language)
{
    using namespace text_xlate;
    const char* env = psx_env_text("PSX_LANG");
    const std::string lang = env ? env : (language ? language : "");
    install_gpu_hook();
    std::lock_guard<std::mutex> lock(g_mtx);
    if (lang == g_lang) return;
    g_lang = lang;
    // After start-up nobody above can handle an error, so a broken table file
    // would end the process: it is reported here and translation stays off.
    try {
        load_locked_or_raise();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[xlate] language %s not loaded, translation off: %s\n", lang.c_str(), e.what());
    }
}

} // extern "C"
