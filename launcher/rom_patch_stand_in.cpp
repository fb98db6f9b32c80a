// Stand-in for the cartridge extras, which are not written yet. Play calls
// the patched-ROM preparation on every console: with ROM patches off or not
// supported (always so for this build's PlayStation host) it does what the
// real one does and lets Play go on; a patch that is switched on is refused.
// The game and save panels offer the MSU-1 patch and the save password only
// to cartridge consoles; here they change nothing. Delete this file when the
// cartridge extras land.
#include "launcher/launcher_model.h"
#include "launcher/launcher_texts.h"

int launcher_model_prepare_rom_patch(LauncherModel* model)
{
    if (!model) return 0;
    if (!model->rom_patch_supported || !model->settings.rom_patch_enabled) {
        model->patched_rom_path[0] = '\0';
        model->patched_rom_checksum[0] = '\0';
        safe_copy(model->settings.rom_patch_source_path, sizeof model->settings.rom_patch_source_path,
                  model->game_path);
        model->settings.rom_patch_checksum[0] = '\0';
        model->settings.rom_patch_crc[0] = '\0';
        return 1;
    }
    safe_copy(model->rom_patch_message, sizeof model->rom_patch_message, kRomPatchUnavailableText);
    return 0;
}

void launcher_model_password_reload(LauncherModel*) {}

int launcher_model_password_commit(LauncherModel*, const char*) { return 0; }

void launcher_model_apply_msu1_patch(LauncherModel*) {}

void launcher_model_set_hdpack_dir(LauncherModel* model, const char* folder)
{
    if (model) safe_copy(model->settings.hdpack_dir, sizeof model->settings.hdpack_dir, folder);
}
