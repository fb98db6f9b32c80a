// The runtime block of game.toml. Tables are visited in a fixed order and keys
// in a fixed order within each, and the first bad value ends the load, so the
// order below is part of what a broken file reports. Integer ranges compare
// the 64-bit TOML integer as unsigned: a negative number fails every range.
#include "config/runtime_config.h"

#include <iostream>
#include <stdexcept>

#include <fmt/core.h>

#include "config/toml_read.h"

namespace CorvalithV4 {

namespace {

// Builds one RuntimeConfig by passing it through a reader per table: localization, runtime,
// timing, video, audio and controller. A missing table returns early and a missing key generally
// leaves the member's default, so the result is complete even for an empty file. Many has_ flags
// record that a key was present, while those for commands and pad devices record non-empty text.
// The readers share the language member, which makes their order significant. A bad value throws,
// and the half-filled object is discarded with it.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Both ends are included. -1 converts to 18446744073709551615, so in_range(-1, 0, 60) fails on the
// upper bound and no separate sign test is needed.
bool in_range(int64_t value, uint64_t lo, uint64_t hi)
{
    const auto u = static_cast<uint64_t>(value);
    return u >= lo && u <= hi;
}

// Keeps the low 32 bits, so a value written as 0x80010000 is stored as -2147418112 with the same
// bit pattern, and -1 stays -1.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Reads key as T into out when present; returns whether it was present.
template <typename T, typename Out>
bool read_into(const toml::value& table, const char* key, Out& out)
{
    // T is the type looked up in the TOML and Out the type of the member. When the key is absent,
    // out is not touched, so a default or a value from an earlier key survives.
    const auto value = find_strict<T>(table, key);
    if (value) out = static_cast<Out>(*value);
    return value.has_value();
}

// The largest int32_t. An LBA checked against it and against zero converts to uint32_t without
// loss.
constexpr int64_t kMaxLba = 2147483647;

void read_warm_route(const toml::value& value, const std::string& label,
                     std::vector<RuntimeConfig::WarmCdRoute>& routes)
{
    // Called only for its type check: as_table throws when the value is not a table.
    value.as_table();
    if (!value.contains("arm_lba") || !value.contains("lbas")) fail(label + " arm_lba and lbas are required");
    RuntimeConfig::WarmCdRoute route;
    const auto arm = toml::find<int64_t>(value, "arm_lba");
    if (arm < 0 || arm > kMaxLba) fail(fmt::format("{} arm_lba out of range: {}", label, arm));
    route.arm_lba = static_cast<uint32_t>(arm);
    const auto& lbas = toml::find(value, "lbas").as_array();
    // The lower limit is also what makes the front() calls in the duplicate check valid, for this
    // route and for those already stored.
    if (lbas.empty() || lbas.size() > 64) fail(label + " lbas must contain 1..64 entries");
    for (const toml::value& entry : lbas) {
        const auto lba = toml::get<int64_t>(entry);
        if (lba < 0 || lba > kMaxLba) fail(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(static_cast<uint32_t>(lba));
    }
    if (const auto max = find_strict<int64_t>(value, "instant_max_per_frame")) {
        if (!in_range(*max, 1, 4096)) {
            fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, *max));
        }
        route.instant_max_per_frame = static_cast<int>(*max);
    }
    // Two routes clash when both the arming LBA and the first listed LBA agree. Arm 100 with [200,
    // 201] clashes with arm 100 with [200, 300], but not with arm 100 with [201]. The route is
    // appended only after this, so it is never compared with itself.
    for (const auto& earlier : routes) {
        if (earlier.arm_lba == route.arm_lba && earlier.lbas.front() == route.lbas.front()) {
            fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba, route.lbas.front()));
        }
    }
    routes.push_back(std::move(route));
}

// Works on the text alone and treats both slash styles as separators, so a given game.toml is
// judged alike on every platform. An empty text passes.
void check_persist_dir(const std::string& text)
{
    const std::string name = "runtime.overlay_capture_persist_dir";
    // A std::string can carry a NUL, but a C path ends at the first one, so the path checked here
    // and the path used would differ.
    if (text.find('\0') != std::string::npos) fail(name + " must not contain a NUL byte");
    // Catches "C:\saves" and also "C:saves", which has no slash after the colon.
    const bool drive_letter = text.size() >= 2 && text[1] == ':' &&
                              ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if ((!text.empty() && (text[0] == '/' || text[0] == '\\')) || drive_letter) {
        fail(name + " must be project-relative");
    }
    size_t start = 0;
    // The loop condition admits start == size so that a trailing separator, as in "a/", yields one
    // last empty piece and then ends at the break.
    while (start <= text.size()) {
        const size_t end = text.find_first_of("/\\", start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        // Whole pieces are compared: "a/../b" splits into "a", ".." and "b" and is refused at the
        // second, while "a..b" and "..." are ordinary names.
        if (text.compare(start, stop - start, "..") == 0 && stop - start == 2) {
            fail(name + " must stay inside the project");
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void read_localization(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "localization");
    if (!t) return;
    read_into<std::string>(*t, "language", rc.language);
    // Read after "language" into the same member, so "default" wins when both are given. A
    // [runtime] language, read later still, replaces either.
    read_into<std::string>(*t, "default", rc.language);
    // A languages key of another type is ignored, not reported; inside an array, however, an entry
    // that is not a table throws.
    if (!t->contains("languages") || !toml::find(*t, "languages").is_array()) return;
    for (const toml::value& entry : toml::find(*t, "languages").as_array()) {
        entry.as_table();
        RuntimeConfig::LanguageOption option;
        read_into<std::string>(entry, "code", option.code);
        // An entry with no code, or an empty one, is dropped without an error.
        if (option.code.empty()) continue;
        // The label starts as the code, so an entry with just code = "fr" is shown as "fr". This
        // has to precede the read of "label", which would otherwise be overwritten.
        option.label = option.code;
        read_into<std::string>(entry, "label", option.label);
        rc.languages.push_back(std::move(option));
    }
}

void read_runtime(const toml::value& root, const std::filesystem::path& project_root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "runtime");
    if (!t) return;
    read_into<std::string>(*t, "language", rc.language);
    if (const auto port = find_strict<int64_t>(*t, "debug_port")) {
        if (!in_range(*port, 0, 65535)) fail(fmt::format("[runtime] debug_port out of range (0..65535): {}", *port));
        rc.debug_port = static_cast<uint16_t>(*port);
        // Zero is an accepted port, so the flag is what tells a written 0 from an absent key.
        rc.has_debug_port = true;
    }
    // The flag follows the key's presence: an empty title still counts as given.
    rc.has_window_title = read_into<std::string>(*t, "window_title", rc.window_title);
    if (const auto controller = find_strict<std::string>(*t, "controller")) {
        const std::string lower = ascii_lower(*controller);
        if (lower != "digital" && lower != "dualshock") {
            fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", lower));
        }
        // The lower-case form is what gets stored, so "DualShock" in the file becomes "dualshock"
        // for later comparisons.
        rc.controller = lower;
        rc.has_controller = true;
    }
    if (const auto dir = find_strict<std::string>(*t, "memcard_dir")) {
        rc.memcard_dir = resolve_against(project_root, *dir);
        rc.has_memcard_dir = true;
    }
    rc.has_disc_speed = read_into<std::string>(*t, "disc_speed", rc.disc_speed);
    if (const auto max = find_strict<int64_t>(*t, "instant_max_per_frame")) {
        if (!in_range(*max, 1, 4096)) {
            fail(fmt::format("[runtime] instant_max_per_frame out of range (1..4096): {}", *max));
        }
        rc.instant_max_per_frame = static_cast<int>(*max);
        rc.has_instant_max_per_frame = true;
    }
    // The single-table form is read first and lands at the front of the same list, so the array's
    // routes are checked for duplicates against it. It does not count towards the array's limit of
    // 16.
    if (t->contains("warm_cd_route")) {
        std::cerr << "corvalith: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n";
        read_warm_route(toml::find(*t, "warm_cd_route"), "[runtime.warm_cd_route]", rc.warm_cd_routes);
    }
    if (t->contains("warm_cd_routes")) {
        const toml::value& routes = toml::find(*t, "warm_cd_routes");
        // The type test must come first, because as_array throws the TOML library's own error on
        // anything else. An empty array is refused too; leaving the key out is the way to have no
        // routes.
        if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > 16) {
            fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        }
        size_t index = 0;
        for (const toml::value& route : routes.as_array()) {
            if (!route.is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
            // Entries are numbered from 0 in messages, so the second route is reported as "entry
            // 1".
            read_warm_route(route, fmt::format("[[runtime.warm_cd_routes]] entry {}", index++), rc.warm_cd_routes);
        }
    }
    read_into<bool>(*t, "fast_boot", rc.fast_boot);
    read_into<bool>(*t, "openbios", rc.openbios);
    read_into<bool>(*t, "bios_hle", rc.bios_hle);
    read_into<bool>(*t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_into<bool>(*t, "hle_scheduler", rc.hle_scheduler);
    read_into<bool>(*t, "overlay_cache", rc.overlay_cache);
    read_into<bool>(*t, "overlay_capture_history", rc.overlay_capture_history);
    if (const auto dir = find_strict<std::string>(*t, "overlay_capture_persist_dir")) {
        // Checked before it is stored, and stored as written: unlike memcard_dir, it is not
        // resolved against the project root here.
        check_persist_dir(*dir);
        rc.overlay_capture_persist_dir = *dir;
    }
    rc.has_turbo_loads = read_into<bool>(*t, "turbo_loads", rc.turbo_loads);
    rc.has_offer_turbo_loads = read_into<bool>(*t, "offer_turbo_loads", rc.offer_turbo_loads);
    read_into<bool>(*t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_into<bool>(*t, "idle_skip", rc.idle_skip);
    read_into<std::string>(*t, "overlay_autocompile_cmd", rc.overlay_autocompile_cmd);
    // Taken from the final text, not from the key's presence, so an empty command in the file
    // leaves the flag false.
    rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    read_into<std::string>(*t, "overlay_autocompile_cmd_tcc", rc.overlay_autocompile_cmd_tcc);
    rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    read_into<std::string>(*t, "overlay_backend", rc.overlay_backend);
    rc.overlay_native_block = find_hex_list(*t, "overlay_native_block", "runtime.overlay_native_block");
}

void read_timing(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "tamberlo_timing");
    if (!t) return;
    // The table's presence is enough; an empty [tamberlo_timing] sets this as well.
    rc.has_timing_table = true;
    if (const auto mode = find_strict<std::string>(*t, "mode")) rc.timing_mode = ascii_lower(*mode);
    // Each key is paired with a pointer to its member, so the copied pair still writes into rc and
    // both keys share one range check.
    for (auto [key, member] : {std::pair{"extra_early", &rc.extra_early}, std::pair{"extra_late", &rc.extra_late}}) {
        const auto value = find_strict<int64_t>(*t, key);
        if (!value) continue;
        if (!in_range(*value, 0, 60)) fail(fmt::format("[tamberlo_timing] {} out of range (0..60): {}", key, *value));
        *member = static_cast<int>(*value);
    }
}

// One exact word of an enumeration and the code stored for it.
struct Word {
    const char* text;
    int code;
};

// The match is case-sensitive, so "OpenGL" does not match "opengl". out is written only on a
// match, and several words may share one code.
bool match_word(const std::string& text, std::initializer_list<Word> words, int& out)
{
    for (const Word& w : words) {
        if (text == w.text) {
            out = w.code;
            return true;
        }
    }
    return false;
}

void read_video(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "video");
    if (!t) return;
    if (const auto v = find_strict<int64_t>(*t, "supersampling")) {
        if (!in_range(*v, 1, 4)) fail(fmt::format("[video] supersampling out of range (1..4): {}", *v));
        rc.supersampling = static_cast<int>(*v);
    }
    if (const auto v = find_strict<int64_t>(*t, "window_width")) {
        if (!in_range(*v, 640, 7680)) fail(fmt::format("[video] window_width out of range (640..7680): {}", *v));
        rc.window_width = static_cast<int>(*v);
    }
    read_into<bool>(*t, "antialiasing", rc.antialiasing);
    if (const auto v = find_strict<std::string>(*t, "texture_filtering")) {
        if (!match_word(*v, {{"nearest", 0}, {"bilinear", 1}}, rc.texture_filtering)) {
            fail(fmt::format("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", *v));
        }
    }
    if (const auto v = find_strict<std::string>(*t, "fmv_filter")) {
        // Uses the same parser that other callers can reach, which keeps the word list and its
        // codes in one place.
        if (!video_fmv_filter_parse(*v, rc.fmv_filter)) {
            fail(fmt::format("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}",
                             *v));
        }
    }
    if (const auto v = find_strict<std::string>(*t, "renderer")) {
        if (!match_word(*v, {{"software", 0}, {"opengl", 1}, {"vulkan", 2}}, rc.renderer)) {
            fail(fmt::format("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", *v));
        }
    }
    read_into<bool>(*t, "offer_vulkan", rc.offer_vulkan);
    read_into<bool>(*t, "geometry_correction", rc.geometry_correction);
    read_into<bool>(*t, "perspective_texturing", rc.perspective_texturing);
    read_into<bool>(*t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    read_into<double>(*t, "pgxp_tolerance", rc.pgxp_tolerance);
    if (const auto v = find_strict<std::string>(*t, "crt_filter")) {
        if (!match_word(*v, {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}}, rc.crt_filter)) {
            fail(fmt::format("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", *v));
        }
    }
    read_into<bool>(*t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_into<bool>(*t, "offer_skip_fmv", rc.offer_skip_fmv);
    // These three take any value, negative ones included; only the low 32 bits are kept.
    for (auto [key, member] : {std::pair{"fmv_skip_total_table", &rc.fmv_skip_total_table},
                               std::pair{"fmv_skip_movie_id", &rc.fmv_skip_movie_id},
                               std::pair{"fmv_skip_end_total", &rc.fmv_skip_end_total}}) {
        if (const auto v = find_strict<int64_t>(*t, key)) *member = low32(*v);
    }
    read_into<bool>(*t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    if (const auto v = find_strict<int64_t>(*t, "fmv_skip_no_xa_hold")) {
        const int32_t hold = low32(*v);
        if (hold < 4 || hold > 3600) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        rc.fmv_skip_no_xa_hold = hold;
    }
    read_into<bool>(*t, "low_latency_input", rc.low_latency_input);
    if (const auto v = find_strict<std::string>(*t, "vsync")) {
        // Five words map to three codes: "on" and "vsync" give 1, "off" and "immediate" give 0,
        // and "adaptive" gives -1.
        if (!match_word(*v, {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}}, rc.vsync)) {
            fail(fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", *v));
        }
    }
    read_into<bool>(*t, "frame_interpolation", rc.frame_interpolation);
    if (const auto v = find_strict<int64_t>(*t, "frame_interpolation_fps")) {
        const int32_t fps = low32(*v);
        // Zero is let through as its own setting. Otherwise 60 and -1 fail, and 90 and 120 pass.
        if (fps != 0 && fps < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    read_into<bool>(*t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (const auto v = find_strict<std::string>(*t, "aspect_ratio")) {
        if (!parse_aspect_ratio(*v, rc.aspect_num, rc.aspect_den)) {
            fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                             "(e.g. \"4:3\", \"16:9\"): {}",
                             *v));
        }
    }
}

void read_audio(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "audio");
    if (!t) return;
    if (const auto v = find_strict<int64_t>(*t, "buffer_ms")) {
        if (!in_range(*v, 30, 500)) fail(fmt::format("[audio] buffer_ms out of range (30..500): {}", *v));
        rc.buffer_ms = static_cast<int>(*v);
    }
    read_into<bool>(*t, "spu_hq", rc.spu_hq);
}

// Uses the codes of pad_mode_from_string, so the boolean keys and the mode words can overwrite
// each other in the same members.
int analog_mode(bool analog) { return analog ? 1 : 2; }

void read_controller(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* t = find_table(root, "controller");
    if (!t) return;
    // Later keys win: per-player over default_, a mode word over an analog switch.
    if (const auto v = find_strict<bool>(*t, "default_analog")) {
        rc.p1_mode = rc.p2_mode = analog_mode(*v);
        rc.has_pad_modes = true;
    }
    if (const auto v = find_strict<bool>(*t, "p1_analog")) {
        rc.p1_mode = analog_mode(*v);
        rc.has_pad_modes = true;
    }
    if (const auto v = find_strict<bool>(*t, "p2_analog")) {
        rc.p2_mode = analog_mode(*v);
        rc.has_pad_modes = true;
    }
    // This also overrides the per-player switches read above: p1_analog = false with default_mode
    // = "analog" leaves player 1 at 1. Only p1_mode and p2_mode can still change the result, so
    // default_analog = true with p1_mode = "digital" ends as 2 and 1.
    if (const auto v = find_strict<std::string>(*t, "default_mode")) {
        rc.p1_mode = rc.p2_mode = pad_mode_from_string(*v);
        rc.has_pad_modes = true;
    }
    if (const auto v = find_strict<std::string>(*t, "p1_mode")) {
        rc.p1_mode = pad_mode_from_string(*v);
        rc.has_pad_modes = true;
    }
    if (const auto v = find_strict<std::string>(*t, "p2_mode")) {
        rc.p2_mode = pad_mode_from_string(*v);
        rc.has_pad_modes = true;
    }
    read_into<std::string>(*t, "p1_device", rc.p1_device);
    // An empty device name counts as not given.
    rc.has_p1_device = !rc.p1_device.empty();
    read_into<std::string>(*t, "p2_device", rc.p2_device);
    rc.has_p2_device = !rc.p2_device.empty();
    read_into<bool>(*t, "lock_mode", rc.lock_mode);
    read_into<bool>(*t, "lock_device", rc.lock_device);
    if (const auto v = find_strict<int64_t>(*t, "deadzone")) {
        if (!in_range(*v, 0, 32767)) fail(fmt::format("[controller] deadzone out of range (0..32767): {}", *v));
        rc.deadzone = static_cast<int>(*v);
        rc.has_deadzone = true;
    }
    if (const auto v = find_strict<int64_t>(*t, "multitap_port")) {
        if (*v != 1 && *v != 2) fail(fmt::format("[controller] multitap_port must be 1 or 2, got {}", *v));
        rc.multitap_port = static_cast<int>(*v);
        rc.has_multitap_port = true;
    }
    // A written false sets the flag, which keeps it apart from an absent key.
    rc.has_multitap_analog = read_into<bool>(*t, "multitap_analog", rc.multitap_analog);
    read_into<bool>(*t, "legacy_pad_config", rc.legacy_pad_config);
    if (const auto v = find_strict<int64_t>(*t, "anti_deadzone")) {
        if (!in_range(*v, 0, 32767)) fail(fmt::format("[controller] anti_deadzone out of range (0..32767): {}", *v));
        rc.anti_deadzone = static_cast<int>(*v);
        rc.has_anti_deadzone = true;
    }
}

} // namespace

RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root)
{
    // Throws when root is not a table, before any reader looks for a key in it.
    root.as_table();
    RuntimeConfig rc;
    // Must stay ahead of read_runtime, whose language key is meant to override the one from
    // [localization].
    read_localization(root, rc);
    read_runtime(root, project_root, rc);
    read_timing(root, rc);
    read_video(root, rc);
    read_audio(root, rc);
    read_controller(root, rc);
    return rc;
}

bool video_fmv_filter_parse(const std::string& text, int& out)
{
    return match_word(text, {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}}, out);
}

// Accepts "W:H" and writes w and h only on success, so a refused text leaves the caller's pair
// intact. The numbers are stored unreduced: "32:18" gives 32 and 18.
bool parse_aspect_ratio(const std::string& text, int& w, int& h)
{
    const size_t colon = text.find(':');
    // Both sides need at least one character: in "16:" the colon is at 2 and 2 + 1 reaches the
    // size of 3.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    int parts[2];
    const std::string texts[2] = {text.substr(0, colon), text.substr(colon + 1)};
    for (int i = 0; i < 2; ++i) {
        try {
            size_t used = 0;
            parts[i] = std::stoi(texts[i], &used, 10);
            // stoi stops quietly at the first character that is not a digit, so the count must
            // cover the whole part. For "16:9:1" the second part is "9:1", of which one character
            // of three is used. Text without digits and overflow arrive as exceptions instead.
            if (used != texts[i].size()) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    const int width = parts[0], height = parts[1];
    if (width < 1 || width > 99 || height < 1 || height > 99) return false;
    // Cross-multiplied to stay in integers, with both limits accepted. 4:3 gives 12 against 12 and
    // passes, 5:4 gives 15 against 16 and is too narrow, 32:9 gives 288 against 288 and passes,
    // and 33:9 gives 297 and is too wide. The 1..99 check above keeps the products small.
    if (width * 3 < height * 4 || width * 9 > height * 32) return false;
    w = width;
    h = height;
    return true;
}

int pad_mode_from_string(const std::string& text)
{
    const std::string lower = ascii_lower(text);
    if (lower == "hybrid") {
        throw std::runtime_error("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                                 "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    }
    // Case is ignored, and every word other than "digital" and the refused "hybrid" yields 1, the
    // analog code.
    return lower == "digital" ? 2 : 1;
}

} // namespace CorvalithV4
