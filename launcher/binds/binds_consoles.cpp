// The binding facade's side for the consoles other than the PlayStation:
// picks the store by the profile id, loads it on first use, writes the
// change to its file and refreshes the labels the UI draws. The generic
// keyboard file is used for every id without a store of its own and always
// lives in the working folder, whatever path the host gave. Each change
// tells the model whether its file was written.
#include <algorithm>
#include <cstring>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/launcher_binds.h"

namespace {

enum class Store { kGeneric, kN64, kNes, kGenesis, kGameBoy };

constexpr int kSourceGamepad = 2;
constexpr const char* kUnbound = "(unbound)";

const char* profile_id(const LauncherModel* m) { return m->profile && m->profile->id ? m->profile->id : ""; }

bool id_is(const LauncherModel* m, const char* id) { return std::strcmp(profile_id(m), id) == 0; }

Store store_of(const LauncherModel* m)
{
    if (id_is(m, "n64")) return Store::kN64;
    if (id_is(m, "nes")) return Store::kNes;
    if (id_is(m, "genesis")) return Store::kGenesis;
    if (id_is(m, "gb") || id_is(m, "gbc")) return Store::kGameBoy;
    return Store::kGeneric;
}

const char* binding_path(const char* fallback)
{
    return g_launcher_keybinds_path && g_launcher_keybinds_path[0] ? g_launcher_keybinds_path : fallback;
}

const char* n64_path() { return binding_path("input.cfg"); }
const char* nes_path() { return binding_path("keybinds.ini"); }
const char* genesis_path() { return binding_path("settings.ini"); }
const char* gb_path() { return binding_path("runtime_prefs.ini"); }
const char* config_path()
{
    return g_launcher_config_path && g_launcher_config_path[0] ? g_launcher_config_path : "config.ini";
}

void ensure_loaded(Store store)
{
    switch (store) {
    case Store::kN64:
        if (!n64_binds_loaded()) n64_binds_load_file(n64_path());
        break;
    case Store::kNes:
        if (!nes_binds_loaded()) oui_nes_binds_init(nes_path());
        break;
    case Store::kGenesis:
        if (!genesis_binds_loaded()) oui_genesis_binds_init(genesis_path());
        break;
    case Store::kGameBoy:
        if (!gb_binds_loaded()) oui_gb_binds_init(gb_path());
        break;
    case Store::kGeneric: break;
    }
}

void set_label(char* field, const char* text) { safe_copy(field, kLauncherLabelSize, text); }

int generic_inputs(const LauncherModel* m) { return id_is(m, "gba") ? 10 : 12; }

int n64_table(const LauncherModel* m, int p) { return m->settings.input_source[p] == kSourceGamepad ? 1 : 0; }

void reload_all_players(LauncherModel* m)
{
    for (int player = 1; player <= kLauncherMaxPlayers; ++player) console_binds_reload_player(m, player);
}

} // namespace

void console_binds_unload_all()
{
    generic_kb_unload();
    n64_binds_unload();
    nes_binds_unload();
    genesis_binds_unload();
    gb_binds_unload();
}

void console_binds_load(LauncherModel* model)
{
    if (!model) return;
    switch (store_of(model)) {
    case Store::kN64: n64_binds_load_file(n64_path()); break;
    case Store::kNes:
        oui_nes_binds_init(nes_path());
        model->nes_zapper_mouse = uint8_t(nes_zapper_mouse() ? 1 : 0);
        model->nes_zapper_crosshair = uint8_t(nes_zapper_crosshair() ? 1 : 0);
        break;
    case Store::kGenesis: oui_genesis_binds_init(genesis_path()); break;
    case Store::kGameBoy: oui_gb_binds_init(gb_path()); break;
    case Store::kGeneric: orbelui_keybinds_init(nullptr); break;
    }
}

void console_binds_reload_player(LauncherModel* model, int player)
{
    if (!model || player < 1 || player > kLauncherMaxPlayers) return;
    const int p = player - 1;
    const Store store = store_of(model);
    ensure_loaded(store);
    switch (store) {
    case Store::kN64:
        for (int row = 0; row < kN64Rows; ++row) {
            const N64Slot first = n64_binds_slot(n64_table(model, p), row, 0);
            const N64Slot second = n64_binds_slot(n64_table(model, p), row, 1);
            oui_n64_binds_label(first.kind, first.value, model->bind_label_kb[p][row], kLauncherLabelSize);
            oui_n64_binds_label(second.kind, second.value, model->bind_label_kb_alt[p][row], kLauncherLabelSize);
        }
        break;
    case Store::kNes:
        for (int input = 0; input < kNesInputs; ++input)
            set_label(model->bind_label_kb[p][input],
                      p < kNesPlayers ? scancode_label(nes_binds_key(p, input)) : kUnbound);
        break;
    case Store::kGenesis:
        for (int input = 0; input < kGenesisInputs; ++input) {
            const bool kept = p < kGenesisPlayers;
            set_label(model->bind_label_kb[p][input], kept ? scancode_label(genesis_binds_key(p, input)) : kUnbound);
            const GenesisPadBind pad = kept ? genesis_binds_pad(p, input) : GenesisPadBind{};
            genesis_pad_label(pad.kind, pad.index, pad.direction, model->bind_label_pad[p][input], kLauncherLabelSize);
        }
        break;
    case Store::kGameBoy:
        if (p != 0) break;
        for (int action = 0; action < kGbActions; ++action)
            set_label(model->bind_label_kb[0][action], scancode_label(gb_binds_key(action)));
        break;
    case Store::kGeneric: {
        if (p >= kGenericKbPlayers) break;
        for (int input = 0; input < generic_inputs(model); ++input)
            set_label(model->bind_label_kb[p][input],
                      scancode_label(generic_kb_key(p, generic_kb_position(profile_id(model), input))));
        if (!id_is(model, "snes")) break;
        SnesGamepadOrder order;
        snes_gamepad_read_config_order(config_path(), p, &order);
        for (int input = 0; input < kSnesPadInputs; ++input)
            snes_gamepad_label(order.name[snes_gamepad_position(input)], model->bind_label_pad[p][input],
                               kLauncherLabelSize);
        break;
    }
    }
}

void console_binds_set_button(LauncherModel* model, int player, int input, int key)
{
    if (!model) return;
    const Store store = store_of(model);
    if (store == Store::kN64) {
        console_binds_set_field(model, player, input, 0, 1, key);
        return;
    }
    if (player < 1 || player > 2) return;
    const int p = player - 1;
    ensure_loaded(store);
    switch (store) {
    case Store::kNes:
        if (input < 0 || input >= kNesInputs) return;
        launcher_binds_note_write(model, oui_nes_binds_set(nes_path(), p, input, key), nes_path());
        break;
    case Store::kGenesis:
        if (input < 0 || input >= kGenesisInputs) return;
        launcher_binds_note_write(model, oui_genesis_binds_set_key(genesis_path(), p, input, key), genesis_path());
        break;
    case Store::kGameBoy:
        if (p != 0 || input < 0 || input >= kGbActions) return;
        gb_binds_store(input, key);
        launcher_binds_note_write(model, gb_write_prefs(gb_path()), gb_path());
        break;
    case Store::kGeneric: {
        const int position = generic_kb_position(profile_id(model), input);
        if (position < 0) return;
        generic_kb_store(p, position, key);
        launcher_binds_note_write(model, orbelui_keybinds_save(), generic_kb_path());
        break;
    }
    case Store::kN64: return;
    }
    set_label(model->bind_label_kb[p][input], scancode_label(key));
}

void console_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int value)
{
    if (!model || store_of(model) != Store::kN64 || player < 1 || player > kLauncherMaxPlayers || row < 0 ||
        row >= kN64Rows || slot < 0)
        return;
    ensure_loaded(Store::kN64);
    if (slot < 2) {
        n64_binds_store(n64_table(model, player - 1), row, slot, kind, value);
        launcher_binds_note_write(model, n64_binds_save_file(n64_path()), n64_path());
    }
    // Both tables are shared by every player.
    reload_all_players(model);
}

void console_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int code, int sign)
{
    if (!model || player < 1 || player > 2 || input < 0 || input >= 12) return;
    const int p = player - 1;
    if (store_of(model) == Store::kGenesis) {
        ensure_loaded(Store::kGenesis);
        launcher_binds_note_write(model, oui_genesis_binds_set_pad(genesis_path(), p, input, kind, code, sign),
                                  genesis_path());
        const GenesisPadBind pad = genesis_binds_pad(p, input);
        genesis_pad_label(pad.kind, pad.index, pad.direction, model->bind_label_pad[p][input], kLauncherLabelSize);
    } else if (id_is(model, "snes")) {
        char name[kSnesPadNameSize];
        if (!snes_gamepad_capture_name(kind, code, sign, name, sizeof name)) return;
        SnesGamepadOrder order;
        snes_gamepad_read_config_order(config_path(), p, &order);
        std::memcpy(order.name[snes_gamepad_position(input)], name, sizeof name);
        launcher_binds_note_write(model, snes_gamepad_write_config_order(config_path(), p, order), config_path());
        snes_gamepad_label(name, model->bind_label_pad[p][input], kLauncherLabelSize);
    }
}

void console_binds_reset_player(LauncherModel* model, int player)
{
    if (!model || player < 1 || player > kLauncherMaxPlayers) return;
    const int p = player - 1;
    const Store store = store_of(model);
    ensure_loaded(store);
    if (store == Store::kN64) {
        n64_binds_reset_table(n64_table(model, p));
        launcher_binds_note_write(model, n64_binds_save_file(n64_path()), n64_path());
        reload_all_players(model);
        return;
    }
    if (player > 2) return;
    switch (store) {
    case Store::kNes: launcher_binds_note_write(model, oui_nes_binds_reset(nes_path(), p), nes_path()); break;
    case Store::kGenesis:
        launcher_binds_note_write(model, oui_genesis_binds_reset(genesis_path(), p), genesis_path());
        break;
    case Store::kGameBoy:
        if (p != 0) return;
        gb_binds_reset();
        launcher_binds_note_write(model, gb_write_prefs(gb_path()), gb_path());
        break;
    case Store::kGeneric: {
        generic_kb_reset_player(p);
        const int keys = orbelui_keybinds_save();
        int order_written = 1;
        if (id_is(model, "snes")) {
            SnesGamepadOrder order;
            snes_gamepad_default_order(&order);
            order_written = snes_gamepad_write_config_order(config_path(), p, order);
        }
        // The keyboard file is named first when neither could be written.
        launcher_binds_note_write(model, keys && order_written, keys ? config_path() : generic_kb_path());
        break;
    }
    case Store::kN64: return;
    }
    console_binds_reload_player(model, player);
}

int console_binds_set_camera(LauncherModel* model, int index, int scancode)
{
    if (!model || store_of(model) != Store::kNes || index < 0 || index >= kNesCameraKeys) return 0;
    launcher_binds_note_write(model, oui_nes_camera_set(nes_path(), index, scancode), nes_path());
    return 1;
}

int console_binds_reset_camera(LauncherModel* model)
{
    if (!model || store_of(model) != Store::kNes) return 0;
    launcher_binds_note_write(model, oui_nes_camera_bind_reset(nes_path()), nes_path());
    return 1;
}

int console_binds_set_zapper(LauncherModel* model, int mouse, int crosshair)
{
    if (!model || store_of(model) != Store::kNes) return 0;
    launcher_binds_note_write(model, oui_nes_zapper_set(nes_path(), mouse, crosshair), nes_path());
    return 1;
}
