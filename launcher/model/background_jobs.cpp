// The launcher's one background job: disc preparation and source generation,
// the rebuild, the toolchain install or update, FMV optimisation and FMV
// timing each run one host callback on a detached thread while the window
// stays live; the page frame polls the job every frame and turns its result
// into model state, texts and follow-ups (a generated disc chains the
// rebuild, a finished build ends the launcher with the relaunch result).
//
// The job record g_prep_job is shared with the job thread under g_prep_lock.
// The thread never sees the model: it works on its own copies of the input,
// the callback and the result buffers, and publishes into the record only
// while the record still describes its start (same ticket, owner present). A
// run of the launcher that ends with a job still running abandons it, so the
// model of a later run, even at the same address, can never collect that
// result; and no new job starts beside the abandoned thread, because two
// host builds or generators must not run at once.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_texts.h"

struct LauncherPrepJob {
    LauncherModel* owner; // model that started the job; null when collected or abandoned
    char input[512];
    char result[512];
    char error[256];
    char progress_text[256];
    char zip_path[512];
    float progress; // -1 unknown
    int32_t kind;
    int32_t toolchain_mode;
    int32_t ok;
    int32_t done;
    int32_t progress_dirty;
    uint64_t ticket;     // the start this record describes
    int32_t thread_live; // a job thread (this start's or an abandoned one) still runs
};

LauncherPrepJob g_prep_job;
std::mutex g_prep_lock;

namespace {

std::condition_variable s_prep_idle; // signalled under g_prep_lock when thread_live drops
uint64_t s_last_ticket;              // under g_prep_lock

// What one job thread works on, owned by that thread.
struct PrepWork {
    uint64_t ticket;
    int32_t kind;
    int32_t toolchain_mode;
    OrbelLauncherCJobFn job;
    OrbelLauncherCPrepareDiscFn prepare_disc;
    OrbelLauncherCEnsureToolchainFn ensure_toolchain;
    char input[512];
    char zip_path[512];
    // Room for any path, so a result longer than the record's field arrives
    // whole and is refused rather than cut to name another file.
    char result[4096];
    char error[256];
};

constexpr char kResultTooLongText[] =
    "The path this job produced is too long for the launcher (%zu bytes, at most %zu). Move the project or the "
    "game to a folder with a shorter path.";

bool job_is(const LauncherPrepJob& job, uint64_t ticket) { return job.owner && job.ticket == ticket; }

void prep_thread_main(void* arg)
{
    PrepWork* work = static_cast<PrepWork*>(arg);
    work->result[0] = '\0';
    work->error[0] = '\0';
    int ok = 0;
    switch (work->kind) {
    case kJobPrepare:
        if (work->job)
            ok = work->job(work->input, work->result, sizeof work->result, work->error, sizeof work->error,
                           prep_progress_cb, work);
        else if (work->prepare_disc)
            ok = work->prepare_disc(work->input, work->result, sizeof work->result, work->error, sizeof work->error);
        else
            safe_copy(work->error, sizeof work->error, kNoPrepareCallbackText);
        break;
    case kJobToolchain:
        if (work->ensure_toolchain) {
            ok = work->ensure_toolchain(work->toolchain_mode, work->zip_path[0] ? work->zip_path : nullptr,
                                        work->error, sizeof work->error, prep_progress_cb, work);
            if (ok) safe_copy(work->result, sizeof work->result, "ok");
        } else {
            safe_copy(work->error, sizeof work->error, kNoToolchainCallbackText);
        }
        break;
    default: {
        const char* missing = work->kind == kJobRebuild       ? kNoRebuildCallbackText
                              : work->kind == kJobFmvOptimize ? kNoPgoCallbackText
                                                              : kNoFmvTimingCallbackText;
        if (work->job)
            ok = work->job(work->input, work->result, sizeof work->result, work->error, sizeof work->error,
                           prep_progress_cb, work);
        else
            safe_copy(work->error, sizeof work->error, missing);
        break;
    }
    }
    // A callback may have filled its buffers to the brim.
    work->result[sizeof work->result - 1] = '\0';
    work->error[sizeof work->error - 1] = '\0';
    const size_t result_length = std::strlen(work->result);
    if (ok && result_length >= sizeof g_prep_job.result) {
        ok = 0;
        std::snprintf(work->error, sizeof work->error, kResultTooLongText, result_length,
                      sizeof g_prep_job.result - 1);
        work->result[0] = '\0';
    }

    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        if (job_is(g_prep_job, work->ticket)) {
            safe_copy(g_prep_job.result, sizeof g_prep_job.result, work->result);
            safe_copy(g_prep_job.error, sizeof g_prep_job.error, work->error);
            g_prep_job.ok = ok != 0;
            g_prep_job.done = 1;
        }
        g_prep_job.thread_live = 0;
        s_prep_idle.notify_all();
    }
    delete work;
}

struct JobStart {
    int32_t kind;
    const char* input;
    int32_t toolchain_mode;
    const char* zip_path;
    const char* title;  // null leaves the title as it is
    const char* status;
};

// A start that failed says why: in the wizard when it is open, else in the
// progress window the start would have opened.
bool not_started(LauncherModel* m, const char* why)
{
    m->job_status[0] = '\0';
    safe_copy(m->job_error, sizeof m->job_error, why);
    m->job_failed_notice = m->setup_open ? 0 : 1;
    return false;
}

// The common start sequence; false when no job started (the model's texts say why).
bool start_job(LauncherModel* m, const JobStart& start)
{
    PrepWork* work = new (std::nothrow) PrepWork{};
    if (!work) return not_started(m, kJobThreadFailedText);
    work->kind = start.kind;
    work->toolchain_mode = start.toolchain_mode;
    switch (start.kind) {
    case kJobPrepare:
        work->job = m->generate_job;
        work->prepare_disc = m->prepare_disc;
        break;
    case kJobRebuild: work->job = m->rebuild_job; break;
    case kJobToolchain: work->ensure_toolchain = m->ensure_toolchain; break;
    case kJobFmvOptimize: work->job = m->pgo_job; break;
    default: work->job = m->fmv_timing_job; break;
    }
    safe_copy(work->input, sizeof work->input, start.input);
    safe_copy(work->zip_path, sizeof work->zip_path, start.zip_path);

    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        if (g_prep_job.thread_live) {
            delete work;
            return not_started(m, kJobStillRunningText);
        }
        std::memset(&g_prep_job, 0, sizeof g_prep_job);
        g_prep_job.owner = m;
        g_prep_job.kind = start.kind;
        g_prep_job.toolchain_mode = start.toolchain_mode;
        g_prep_job.progress = -1.0f;
        safe_copy(g_prep_job.input, sizeof g_prep_job.input, work->input);
        safe_copy(g_prep_job.zip_path, sizeof g_prep_job.zip_path, work->zip_path);
        g_prep_job.ticket = work->ticket = ++s_last_ticket;
        g_prep_job.thread_live = 1;
    }
    m->job_ticket = work->ticket;
    m->job_running = 1;
    m->job_failed_notice = 0;
    m->job_spinner = 0.0f;
    m->job_progress = -1.0f;
    m->job_error[0] = '\0';
    if (start.title) safe_copy(m->job_title, sizeof m->job_title, start.title);
    safe_copy(m->job_status, sizeof m->job_status, start.status);

    if (g_launcher_services.start_thread && g_launcher_services.start_thread(prep_thread_main, work)) return true;

    delete work;
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        g_prep_job.owner = nullptr;
        g_prep_job.thread_live = 0;
        s_prep_idle.notify_all();
    }
    m->job_ticket = 0;
    m->job_running = 0;
    return not_started(m, kJobThreadFailedText);
}

const char* text_or(const char* text, const char* fallback) { return text ? text : fallback; }

void reopen_setup_after_failure(LauncherModel* m)
{
    if (m->setup_reopen || m->setup_forced) {
        m->setup_open = 1;
        m->toolchain_step_done = 1;
    }
    m->setup_reopen = 0;
}

// A successful build confirms a switched BIOS: it stays, nothing to revert.
void keep_switched_bios(LauncherModel* m)
{
    m->bios_uncommitted = 0;
    m->bios_previous_path[0] = '\0';
    m->bios_pending_path[0] = '\0';
}

void collect_toolchain(LauncherModel* m, bool ok, const char* error)
{
    m->job_title[0] = '\0';
    if (ok) {
        m->toolchain_ready = 1;
        m->toolchain_update_available = 0;
        m->toolchain_update_skipped = 0;
        m->toolchain_step_done = 1;
        m->job_error[0] = '\0';
        safe_copy(m->job_status, sizeof m->job_status, kToolchainReadyText);
    } else {
        m->job_status[0] = '\0';
        safe_copy(m->job_error, sizeof m->job_error, error[0] ? error : kToolchainFailedText);
    }
}

struct BuildTexts {
    int32_t kind;
    const char* LauncherModel::*done_text; // the host's text, else the fallback
    const char* done_fallback;
    const char* restarting;
    const char* failed;
};

constexpr BuildTexts kBuildTexts[] = {
    {kJobRebuild, &LauncherModel::build_done_text, kBuildCompleteText, kBuildRestartingText, kRebuildFailedText},
    {kJobFmvOptimize, &LauncherModel::pgo_done_text, kPgoCompleteText, kPgoRestartingText, kPgoFailedText},
    {kJobFmvTiming, &LauncherModel::fmv_timing_done_text, kFmvTimingCompleteText, kFmvTimingRestartingText,
     kFmvTimingFailedText},
};

void collect_build(LauncherModel* m, int32_t kind, bool ok, const char* result, const char* error)
{
    const BuildTexts* texts = &kBuildTexts[0];
    for (const BuildTexts& t : kBuildTexts)
        if (t.kind == kind) texts = &t;

    if (ok && result[0]) {
        safe_copy(m->built_exe_path, sizeof m->built_exe_path, result);
        keep_switched_bios(m);
        lm_persist_setup_sidecars(m);
        m->setup_reopen = 0;
        // Again now that the uncommitted switch is settled and the new
        // executable's folder is known.
        lm_persist_setup_sidecars(m);
        m->build_done = 1;
        safe_copy(m->job_status, sizeof m->job_status, text_or(m->*(texts->done_text), texts->done_fallback));
        m->job_error[0] = '\0';
        if (m->relaunch_after_rebuild) {
            safe_copy(m->job_status, sizeof m->job_status, texts->restarting);
            m->run_result = kRunResultRelaunch;
        }
        return;
    }
    // A build that reports success without an executable has built nothing usable.
    lm_bios_revert_uncommitted(m);
    m->job_status[0] = '\0';
    safe_copy(m->job_error, sizeof m->job_error, error[0] ? error : texts->failed);
    reopen_setup_after_failure(m);
}

void collect_prepare(LauncherModel* m, bool ok, const char* result, const char* error)
{
    if (ok && result[0]) {
        launcher_model_set_rom(m, result);
        m->job_error[0] = '\0';
        if (m->rebuild_available && m->rebuild_job) {
            launcher_model_begin_rebuild_locked(m);
            if (!m->job_running) {
                lm_bios_revert_uncommitted(m);
                return;
            }
            // The build's own progress replaces this as soon as it reports.
            safe_copy(m->job_status, sizeof m->job_status, text_or(m->generate_done_text, kSourcesReadyText));
            return;
        }
        keep_switched_bios(m);
        m->setup_reopen = 0;
        m->build_done = 1;
        safe_copy(m->job_status, sizeof m->job_status, text_or(m->generate_done_text, kDiscReadyText));
        return;
    }
    lm_bios_revert_uncommitted(m);
    m->job_status[0] = '\0';
    safe_copy(m->job_error, sizeof m->job_error, error[0] ? error : kDiscPrepareFailedText);
    reopen_setup_after_failure(m);
}

} // namespace

extern "C" void prep_progress_cb(void* user, const char* text, float fraction)
{
    const PrepWork* work = static_cast<const PrepWork*>(user);
    if (!work) return;
    std::lock_guard<std::mutex> lock(g_prep_lock);
    // Progress of an abandoned job has nobody to tell.
    if (!job_is(g_prep_job, work->ticket)) return;
    g_prep_job.progress = fraction;
    if (text && text[0]) safe_copy(g_prep_job.progress_text, sizeof g_prep_job.progress_text, text);
    g_prep_job.progress_dirty = 1;
}

// ---- starters ----

void launcher_model_start_prepare_disc(LauncherModel* model, const char* path)
{
    if (!model || model->job_running) return;
    if (!path || !path[0] || !(model->generate_job || model->prepare_disc)) return;
    // The path may be the model's own game_path: copy before selecting.
    char input[sizeof model->game_path];
    safe_copy(input, sizeof input, path);
    if (std::strcmp(input, model->game_path) != 0) launcher_model_set_rom(model, input);
    lm_persist_setup_sidecars(model);
    model->job_title[0] = '\0';
    start_job(model, {kJobPrepare, input, 0, "", nullptr, text_or(model->generate_progress_text, kPreparingDiscText)});
}

void launcher_model_begin_rebuild_locked(LauncherModel* model)
{
    if (!model || model->job_running) return;
    char input[sizeof model->game_path];
    safe_copy(input, sizeof input, model->game_path);
    start_job(model, {kJobRebuild, input, 0, "", nullptr, text_or(model->building_text, kBuildingGameText)});
}

namespace {

// FMV optimisation and FMV timing: each closes its prompt and works on the game.
void start_fmv_job(LauncherModel* m, int32_t kind, uint8_t* prompt, const char* needs_game, const char* title,
                   const char* status)
{
    *prompt = 0;
    if (!m->game_selected) {
        not_started(m, needs_game);
        return;
    }
    char input[sizeof m->game_path];
    safe_copy(input, sizeof input, m->game_path);
    start_job(m, {kind, input, 0, "", title, status});
}

} // namespace

void launcher_model_pgo_confirm_accept(LauncherModel* model)
{
    if (!model || model->job_running || !model->pgo_job) return;
    start_fmv_job(model, kJobFmvOptimize, &model->fmv_optimize_prompt, kPgoNeedsGameText, kPgoTitle,
                  text_or(model->pgo_progress_text, kPgoProgressText));
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel* model)
{
    if (!model || model->job_running || !model->fmv_timing_job) return;
    start_fmv_job(model, kJobFmvTiming, &model->fmv_timing_prompt, kFmvTimingNeedsGameText, kFmvTimingTitle,
                  text_or(model->fmv_timing_progress_text, kFmvTimingProgressText));
}

void launcher_model_start_ensure_toolchain(LauncherModel* model)
{
    if (!model || model->job_running) return;
    LauncherModel* m = model;
    if (!m->toolchain_managed) {
        m->toolchain_ready = 1;
        m->toolchain_step_done = 1;
        return;
    }
    const bool update = m->toolchain_update_available && !m->toolchain_update_skipped;
    bool use_existing = m->toolchain_update_available ? (m->toolchain_ready && m->toolchain_update_skipped)
                                                       : m->toolchain_ready != 0;
    // Asking is only worth it when the answer can end the step.
    if (!use_existing && !update && m->toolchain_is_ready && m->toolchain_is_ready()) use_existing = true;
    if (use_existing) {
        m->toolchain_ready = 1;
        m->toolchain_step_done = 1;
        m->job_error[0] = '\0';
        safe_copy(m->job_status, sizeof m->job_status, kToolchainExistingText);
        return;
    }
    if (!m->ensure_toolchain) {
        safe_copy(m->job_error, sizeof m->job_error, kToolchainUnavailableText);
        return;
    }
    const bool have_zip = m->toolchain_zip_path[0] != '\0';
    if (!(m->toolchain_auto_download || have_zip || (m->toolchain_ready && !update))) {
        safe_copy(m->job_error, sizeof m->job_error, kToolchainNeedsSourceText);
        return;
    }
    const int32_t mode = m->toolchain_auto_download ? (update ? 2 : 1) : 0;
    const char* status = mode == 2 ? kToolchainDownloadUpdateText : mode == 1 ? kToolchainDownloadText : kToolchainZipText;
    start_job(m, {kJobToolchain, "", mode, mode == 0 ? m->toolchain_zip_path : "",
                  update ? kToolchainUpdatingTitle : kToolchainInstallingTitle, status});
}

void launcher_model_skip_toolchain_update(LauncherModel* model)
{
    if (!model || model->job_running) return;
    if (!model->toolchain_managed || !model->toolchain_ready || !model->toolchain_update_available) return;
    model->toolchain_update_skipped = 1;
    model->toolchain_step_done = 1;
    model->job_error[0] = '\0';
    safe_copy(model->job_status, sizeof model->job_status, kToolchainSkipUpdateText);
}

// ---- collecting ----

void launcher_model_poll_prepare_disc(LauncherModel* model)
{
    if (!model || !model->job_running) return;
    LauncherModel* m = model;
    m->job_spinner += 0.02f;
    if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;

    int32_t kind = 0;
    bool ok = false;
    char result[512];
    char error[256];
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        const bool mine = g_prep_job.owner == m && m->job_ticket != 0 && g_prep_job.ticket == m->job_ticket;
        if (!mine) return;
        if (g_prep_job.progress_dirty) {
            if (g_prep_job.progress >= 0.0f) m->job_progress = g_prep_job.progress;
            if (g_prep_job.progress_text[0]) safe_copy(m->job_status, sizeof m->job_status, g_prep_job.progress_text);
            g_prep_job.progress_dirty = 0;
        }
        if (!g_prep_job.done) return;
        kind = g_prep_job.kind;
        ok = g_prep_job.ok != 0;
        safe_copy(result, sizeof result, g_prep_job.result);
        safe_copy(error, sizeof error, g_prep_job.error);
        g_prep_job.owner = nullptr;
    }
    m->job_running = 0;
    m->job_progress = -1.0f;
    m->job_ticket = 0;

    if (kind == kJobToolchain)
        collect_toolchain(m, ok, error);
    else if (kind == kJobPrepare)
        collect_prepare(m, ok, result, error);
    else
        collect_build(m, kind, ok, result, error);
    // A wizard shows the error where it came back; elsewhere (a job started
    // from the settings page or a BIOS prompt) nothing else would.
    if (!m->job_running && m->job_error[0] && !m->setup_open) m->job_failed_notice = 1;
}

void launcher_model_end_run(LauncherModel* model)
{
    if (!model) return;
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        if (g_prep_job.owner == model) {
            abandoned = g_prep_job.thread_live != 0;
            g_prep_job.owner = nullptr;
        }
    }
    model->job_running = 0;
    model->job_ticket = 0;
    if (abandoned) std::fprintf(stderr, "[launcher] a background job is still running; its result will be discarded\n");
}

int launcher_jobs_wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_prep_lock);
    return s_prep_idle.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                [] { return g_prep_job.thread_live == 0; })
               ? 1
               : 0;
}
