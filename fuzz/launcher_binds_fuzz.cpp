// The binding files the launcher shares with the game host, read from a file
// as the launcher reads them: the first byte picks keybinds.ini, input.ini,
// config.ini or the NES keybinds.ini, the rest is the file. keybinds.ini must
// give key codes the launcher can name; input.ini, once rewritten, must read
// back to the same sources for every remembered pad; config.ini's hotkeys are
// read, one line is set, and the edited file must grow by at most the new
// section's lines; the NES camera keys, once the load added the missing ones,
// must load again to the same keys without a further change to the file.
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_file.h"
#include "launcher/binds/launcher_hotkeys.h"
#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/psx_keybinds.h"
#include "launcher/binds/psx_pad_binds.h"

namespace {

size_t line_count(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    size_t lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
    return lines;
}

std::string contents(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

// Every source of the shared mapping and of every remembered pad by GUID
// (a rewrite lists named pads first, so slots may change order), but the
// d-pad's: healing one d-pad collision may reveal another, which the next
// load heals. Only GUIDs of letters and digits, as SDL writes them: a "]" or
// "=" in a hand-made GUID reads back as another GUID.
std::map<std::string, std::string> all_labels(const char* path)
{
    constexpr int kFirstAfterDpad = 4;
    std::map<std::string, std::string> out;
    char label[64];
    char guid[40];
    auto sources = [&](const char* g) {
        std::string text;
        for (int b = kFirstAfterDpad; b < kPsxButtons; ++b) {
            oui_psx_pad_binds_label(path, g, b, label, sizeof label);
            text += std::string(label) + "\n";
        }
        return text;
    };
    out[""] = sources("");
    for (int i = 0; oui_psx_pad_binds_known_at(path, i, guid, sizeof guid, nullptr, 0); ++i) {
        bool plain = true;
        for (const char* c = guid; *c; ++c) plain = plain && ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z'));
        if (plain) out[guid] = sources(guid);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string path = fuzz_write_input(data + 1, size - 1, ".ini").string();
    switch (data[0] % 4) {
    case 0:
        oui_psx_binds_init(path.c_str());
        for (int p = 0; p < kPsxKbPlayers; ++p)
            for (int b = 0; b < kPsxButtons; ++b)
                for (int slot = 0; slot < 2; ++slot) {
                    const int code = psx_kb_key(p, b, slot);
                    if (code < 0 || code > 517 || !psx_kb_scancode_to_name(code)[0]) __builtin_trap();
                }
        break;
    case 1: {
        psx_pad_binds_unload();
        psx_pad_binds_ensure_init(path.c_str());
        psx_pad_binds_store_profile(path.c_str(), "fuzz", "Fuzz", 1, 50); // forces a rewrite
        const std::map<std::string, std::string> before = all_labels(path.c_str());
        psx_pad_binds_unload();
        // A mangled GUID may also read back as a further pad of its own.
        const std::map<std::string, std::string> after = all_labels(path.c_str());
        for (const auto& [guid, sources] : before) {
            const auto found = after.find(guid);
            if (found == after.end() || found->second != sources) __builtin_trap();
        }
        break;
    }
    case 3: {
        oui_nes_binds_init(path.c_str());
        int keys[kNesCameraKeys];
        for (int i = 0; i < kNesCameraKeys; ++i) {
            keys[i] = nes_camera_key(i);
            if (keys[i] < 0 || keys[i] >= 512) __builtin_trap();
        }
        const std::string completed = contents(path);
        oui_nes_binds_init(path.c_str());
        for (int i = 0; i < kNesCameraKeys; ++i)
            if (nes_camera_key(i) != keys[i]) __builtin_trap();
        if (contents(path) != completed) __builtin_trap();
        break;
    }
    default: {
        char labels[kLauncherHotkeys][kLauncherLabelSize];
        launcher_hotkeys_read(path.c_str(), labels);
        for (const auto& label : labels)
            if (std::memchr(label, '\0', sizeof label) == nullptr) __builtin_trap();
        const size_t before = line_count(path);
        launcher_ini_kv_write(path.c_str(), "KeyMap", "Pause", "F5");
        if (line_count(path) > before + 3 + (size > 1 && data[size - 1] != '\n')) __builtin_trap();
        break;
    }
    }
    return 0;
}
