// The launcher's test host: fakes of the setup host's services behind the
// host configuration record, with answers set by the tests. The BIOS check
// judges a file by its size and CRC-32 and the memory-card summary reads the
// card's directory, as the real services do, so tests work with small files
// in temporary folders instead of canned answers per path.
#include "tests/launcher/launcher_test_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/regular_file.h"
#include "runtime/core/psx_hash.h"

namespace launcher_test {

namespace {

std::mutex s_lock; // guards the fields the job fakes write, and the gate
// Carries both events, a job reaching the gate and the gate opening. Job threads and the test
// thread may sleep on it at the same time, each with its own predicate, so both sides use
// notify_all; waking a single thread could pick the one whose condition is still false.
std::condition_variable s_gate_changed;
bool s_gate_open = false;
// Goes up on each arrival and is not lowered when a job leaves. After one gated job has come and
// gone, waiting for a second one therefore means asking for 2.
int s_at_gate = 0;
TestHostState s_state;

constexpr size_t kBiosSize = 524288;

// Cuts text to size - 1 bytes and always terminates it: "abcdef" into a buffer of 4 becomes "abc".
// A null or zero-sized buffer is skipped, which fake_ensure_toolchain relies on because it has no
// result to return.
void copy_out(char* out, size_t size, const std::string& text)
{
    if (!out || size == 0) return;
    std::snprintf(out, size, "%s", text.c_str());
}

// Shared body of the job fakes: record the call, report the scripted progress, wait at the gate if
// asked, then answer. The lock is released between these steps, so a progress callback may itself
// take lock_test_host() without deadlocking.
int run_fake(FakeJob& job, const char* input, char* result, size_t result_size, char* error, size_t error_size,
             OrbelLauncherCProgressFn progress, void* user)
{
    std::vector<std::pair<std::string, float>> steps;
    bool gated = false;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        ++job.calls;
        job.input = input ? input : "(null)";
        job.progress_fn = progress;
        job.progress_user = user;
        // The steps and the gate flag are copied here, so later changes to them affect only the
        // next call. The result, error and answer are read after the gate, so a test can still set
        // them while the job waits.
        steps = job.progress;
        gated = job.gated;
    }
    // An empty text is passed on as a null pointer: the step {"", 0.5} calls progress(user,
    // nullptr, 0.5).
    for (const auto& [text, fraction] : steps)
        if (progress) progress(user, text.empty() ? nullptr : text.c_str(), fraction);
    if (gated) {
        std::unique_lock<std::mutex> lock(s_lock);
        ++s_at_gate;
        s_gate_changed.notify_all();
        // Waiting releases the lock, so the test can inspect the job meanwhile. Once open, the
        // gate stays open until the next reset, and later gated jobs are counted but pass straight
        // through.
        s_gate_changed.wait(lock, [] { return s_gate_open; });
    }
    std::lock_guard<std::mutex> lock(s_lock);
    copy_out(result, result_size, job.result);
    copy_out(error, error_size, job.error);
    return job.answer;
}

} // namespace

TestHostState& test_host() { return s_state; }

// Also closes the gate and restarts the arrival count. It wakes nobody, so a job still waiting
// would stay blocked; open the gate and let running jobs finish before resetting.
void reset_test_host()
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_state = TestHostState{};
    s_gate_open = false;
    s_at_gate = 0;
}

// The mutex is not recursive. While holding the returned lock, a thread must not call the gate
// functions, reset_test_host() or a job fake.
std::unique_lock<std::mutex> lock_test_host() { return std::unique_lock<std::mutex>(s_lock); }

void open_job_gate()
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_gate_open = true;
    s_gate_changed.notify_all();
}

bool wait_jobs_at_gate(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(s_lock);
    // The count is checked before sleeping, so jobs that arrived earlier satisfy the wait at once.
    return s_gate_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [count] { return s_at_gate >= count; });
}

int fake_verify_disc(const char* path, OrbelLauncherCDiscVerify* out)
{
    if (!path || !*path || !out) return 0;
    ++s_state.disc_calls;
    // A refused check still counts as a call but leaves the caller's record untouched.
    if (!s_state.disc_answer) return 0;
    std::memset(out, 0, sizeof *out);
    copy_out(out->serial, sizeof out->serial, s_state.disc_serial);
    copy_out(out->region, sizeof out->region, "NTSC-U");
    out->iso_ok = s_state.disc_verdict != 3;
    out->verdict = s_state.disc_verdict;
    out->tracks = 1;
    out->netplay_ok = s_state.disc_netplay_ok;
    copy_out(out->fingerprint, sizeof out->fingerprint, s_state.disc_fingerprint);
    // The scripted error is used only with verdict 3, and then wins even if disc_netplay_ok is 1.
    // Otherwise the message depends on disc_netplay_ok alone: empty when set, the lobby text when
    // not.
    const bool failed_with_reason = s_state.disc_verdict == 3 && !s_state.disc_error.empty();
    copy_out(out->message, sizeof out->message,
             failed_with_reason         ? s_state.disc_error.c_str()
             : s_state.disc_netplay_ok ? ""
                                       : "Disc differs from the lobby's.");
    return 1;
}

int fake_inspect_memcard(const char* path, OrbelLauncherCMemcard* out)
{
    if (!path || !*path || !out) return 0;
    ++s_state.memcard_calls;
    // Like the host's reader: a folder or a FIFO in the card's place is no card.
    std::string card;
    if (!CorvalithV4::read_regular_file(path, 131072, &card) || card.size() != 131072) return 0;
    // Needed before the loop below, which adds to blocks_used.
    std::memset(out, 0, sizeof *out);
    out->formatted = card[0] == 'M' && card[1] == 'C';
    for (int block = 0; block < 15; ++block) {
        // Block 0 is judged by the byte at offset 128, block 14 by the one at 1920.
        const auto state = static_cast<uint8_t>(card[128 * (block + 1)]);
        out->block_used[block] = state >= 0x51 && state <= 0x53;
        out->blocks_used += out->block_used[block];
    }
    return 1;
}

// Returning 0 means the check itself did not run. A file that is unreadable or of the wrong size
// still returns 1, with ok left at 0 and the reason in message.
int fake_verify_bios(const char* path, OrbelLauncherCBiosVerify* out)
{
    if (!out) return 0;
    std::memset(out, 0, sizeof *out);
    s_state.bios_calls.emplace_back(path ? path : "(null)");
    if (!s_state.bios_answer) return 0;
    if (!path || !*path) {
        out->ok = s_state.openbios_usable;
        copy_out(out->message, sizeof out->message,
                 s_state.openbios_usable ? "OpenBIOS will be generated." : "A PlayStation BIOS is required.");
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        copy_out(out->message, sizeof out->message, "BIOS file cannot be read.");
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kBiosSize) {
        copy_out(out->message, sizeof out->message, "A BIOS image must be exactly 512 KiB.");
        return 1;
    }
    const uint32_t crc = psx_crc32(bytes.data(), bytes.size());
    // A bios_rebuild_crc of 0 switches this case off. It is tested first, so it wins if both CRCs
    // are equal, and it leaves ok at 0.
    if (s_state.bios_rebuild_crc && crc == s_state.bios_rebuild_crc) {
        out->needs_rebuild = 1;
        copy_out(out->message, sizeof out->message, "Valid BIOS; this build was generated without it.");
    } else if (crc == s_state.bios_validated_crc) {
        out->ok = 1;
        copy_out(out->message, sizeof out->message, "BIOS verified.");
    } else {
        // With bios_validated_crc at its default of 0, practically any file of the right size ends
        // here, accepted with a warning.
        out->ok = 1;
        out->warn = 1;
        copy_out(out->message, sizeof out->message, "Usable BIOS, but not the validated dump.");
    }
    return 1;
}

int fake_persist_setup(void*, const char* disc, const char* bios)
{
    // Null is stored as "(null)" so a test can tell it from an empty path.
    s_state.persisted.emplace_back(disc ? disc : "(null)", bios ? bios : "(null)");
    return 1;
}

int fake_prepare_disc(const char* input, char* result, size_t result_size, char* error, size_t error_size)
{
    // This callback type carries no progress function, so steps scripted for prepare are not
    // reported.
    return run_fake(s_state.prepare, input, result, result_size, error, error_size, nullptr, nullptr);
}

int fake_generate_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user)
{
    return run_fake(s_state.generate, input, result, result_size, error, error_size, progress, user);
}

int fake_rebuild_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                     OrbelLauncherCProgressFn progress, void* user)
{
    return run_fake(s_state.rebuild, input, result, result_size, error, error_size, progress, user);
}

int fake_pgo_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                 OrbelLauncherCProgressFn progress, void* user)
{
    return run_fake(s_state.pgo, input, result, result_size, error, error_size, progress, user);
}

int fake_toolchain_is_ready()
{
    ++s_state.toolchain_ready_calls;
    return s_state.toolchain_ready;
}

int fake_ensure_toolchain(int mode, const char* zip_path, char* error, size_t error_size,
                          OrbelLauncherCProgressFn progress, void* user)
{
    {
        // Stored before run_fake, so a test can read both while the job is at the gate. The inner
        // scope ends the lock first, since run_fake takes the same mutex.
        std::lock_guard<std::mutex> lock(s_lock);
        s_state.toolchain.mode = mode;
        s_state.toolchain.zip_path = zip_path ? zip_path : "(null)";
    }
    return run_fake(s_state.toolchain, "", nullptr, 0, error, error_size, progress, user);
}

int fake_toolchain_update_available(char* installed, size_t installed_size, char* latest, size_t latest_size)
{
    // Both versions are written whatever the answer is.
    copy_out(installed, installed_size, s_state.installed_version);
    copy_out(latest, latest_size, s_state.latest_version);
    return s_state.update_answer;
}

const char* fake_toolchain_repair_note() { return s_state.repair_note; }

namespace {

// The host record keeps only pointers to these tables, so they are static. Their lengths must
// match the counts set in fill_test_host.
const char* const kRendererLabels[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
const char* const kLanguageLabels[] = {"English", "Deutsch", "Français"};
const char* const kShortcutLabels[] = {"Rewind", "Save states"};

} // namespace

// Clears the whole record first, so a test must make its own changes, such as a netplay table,
// after this call.
void fill_test_host(OrbelLauncherCHostConfig* host)
{
    *host = {};
    host->game_title = "Skarnholt";
    host->game_region = "(USA)";
    host->platform_name = "PLAYSTATION";
    host->platform_id = "psx";
    host->media_noun = "Disc";
    host->player_count = 2;
    host->pad_mode_setting = 1;
    host->pad_mode_selectable = 1;
    host->fixed_pad_mode = 1;
    for (int32_t* offer : {&host->offer_window_size, &host->offer_renderer, &host->offer_supersampling,
                           &host->offer_antialiasing, &host->offer_texture_filtering, &host->offer_screen_model,
                           &host->offer_spu_hq, &host->offer_deadzone, &host->offer_perspective_textures,
                           &host->offer_rewind, &host->offer_vsync, &host->offer_fmv_filter})
        *offer = 1;
    host->renderer_labels = kRendererLabels;
    host->renderer_count = 3;
    host->language_labels = kLanguageLabels;
    host->language_count = 3;
    host->verify_disc = fake_verify_disc;
    host->inspect_memcard = fake_inspect_memcard;
    host->verify_bios = fake_verify_bios;
    host->host_shortcuts = 1;
    host->host_shortcut_labels = kShortcutLabels;
    host->host_shortcut_count = 2;

    // The codegen block.
    host->setup_flow = 1;
    host->offer_bios = 1;
    host->persist_setup = fake_persist_setup;
    host->generate_job = fake_generate_job;
    host->generate_available = 1;
    host->generate_label = "Generate BIOS + game C & rebuild";
    host->generate_progress_text = "Generating BIOS + game sources…";
    host->generate_done_text = "Sources ready — building…";
    host->building_text = "Building…";
    host->build_done_text = "Build complete — restarting…";
    host->rebuild_job = fake_rebuild_job;
    host->rebuild_available = 1;
    host->relaunch_after_rebuild = 1;
    host->toolchain_managed = 1;
    host->toolchain_is_ready = fake_toolchain_is_ready;
    host->ensure_toolchain = fake_ensure_toolchain;
    host->toolchain_update_available = fake_toolchain_update_available;
    host->toolchain_repair_note = fake_toolchain_repair_note;
    host->pgo_job = fake_pgo_job;
    host->pgo_progress_text = "Optimizing FMV (instrument → train → rebuild)…";
    host->pgo_done_text = "FMV optimize complete — restarting…";
    host->prepare_label = "Generate & rebuild…";
}

} // namespace launcher_test
