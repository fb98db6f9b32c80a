// The binding files of the consoles other than the PlayStation, read as the
// launcher reads them: the first byte picks the generic keybinds.ini, the
// SNES [GamepadMap] of config.ini, the N64's input.cfg, the NES's
// keybinds.ini, the Genesis's settings file or the Game Boy's preferences;
// the rest is the file. Each store is then changed once, which rewrites or
// edits the file. Checked: the generic file, once rewritten, reads back to
// keys of the same names; input.cfg, once rewritten, is rewritten to the same
// bytes; labels stay within their buffers.
#include <cstring>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "launcher/binds/binds_consoles.h"

namespace {

void write_input(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::string slurp(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

void check_label(const char* label, size_t size)
{
    if (std::memchr(label, '\0', size) == nullptr) __builtin_trap();
}

void generic(const std::string& folder)
{
    const std::string source = folder + "/game.sfc";
    orbelui_keybinds_init(source.c_str());
    orbelui_keybinds_save();
    int before[kGenericKbPlayers][kGenericKbKeys];
    for (int p = 0; p < kGenericKbPlayers; ++p)
        for (int k = 0; k < kGenericKbKeys; ++k) before[p][k] = generic_kb_key(p, k);
    generic_kb_unload();
    orbelui_keybinds_init(source.c_str());
    for (int p = 0; p < kGenericKbPlayers; ++p)
        for (int k = 0; k < kGenericKbKeys; ++k) {
            const char* reread = console_kb_scancode_name(generic_kb_key(p, k));
            if (std::strcmp(console_kb_scancode_name(before[p][k]), reread) != 0) __builtin_trap();
        }
    generic_kb_unload();
}

void snes(const std::string& path)
{
    for (int player = 0; player < 2; ++player) {
        SnesGamepadOrder order;
        snes_gamepad_read_config_order(path.c_str(), player, &order);
        for (const auto& name : order.name) {
            check_label(name, sizeof name);
            char label[32];
            snes_gamepad_label(name, label, sizeof label);
            check_label(label, sizeof label);
        }
        char name[kSnesPadNameSize];
        if (snes_gamepad_capture_name(2, 4, 1, name, sizeof name)) std::memcpy(order.name[10], name, sizeof name);
        snes_gamepad_write_config_order(path.c_str(), player, order);
    }
}

void n64(const std::string& path)
{
    n64_binds_load_file(path.c_str());
    for (int t = 0; t < kN64Tables; ++t)
        for (int r = 0; r < kN64Rows; ++r)
            for (int s = 0; s < 2; ++s) {
                const N64Slot slot = n64_binds_slot(t, r, s);
                if (slot.kind < 0 || slot.kind > 7) __builtin_trap();
                char label[32];
                oui_n64_binds_label(slot.kind, slot.value, label, sizeof label);
                check_label(label, sizeof label);
            }
    n64_binds_save_file(path.c_str());
    const std::string first = slurp(path);
    n64_binds_load_file(path.c_str());
    n64_binds_save_file(path.c_str());
    if (slurp(path) != first) __builtin_trap();
    n64_binds_unload();
}

void nes(const std::string& path)
{
    oui_nes_binds_init(path.c_str());
    oui_nes_binds_set(path.c_str(), 1, 5, 228);
    oui_nes_camera_set(path.c_str(), 3, 4);
    oui_nes_zapper_set(path.c_str(), 0, 1);
    oui_nes_binds_reset(path.c_str(), 0);
    nes_binds_unload();
}

void genesis(const std::string& path)
{
    oui_genesis_binds_init(path.c_str());
    for (int p = 0; p < kGenesisPlayers; ++p)
        for (int i = 0; i < kGenesisInputs; ++i) {
            const GenesisPadBind pad = genesis_binds_pad(p, i);
            char label[32];
            genesis_pad_label(pad.kind, pad.index, pad.direction, label, sizeof label);
            check_label(label, sizeof label);
        }
    oui_genesis_binds_set_key(path.c_str(), 0, 11, 42);
    oui_genesis_binds_set_pad(path.c_str(), 1, 0, 2, 3, -1);
    genesis_binds_unload();
}

void game_boy(const std::string& path)
{
    oui_gb_binds_init(path.c_str());
    gb_binds_store(4, 14);
    gb_write_prefs(path.c_str());
    gb_binds_unload();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The generic store reports its loads and writes on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string folder = fuzz_folder().string();
    const int store = data[0] % 6;
    const std::string path = folder + (store == 0 ? "/keybinds.ini" : "/binds.ini");
    write_input(path, data + 1, size - 1);
    switch (store) {
    case 0: generic(folder); break;
    case 1: snes(path); break;
    case 2: n64(path); break;
    case 3: nes(path); break;
    case 4: genesis(path); break;
    default: game_boy(path); break;
    }
    return 0;
}
