// settings.toml reader and writer. The reader visits a fixed list of tables
// and keys and keeps only values of the right type inside their accepted set;
// the writer emits one fixed text form (aligned key texts, fixed order) for
// those, carries over what else the file it replaces holds, and replaces the
// file through the atomic writer.
#include "config/user_settings.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/core.h>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/byte_text.h"
#include "config/regular_file.h"
#include "config/runtime_config.h"
#include "config/toml_read.h"

namespace CorvalithV4 {

namespace {

// --- reading ---------------------------------------------------------------

// Strings in the file are UTF-8, but names and paths are byte strings: the
// writer keeps every byte string exact with the private-use escapes of
// config/byte_text.h, the reader takes them back.

// Lenient access: a missing key and a value of another type look the same.
class Table {
public:
    Table(const toml::value& root, const char* name)
    {
        const auto& table = root.as_table();
        const auto it = table.find(name);
        if (it != table.end() && it->second.is_table()) value_ = &it->second;
    }
    explicit operator bool() const { return value_ != nullptr; }

    const toml::value* find(const char* key) const
    {
        if (!value_) return nullptr;
        const auto& table = value_->as_table();
        const auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    }
    std::optional<bool> boolean(const char* key) const
    {
        const toml::value* v = find(key);
        if (!v || !v->is_boolean()) return std::nullopt;
        return v->as_boolean();
    }
    std::optional<int64_t> integer(const char* key) const
    {
        const toml::value* v = find(key);
        if (!v || !v->is_integer()) return std::nullopt;
        return v->as_integer();
    }
    std::optional<std::string> text(const char* key) const
    {
        const toml::value* v = find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return toml_unescape_bytes(v->as_string().str);
    }
    std::optional<std::string> non_empty_text(const char* key) const
    {
        auto v = text(key);
        if (v && v->empty()) return std::nullopt;
        return v;
    }

private:
    const toml::value* value_ = nullptr;
};

bool in_range(int64_t value, uint64_t lo, uint64_t hi)
{
    const auto u = static_cast<uint64_t>(value);
    return u >= lo && u <= hi;
}

int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The nearest candidate; a tie goes to the smaller one (candidates ascending).
template <size_t N>
int snap(int32_t value, const int (&candidates)[N])
{
    int best = candidates[0];
    for (int c : candidates) {
        const int64_t d = value > c ? int64_t(value) - c : int64_t(c) - value;
        const int64_t best_d = value > best ? int64_t(value) - best : int64_t(best) - value;
        if (d < best_d) best = c;
    }
    return best;
}

constexpr int kRewindDepths[] = {50, 100, 150, 200};
constexpr int kRewindIntervals[] = {1, 4, 8, 12, 15};
constexpr int kFrequencies[] = {32000, 32040, 44100, 48000};
constexpr int64_t kMaxHotkey = 2098151; // 1,000 plus a 21-bit button mask
constexpr int kMaxDeadzone = 32767;
constexpr const char* kTimingModes[] = {"off", "easy", "stock", "medium", "permissive", "custom"};

struct Word {
    const char* text;
    int code;
};

template <size_t N>
bool match_word(const std::optional<std::string>& text, const Word (&words)[N], int& out)
{
    if (!text) return false;
    for (const Word& w : words) {
        if (*text == w.text) {
            out = w.code;
            return true;
        }
    }
    return false;
}

constexpr Word kRendererWords[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
constexpr Word kTextureFilterWords[] = {{"nearest", 0}, {"bilinear", 1}};
constexpr Word kCrtFilterWords[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
constexpr Word kVsyncWords[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}};

void set_bool(const Table& t, const char* key, bool& has, bool& value)
{
    if (const auto v = t.boolean(key)) {
        value = *v;
        has = true;
    }
}

void set_int_in(const Table& t, const char* key, uint64_t lo, uint64_t hi, bool& has, int& value)
{
    if (const auto v = t.integer(key); v && in_range(*v, lo, hi)) {
        value = static_cast<int>(*v);
        has = true;
    }
}

void read_video(const toml::value& root, UserSettings& s)
{
    const Table t(root, "video");
    if (!t) return;
    s.has_renderer = match_word(t.text("renderer"), kRendererWords, s.renderer);
    set_int_in(t, "supersampling", 1, 4, s.has_supersampling, s.supersampling);
    set_int_in(t, "window_width", 640, 3840, s.has_window_width, s.window_width);
    set_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
    s.has_texture_filtering = match_word(t.text("texture_filtering"), kTextureFilterWords, s.texture_filtering);
    if (const auto v = t.text("fmv_filter")) s.has_fmv_filter = video_fmv_filter_parse(*v, s.fmv_filter);
    set_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
    set_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
    s.has_crt_filter = match_word(t.text("crt_filter"), kCrtFilterWords, s.crt_filter);
    set_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    set_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
    set_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
    set_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);
    std::optional<int32_t> fullscreen;
    if (const auto v = t.integer("fullscreen")) fullscreen = low32(*v);
    if (const auto v = t.boolean("fullscreen")) fullscreen = *v ? 1 : 0;
    if (fullscreen) {
        s.fullscreen = static_cast<uint32_t>(*fullscreen) <= 2 ? *fullscreen : 0;
        s.has_fullscreen = true;
    }
    set_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
    s.has_vsync = match_word(t.text("vsync"), kVsyncWords, s.vsync);
    set_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
    if (const auto v = t.integer("frame_interpolation_fps")) {
        const int32_t fps = low32(*v);
        if (fps == 0 || fps >= 90) {
            s.frame_interpolation_fps = fps;
            s.has_frame_interpolation_fps = true;
        }
    }
    if (const auto v = t.text("aspect_ratio")) s.has_aspect_ratio = parse_aspect_ratio(*v, s.aspect_num, s.aspect_den);
    set_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
    if (const auto v = t.integer("rewind_depth")) {
        s.rewind_depth = snap(low32(*v), kRewindDepths);
        s.has_rewind_depth = true;
    }
    if (const auto v = t.integer("rewind_interval")) {
        s.rewind_interval = snap(low32(*v), kRewindIntervals);
        s.has_rewind_interval = true;
    }
}

void read_audio(const toml::value& root, UserSettings& s)
{
    const Table t(root, "audio");
    if (!t) return;
    if (const auto v = t.integer("frequency")) {
        for (int f : kFrequencies) {
            if (*v == f) {
                s.frequency = f;
                s.has_frequency = true;
            }
        }
    }
    set_bool(t, "spu_hq", s.has_spu_hq, s.spu_hq);
}

void set_path(const Table& t, const char* key, bool& has, std::filesystem::path& value)
{
    if (const auto v = t.non_empty_text(key)) {
        value = *v;
        has = true;
    }
}

void set_text(const Table& t, const char* key, bool& has, std::string& value)
{
    if (const auto v = t.non_empty_text(key)) {
        value = *v;
        has = true;
    }
}

void read_paths_and_names(const toml::value& root, UserSettings& s)
{
    if (const Table t(root, "hotkeys"); t) {
        set_int_in(t, "rewind_pad", 0, kMaxHotkey, s.has_rewind_pad, s.rewind_pad);
        set_int_in(t, "save_state_menu_pad", 0, kMaxHotkey, s.has_save_state_menu_pad, s.save_state_menu_pad);
    }
    if (const Table t(root, "launcher"); t) set_bool(t, "skip_launcher", s.has_skip_launcher, s.skip_launcher);
    if (const Table t(root, "netplay"); t) {
        set_text(t, "player_name", s.has_player_name, s.player_name);
        set_text(t, "lobby_url", s.has_lobby_url, s.lobby_url);
    }
    if (const Table t(root, "bios"); t) set_path(t, "path", s.has_bios_path, s.bios_path);
    if (const Table t(root, "disc"); t) set_path(t, "path", s.has_disc_path, s.disc_path);
    if (const Table t(root, "memcard"); t) {
        set_path(t, "dir", s.has_memcard_dir, s.memcard_dir);
        set_path(t, "card1", s.has_card1, s.card1);
        set_path(t, "card2", s.has_card2, s.card2);
        set_bool(t, "enable1", s.has_enable1, s.enable1);
        set_bool(t, "enable2", s.has_enable2, s.enable2);
    }
    if (const Table t(root, "localization"); t) set_text(t, "language", s.has_language, s.language);
    if (const Table t(root, "tamberlo_timing"); t) {
        if (const auto v = t.text("mode")) {
            const std::string mode = ascii_lower(*v);
            for (const char* word : kTimingModes) {
                if (mode == word) {
                    s.timing_mode = mode;
                    s.has_timing_mode = true;
                }
            }
        }
        set_int_in(t, "extra_early", 0, 60, s.has_extra_early, s.extra_early);
        set_int_in(t, "extra_late", 0, 60, s.has_extra_late, s.extra_late);
    }
}

void read_controller(const toml::value& root, UserSettings& s)
{
    const Table t(root, "controller");
    if (!t) return;
    for (int k = 0; k < 5; ++k) {
        set_text(t, kDevKeys[k], s.has_device[k], s.device[k]);
        if (const auto v = t.boolean(kAnalogKeys[k])) {
            s.mode[k] = *v ? 1 : 2;
            s.has_mode[k] = true;
        }
        // Unlike game.toml, any word here (also "hybrid") means analog.
        if (const auto v = t.text(kModeKeys[k])) {
            s.mode[k] = ascii_lower(*v) == "digital" ? 2 : 1;
            s.has_mode[k] = true;
        }
        set_int_in(t, kDzKeys[k], 0, kMaxDeadzone, s.has_player_deadzone[k], s.player_deadzone[k]);
    }
    set_bool(t, "multitap", s.has_multitap, s.multitap);
    set_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
    set_int_in(t, "deadzone", 0, kMaxDeadzone, s.has_deadzone, s.deadzone);
    if (s.has_deadzone) {
        for (int k = 0; k < 5; ++k) {
            if (s.has_player_deadzone[k]) continue;
            s.player_deadzone[k] = s.deadzone;
            s.has_player_deadzone[k] = true;
        }
    }
}

// --- writing ---------------------------------------------------------------

std::string quote(const std::string& text) { return toml_quote_bytes(text); }

// What a rewrite keeps of the file it replaces: the comments the TOML
// library attaches to values, every table and key the reader does not visit,
// and the comments of the tables and keys it does. The keys the reader visits
// belong to the writer: one it does not write is dropped.
using CommentedValue = toml::basic_value<toml::preserve_comments, std::map, std::vector>;

// The keys the reader visits, per table.
const std::map<std::string, std::set<std::string>>& known_keys()
{
    static const std::map<std::string, std::set<std::string>> keys = [] {
        std::map<std::string, std::set<std::string>> k;
        k["video"] = {"renderer", "supersampling", "window_width", "antialiasing", "texture_filtering",
                      "fmv_filter", "geometry_correction", "perspective_texturing", "crt_filter", "auto_skip_fmv",
                      "turbo_loads", "fast_boot", "bios_hle", "fullscreen", "low_latency_input", "vsync",
                      "frame_interpolation", "frame_interpolation_fps", "aspect_ratio", "adaptive_view",
                      "rewind_depth", "rewind_interval"};
        k["audio"] = {"frequency", "spu_hq"};
        k["hotkeys"] = {"rewind_pad", "save_state_menu_pad"};
        k["launcher"] = {"skip_launcher"};
        k["netplay"] = {"player_name", "lobby_url"};
        k["bios"] = {"path"};
        k["disc"] = {"path"};
        k["memcard"] = {"dir", "card1", "card2", "enable1", "enable2"};
        auto& controller = k["controller"];
        for (int p = 0; p < 5; ++p) controller.insert({kAnalogKeys[p], kDevKeys[p], kModeKeys[p], kDzKeys[p]});
        controller.insert({"multitap", "multitap_analog", "deadzone"});
        k["localization"] = {"language"};
        k["tamberlo_timing"] = {"mode", "extra_early", "extra_late"};
        return k;
    }();
    return keys;
}

constexpr const char* kHeaderLines[] = {
    "# corvalith user settings - written by the launcher. Safe to hand-edit.",
    "# Overrides the bundled game.toml; the command line overrides this file.",
};

// The writer's own header, which every rewrite writes afresh (the library
// gives it to the first table when no blank line follows it).
bool is_header_line(const std::string& comment)
{
    const std::string line = "#" + comment;
    return line == kHeaderLines[0] || line == kHeaderLines[1];
}

// A value's comments as lines of the file, the writer's header left out.
std::vector<std::string> comment_lines(const toml::preserve_comments& comments)
{
    std::vector<std::string> lines;
    for (const std::string& comment : comments)
        if (!is_header_line(comment)) lines.push_back("#" + comment);
    return lines;
}

struct KeptTable {
    std::vector<std::string> comments;                         // above the header
    std::map<std::string, std::vector<std::string>> key_comments; // above a key the writer writes
    std::vector<std::pair<std::string, CommentedValue>> unknown; // written after the known keys
};

struct KeptDocument {
    std::vector<std::string> comments; // the file's own, beside the fixed header
    std::vector<std::pair<std::string, CommentedValue>> unknown_values; // before the first table
    std::vector<std::pair<std::string, CommentedValue>> unknown_tables; // after the last one
    std::map<std::string, KeptTable> tables;
};

bool is_array_of_tables(const CommentedValue& v)
{
    if (!v.is_array() || v.as_array().empty()) return false;
    for (const CommentedValue& element : v.as_array())
        if (!element.is_table()) return false;
    return true;
}

// Kept values are written by hand rather than by the TOML library's
// serializer: that one breaks an inline table holding an array of tables
// across lines (the file would no longer parse, and the next start would set
// every setting aside) and writes control characters of keys raw.

// A basic string with every character TOML requires escaped; others as they are.
// Not quote(): its private-use escapes stand for bytes of the record's own
// texts, which the reader decodes; a kept value is not decoded, so a character
// of that range in it would come back changed.
std::string basic_string_text(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string toml_key_text(const std::string& key)
{
    const bool bare = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                            "0123456789_-") == std::string::npos;
    return bare ? key : basic_string_text(key);
}

// The value on one line (tables and arrays of tables inline), without its comments.
std::string inline_text(const CommentedValue& v)
{
    std::string out;
    if (v.is_table()) {
        out = "{";
        for (const auto& [key, value] : v.as_table()) {
            if (out.size() > 1) out += ',';
            out += toml_key_text(key) + "=" + inline_text(value);
        }
        return out + "}";
    }
    if (v.is_array()) {
        out = "[";
        for (const CommentedValue& element : v.as_array()) {
            if (out.size() > 1) out += ',';
            out += inline_text(element);
        }
        return out + "]";
    }
    if (v.is_string()) {
        const toml::string& s = v.as_string();
        const bool literal_fits = s.kind == toml::string_t::literal &&
                                  std::none_of(s.str.begin(), s.str.end(), [](char c) {
                                      const auto b = static_cast<unsigned char>(c);
                                      return c == '\'' || (b < 0x20 && c != '\t') || b == 0x7F;
                                  });
        return literal_fits ? "'" + s.str + "'" : basic_string_text(s.str);
    }
    // Numbers, booleans and dates are one token each.
    return toml::visit(toml::serializer<CommentedValue>(std::numeric_limits<std::size_t>::max(),
                                                       std::numeric_limits<toml::floating>::max_digits10, true, true),
                       v);
}

std::string keys_text(const std::vector<std::string>& keys)
{
    std::string out;
    for (const std::string& key : keys) out += (out.empty() ? "" : ".") + toml_key_text(key);
    return out;
}

// A table under its header ([keys], or [[keys]] for an element of an array of
// tables) with its comments and those of its keys: first its plain keys, then
// its sub-tables and arrays of tables, each under a header of its own.
void append_table(std::string& out, std::vector<std::string>& keys, const CommentedValue& table, bool array_element)
{
    for (const std::string& comment : comment_lines(table.comments())) out += comment + "\n";
    out += (array_element ? "[[" : "[") + keys_text(keys) + (array_element ? "]]\n" : "]\n");
    for (const auto& [key, value] : table.as_table()) {
        if (value.is_table() || is_array_of_tables(value)) continue;
        for (const std::string& comment : comment_lines(value.comments())) out += comment + "\n";
        out += toml_key_text(key) + " = " + inline_text(value) + "\n";
    }
    for (const auto& [key, value] : table.as_table()) {
        if (!value.is_table() && !is_array_of_tables(value)) continue;
        keys.push_back(key);
        if (value.is_table()) {
            out += "\n";
            append_table(out, keys, value, false);
        } else {
            for (const CommentedValue& element : value.as_array()) {
                out += "\n";
                append_table(out, keys, element, true);
            }
        }
        keys.pop_back();
    }
}

// A table of its own (or an array of tables) under name, without a final line feed.
std::string table_text(const std::string& name, const CommentedValue& v)
{
    std::string text;
    std::vector<std::string> keys{name};
    if (v.is_table()) {
        append_table(text, keys, v, false);
    } else {
        for (const CommentedValue& element : v.as_array()) {
            if (!text.empty()) text += "\n";
            append_table(text, keys, element, true);
        }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// What is worth keeping of the file at path; nothing when it is missing,
// unreadable or does not parse (such a file was never the user's settings as read).
KeptDocument keep_from(const std::filesystem::path& path)
{
    KeptDocument kept;
    std::string text;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return kept;
    if (!read_regular_file(path, std::numeric_limits<size_t>::max(), &text)) return kept;
    if (!toml_precheck(text).empty()) return kept;
    CommentedValue root;
    try {
        std::istringstream stream(text);
        root = toml::parse<toml::preserve_comments, std::map, std::vector>(stream, path.string());
    } catch (...) {
        return kept;
    }
    if (!root.is_table()) return kept;
    kept.comments = comment_lines(root.comments());
    const auto& known = known_keys();
    for (const auto& [name, value] : root.as_table()) {
        const auto table_keys = known.find(name);
        if (table_keys == known.end()) {
            if (value.is_table() || is_array_of_tables(value))
                kept.unknown_tables.emplace_back(name, value);
            else
                kept.unknown_values.emplace_back(name, value);
            continue;
        }
        // A known table's name bound to another type is never read: the writer's table replaces it.
        if (!value.is_table()) continue;
        KeptTable& table = kept.tables[name];
        table.comments = comment_lines(value.comments());
        for (const auto& [key, entry] : value.as_table()) {
            if (!table_keys->second.count(key)) {
                table.unknown.emplace_back(key, entry);
                continue;
            }
            table.key_comments[key] = comment_lines(entry.comments());
        }
    }
    return kept;
}

class Writer {
public:
    explicit Writer(const KeptDocument& kept) : kept_(kept) {}

    void line(const std::string& text) { out_ += text + '\n'; }
    void key(const char* key_text, const std::string& value)
    {
        if (table_) {
            const std::string name = key_name(key_text);
            const auto comments = table_->key_comments.find(name);
            if (comments != table_->key_comments.end())
                for (const std::string& comment : comments->second) line(comment);
        }
        line(key_text + value);
    }
    void key(const char* key_text, int value) { key(key_text, std::to_string(value)); }
    void key(const char* key_text, bool value) { key(key_text, std::string(value ? "true" : "false")); }
    void key_text(const char* key_text, const std::string& value) { key(key_text, quote(value)); }

    // Opens a table; first ends the one before with the keys it kept.
    void table(const char* name, bool blank_line = true)
    {
        end_table();
        const auto it = kept_.tables.find(name);
        table_ = it == kept_.tables.end() ? nullptr : &it->second;
        if (blank_line) line("");
        if (table_)
            for (const std::string& comment : table_->comments) line(comment);
        line(std::string("[") + name + "]");
    }
    // A table the record has nothing for is still written when the old file
    // held keys of its own there.
    bool kept_keys_in(const char* name) const
    {
        const auto it = kept_.tables.find(name);
        return it != kept_.tables.end() && !it->second.unknown.empty();
    }
    void end_table()
    {
        if (!table_) return;
        for (const auto& [name, value] : table_->unknown) kept_value(name, value);
        table_ = nullptr;
    }
    void kept_value(const std::string& name, const CommentedValue& value)
    {
        for (const std::string& comment : comment_lines(value.comments())) line(comment);
        line(toml_key_text(name) + " = " + inline_text(value));
    }
    const std::string& text() const { return out_; }

private:
    // "renderer          = " gives "renderer".
    static std::string key_name(const char* key_text)
    {
        std::string name(key_text);
        const size_t end = name.find_first_of(" =");
        return end == std::string::npos ? name : name.substr(0, end);
    }

    const KeptDocument& kept_;
    const KeptTable* table_ = nullptr;
    std::string out_;
};

const char* renderer_word(int v) { return v == 2 ? "vulkan" : v == 1 ? "opengl" : "software"; }
const char* fmv_filter_word(int v) { return v == 0 ? "nearest" : v == 1 ? "bilinear" : v == 2 ? "sharp" : "bicubic"; }
const char* crt_filter_word(int v) { return v == 1 ? "crt" : v == 2 ? "composite" : v == 3 ? "trinitron" : "raw"; }
const char* vsync_word(int v) { return v == 0 ? "immediate" : v < 0 ? "adaptive" : "on"; }

std::string settings_text(const UserSettings& s, const KeptDocument& kept)
{
    Writer w(kept);
    for (const char* header : kHeaderLines) w.line(header);
    for (const std::string& comment : kept.comments) w.line(comment);
    if (!kept.unknown_values.empty()) w.line("");
    // Keys outside every table must come before the first table.
    for (const auto& [name, value] : kept.unknown_values) w.kept_value(name, value);
    w.line("");
    w.table("video", false);
    if (s.has_renderer) w.key_text("renderer          = ", renderer_word(s.renderer));
    if (s.has_supersampling) w.key("supersampling     = ", s.supersampling);
    if (s.has_window_width) w.key("window_width      = ", s.window_width);
    if (s.has_antialiasing) w.key("antialiasing      = ", s.antialiasing);
    if (s.has_texture_filtering) w.key_text("texture_filtering = ", s.texture_filtering ? "bilinear" : "nearest");
    if (s.has_fmv_filter) w.key_text("fmv_filter        = ", fmv_filter_word(s.fmv_filter));
    if (s.has_geometry_correction) w.key("geometry_correction   = ", s.geometry_correction);
    if (s.has_perspective_texturing) w.key("perspective_texturing = ", s.perspective_texturing);
    if (s.has_crt_filter) w.key_text("crt_filter        = ", crt_filter_word(s.crt_filter));
    if (s.has_auto_skip_fmv) w.key("auto_skip_fmv     = ", s.auto_skip_fmv);
    if (s.has_fast_boot) w.key("fast_boot         = ", s.fast_boot);
    if (s.has_bios_hle) w.key("bios_hle          = ", s.bios_hle);
    if (s.has_fullscreen) w.key("fullscreen        = ", s.fullscreen);
    if (s.has_low_latency_input) w.key("low_latency_input = ", s.low_latency_input);
    if (s.has_vsync) w.key_text("vsync             = ", vsync_word(s.vsync));
    if (s.has_frame_interpolation) w.key("frame_interpolation = ", s.frame_interpolation);
    if (s.has_frame_interpolation_fps) w.key("frame_interpolation_fps = ", s.frame_interpolation_fps);
    if (s.has_aspect_ratio) {
        w.key_text("aspect_ratio      = ", std::to_string(s.aspect_num) + ":" + std::to_string(s.aspect_den));
    }
    if (s.has_adaptive_view) w.key("adaptive_view     = ", s.adaptive_view);
    if (s.has_rewind_depth) w.key("rewind_depth      = ", s.rewind_depth);
    if (s.has_rewind_interval) w.key("rewind_interval   = ", s.rewind_interval);

    w.table("audio");
    if (s.has_frequency) w.key("frequency = ", s.frequency);
    if (s.has_spu_hq) w.key("spu_hq = ", s.spu_hq);

    if (s.has_rewind_pad || s.has_save_state_menu_pad || w.kept_keys_in("hotkeys")) {
        w.table("hotkeys");
        if (s.has_rewind_pad) w.key("rewind_pad = ", s.rewind_pad);
        if (s.has_save_state_menu_pad) w.key("save_state_menu_pad = ", s.save_state_menu_pad);
    }
    if (s.has_skip_launcher || w.kept_keys_in("launcher")) {
        w.table("launcher");
        if (s.has_skip_launcher) w.key("skip_launcher = ", s.skip_launcher);
    }
    const bool write_name = s.has_player_name && !s.player_name.empty();
    const bool write_lobby = s.has_lobby_url && !s.lobby_url.empty();
    if (write_name || write_lobby || w.kept_keys_in("netplay")) {
        w.table("netplay");
        if (write_name) w.key_text("player_name = ", s.player_name);
        if (write_lobby) w.key_text("lobby_url = ", s.lobby_url);
    }
    if (s.has_bios_path || w.kept_keys_in("bios")) {
        w.table("bios");
        if (s.has_bios_path) w.key_text("path = ", s.bios_path.native());
    }
    if (s.has_disc_path || w.kept_keys_in("disc")) {
        w.table("disc");
        if (s.has_disc_path) w.key_text("path = ", s.disc_path.native());
    }
    if (s.has_memcard_dir || s.has_card1 || s.has_card2 || s.has_enable1 || s.has_enable2 ||
        w.kept_keys_in("memcard")) {
        w.table("memcard");
        if (s.has_memcard_dir) w.key_text("dir     = ", s.memcard_dir.native());
        if (s.has_card1) w.key_text("card1   = ", s.card1.native());
        if (s.has_card2) w.key_text("card2   = ", s.card2.native());
        if (s.has_enable1) w.key("enable1 = ", s.enable1);
        if (s.has_enable2) w.key("enable2 = ", s.enable2);
    }
    bool any_player = false;
    for (int k = 0; k < 5; ++k) any_player |= s.has_device[k] || s.has_mode[k] || s.has_player_deadzone[k];
    if (any_player || s.has_deadzone || s.has_multitap || s.has_multitap_analog || w.kept_keys_in("controller")) {
        w.table("controller");
        for (int k = 0; k < 5; ++k) {
            if (s.has_device[k]) w.key_text((std::string(kDevKeys[k]) + " = ").c_str(), s.device[k]);
            if (s.has_mode[k]) {
                w.key_text((std::string(kModeKeys[k]) + "   = ").c_str(), s.mode[k] == 2 ? "digital" : "analog");
            }
            if (s.has_player_deadzone[k]) w.key((std::string(kDzKeys[k]) + " = ").c_str(), s.player_deadzone[k]);
        }
        if (s.has_multitap) w.key("multitap  = ", s.multitap);
        if (s.has_multitap_analog) w.key("multitap_analog = ", s.multitap_analog);
        if (s.has_deadzone || s.has_player_deadzone[0]) {
            w.key("deadzone  = ", s.has_player_deadzone[0] ? s.player_deadzone[0] : s.deadzone);
        }
    }
    if (s.has_language || w.kept_keys_in("localization")) {
        w.table("localization");
        if (s.has_language) w.key_text("language = ", s.language);
    }
    if (s.has_timing_mode || s.has_extra_early || s.has_extra_late || w.kept_keys_in("tamberlo_timing")) {
        w.table("tamberlo_timing");
        if (s.has_timing_mode) w.key_text("mode = ", s.timing_mode);
        if (s.has_extra_early) w.key("extra_early = ", s.extra_early);
        if (s.has_extra_late) w.key("extra_late = ", s.extra_late);
    }
    w.end_table();
    for (const auto& [name, value] : kept.unknown_tables) {
        w.line("");
        w.line(table_text(name, value));
    }
    return w.text();
}

} // namespace

UserSettings load_user_settings(const std::filesystem::path& path)
{
    UserSettings s;
    if (path.empty()) return s;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return s;
    if (ec) {
        s.read_error = fmt::format("cannot read {}: {}", path.string(), ec.message());
        return s;
    }
    // Only a regular file is read: a FIFO, a device or a folder in its place
    // is refused at once, not waited on.
    std::string text;
    if (!read_regular_file(path, std::numeric_limits<size_t>::max(), &text, &s.read_error)) return s;

    UserSettings broken;
    broken.syntax_error = true;
    try {
        // A TOML document is UTF-8; refusing ill-formed bytes up front also
        // keeps them away from a library path that asserts on them, and
        // nesting too deep for the library's recursion or integers beyond
        // 64 bits make the file as broken as any syntax error.
        if (!toml_precheck(text).empty()) return broken;
        const toml::value root = parse_toml_text(text, path.string());

        read_video(root, s);
        read_audio(root, s);
        read_paths_and_names(root, s);
        read_controller(root, s);
        return s;
    } catch (...) {
        return broken;
    }
}

bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings, std::string* error)
{
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // What the file holds beyond the record is the user's: it is carried over.
    return write_file_atomic(path, settings_text(settings, keep_from(path)), error);
}

} // namespace CorvalithV4
