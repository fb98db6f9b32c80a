// The BIOS choice: its status line from the host's check, a newly picked BIOS
// (a retail BIOS the current build lacks is held back as pending until a
// Generate & rebuild confirms it, and the old one restored when that fails),
// the close of the first-run setup, and the side-car files rom.cfg, disc.cfg
// and bios.cfg that tell the host and the rebuilt executable what was chosen.
// Side-cars are replaced whole (temporary file and rename), so a reader never
// sees half a path; an empty value deletes the file.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_texts.h"

namespace {

constexpr const char* kSidecarNames[] = {"rom.cfg", "disc.cfg", "bios.cfg"};
constexpr size_t kMaxSidecarPath = 1099;
constexpr size_t kMaxExeFolder = 1023;


// A regular file that opens: a FIFO or device in its place is refused, not waited on.
bool file_opens(const char* path)
{
    const int fd = CorvalithV4::open_regular_file(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The resolved form of a picked path, or the text itself when it cannot be
// resolved; cut to the settings field.
void resolve_bios_path(const char* path, char* out, size_t size)
{
    if (!path || !path[0]) {
        out[0] = '\0';
        return;
    }
    char resolved[PATH_MAX];
    safe_copy(out, size, realpath(path, resolved) ? resolved : path);
}

void store_bios_path(LauncherModel* m, const char* path)
{
    safe_copy(m->settings.bios_path, sizeof m->settings.bios_path, path);
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

// Everything before the last separator ('/' only, or '/' and '\').
std::string folder_of(const char* path, bool backslash_too)
{
    const char* cut = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || (backslash_too && *p == '\\')) cut = p;
    return cut ? std::string(path, cut) : std::string();
}

void write_sidecars_in(const char* folder, const char* game, const char* bios)
{
    lm_write_sidecar_in_dir(folder, kSidecarNames[0], game);
    lm_write_sidecar_in_dir(folder, kSidecarNames[1], game);
    lm_write_sidecar_in_dir(folder, kSidecarNames[2], bios);
}

void reopen_setup_on_bios_page(LauncherModel* m)
{
    m->setup_open = 1;
    m->toolchain_step_done = 1;
}

} // namespace

void launcher_model_refresh_bios_status(LauncherModel* model)
{
    if (!model) return;
    LauncherModel* m = model;
    m->bios_ok = m->bios_warn = m->bios_needs_rebuild = m->bios_refused = 0;
    m->bios_status_text[0] = '\0';
    if (!m->offer[kOfferBios]) {
        m->bios_ok = 1;
        return;
    }
    const char* path = m->settings.bios_path;
    if (path[0]) {
        if (m->verify_bios) {
            OrbelLauncherCBiosVerify verdict{};
            if (m->verify_bios(path, &verdict)) {
                m->bios_ok = verdict.ok != 0;
                m->bios_warn = verdict.warn != 0;
                m->bios_needs_rebuild = verdict.needs_rebuild != 0;
                safe_copy_field(m->bios_status_text, sizeof m->bios_status_text, verdict.message);
            } else {
                safe_copy(m->bios_status_text, sizeof m->bios_status_text, kBiosVerifyFailedText);
            }
        } else if (file_opens(path)) {
            m->bios_ok = 1;
        } else {
            safe_copy(m->bios_status_text, sizeof m->bios_status_text, kBiosNotFoundText);
        }
        return;
    }
    // No path: OpenBIOS.
    if (!m->verify_bios) {
        m->bios_ok = 1;
        safe_copy(m->bios_status_text, sizeof m->bios_status_text, kUsingOpenBiosText);
        return;
    }
    OrbelLauncherCBiosVerify verdict{};
    if (!m->verify_bios("", &verdict)) {
        safe_copy(m->bios_status_text, sizeof m->bios_status_text, kBiosVerifyFailedText);
        return;
    }
    m->bios_ok = verdict.ok != 0;
    m->bios_warn = verdict.warn != 0;
    safe_copy_field(m->bios_status_text, sizeof m->bios_status_text, verdict.message);
    if (!m->bios_status_text[0] && m->bios_ok)
        safe_copy(m->bios_status_text, sizeof m->bios_status_text, kUsingOpenBiosText);
}

void launcher_model_request_bios_path(LauncherModel* model, const char* path)
{
    if (!model) return;
    LauncherModel* m = model;
    char wanted[sizeof m->settings.bios_path];
    resolve_bios_path(path, wanted, sizeof wanted);
    if (std::strcmp(wanted, m->settings.bios_path) == 0) {
        // The same BIOS asks nothing while it is fine. One that failed its
        // check is checked again: the file may be back or mended, and the
        // status would otherwise hold Play back until the next start.
        if (!m->bios_ok) {
            launcher_model_refresh_bios_status(m);
            m->bios_refused = !m->bios_ok && !m->bios_needs_rebuild;
        }
        return;
    }

    if (!m->verify_bios) {
        store_bios_path(m, wanted);
        return;
    }
    OrbelLauncherCBiosVerify verdict{};
    if (!m->verify_bios(wanted, &verdict)) {
        verdict = {};
        safe_copy(verdict.message, sizeof verdict.message, kBiosVerifyFailedText);
        verdict.needs_rebuild = wanted[0] != '\0';
    }
    char message[sizeof m->bios_status_text];
    safe_copy_field(message, sizeof message, verdict.message);

    if (!wanted[0]) {
        if (verdict.ok) {
            store_bios_path(m, wanted);
        } else {
            safe_copy(m->bios_status_text, sizeof m->bios_status_text, message);
            m->bios_refused = 1;
        }
        return;
    }
    if (verdict.needs_rebuild) {
        // A BIOS the build lacks only becomes the choice once a build with it succeeds.
        safe_copy(m->bios_pending_path, sizeof m->bios_pending_path, wanted);
        safe_copy(m->bios_status_text, sizeof m->bios_status_text, message[0] ? message : kBiosNeedsRebuildText);
        m->bios_refused = 0;
        if (m->setup_open) {
            m->setup_open = 0;
            m->setup_reopen = 1;
        }
        m->bios_switch_prompt = 1;
        return;
    }
    if (verdict.ok) {
        store_bios_path(m, wanted);
    } else {
        safe_copy(m->bios_status_text, sizeof m->bios_status_text, message);
        m->bios_refused = 1;
    }
}

void lm_bios_revert_uncommitted(LauncherModel* model)
{
    if (!model || !model->bios_uncommitted) return;
    safe_copy(model->settings.bios_path, sizeof model->settings.bios_path, model->bios_previous_path);
    model->bios_previous_path[0] = '\0';
    model->bios_uncommitted = 0;
    model->bios_pending_path[0] = '\0';
    launcher_model_refresh_bios_status(model);
    lm_persist_setup_sidecars(model);
}

void lm_bios_kick_generate(LauncherModel* model)
{
    if (!model || model->job_running) return;
    LauncherModel* m = model;
    if (!m->setup_flow) {
        lm_bios_revert_uncommitted(m);
        m->setup_reopen = 0;
        return;
    }
    m->setup_open = 0;
    m->bios_switch_prompt = 0;
    m->bios_not_ready_prompt = 0;
    if (m->toolchain_managed && m->toolchain_is_ready && m->toolchain_is_ready()) m->toolchain_ready = 1;
    if (!m->toolchain_ready) {
        // Nothing can be built: the toolchain page says why and offers the
        // install, also when the asking window was over a page (its press
        // would otherwise close it with no word).
        lm_bios_revert_uncommitted(m);
        m->setup_open = 1;
        m->toolchain_step_done = 0;
        m->setup_reopen = 0;
        return;
    }
    if (m->game_selected && (m->generate_job || m->prepare_disc)) {
        lm_persist_setup_sidecars(m);
        launcher_model_start_prepare_disc(m, m->game_path);
        // A job that could not start must not leave the switched BIOS behind.
        if (!m->job_running) lm_bios_revert_uncommitted(m);
        return;
    }
    lm_bios_revert_uncommitted(m);
    if (!m->setup_open || m->setup_reopen || m->setup_forced) reopen_setup_on_bios_page(m);
    m->setup_reopen = 0;
}

int launcher_model_finish_setup(LauncherModel* model)
{
    if (!model || model->job_running || !model->game_selected) return 0;
    const LauncherModel* m = model;
    if (m->offer[kOfferBios] && !m->bios_ok) return 0;
    if (m->setup_forced && !m->build_done) return 0;
    if (m->profile && m->profile->disc_media == 1) {
        if (m->disc_verdict != 1 && m->disc_verdict != 2) return 0;
        if (m->netplay_enabled && !launcher_model_netplay_disc_ok(m)) return 0;
    }
    model->setup_open = 0;
    model->job_status[0] = '\0';
    model->job_error[0] = '\0';
    // Confirmed choices outlive a window closed without Play.
    if (m->confirm_setup)
        m->confirm_setup(m->confirm_setup_ctx, m->game_path, m->offer[kOfferBios] ? m->settings.bios_path : "");
    return 1;
}

void lm_write_sidecar_in_dir(const char* folder, const char* name, const char* value)
{
    if (!name || !name[0]) return;
    std::string path;
    if (folder && folder[0]) {
        path = folder;
        const char last = path.back();
        if (last != '/' && last != '\\') path += '/';
    }
    path += name;
    if (path.size() > kMaxSidecarPath) return;
    if (value && value[0]) {
        // A failed write keeps the old file; the launcher carries on without it.
        CorvalithV4::write_file_atomic(path, std::string(value) + "\n");
    } else {
        std::remove(path.c_str());
    }
}

void lm_persist_setup_sidecars(LauncherModel* model)
{
    if (!model) return;
    const LauncherModel* m = model;
    const char* game = m->game_selected ? m->game_path : "";
    const char* bios = m->offer[kOfferBios] ? m->settings.bios_path : "";

    write_sidecars_in("", game, bios);

    char exe[kMaxExeFolder + 2] = {};
    if (g_launcher_services.self_exe_path && g_launcher_services.self_exe_path(exe, sizeof exe)) {
        const std::string folder = folder_of(exe, false);
        if (!folder.empty() && folder.size() <= kMaxExeFolder) write_sidecars_in(folder.c_str(), game, bios);
    }
    if (m->built_exe_path[0]) write_sidecars_in(folder_of(m->built_exe_path, true).c_str(), game, bios);

    if (m->persist_setup) m->persist_setup(m->persist_setup_ctx, game, bios);
}
