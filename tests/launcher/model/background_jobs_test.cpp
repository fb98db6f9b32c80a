// The background job: one host callback at a time on its own thread, its
// progress polled into the model, and its result turned into model state:
// generate chains the rebuild, a finished build ends the launcher with the
// relaunch result, failures revert a switched BIOS and reopen the setup, the
// toolchain step settles. A job still running when its run of the launcher
// ends never hands its result to a later run. This program also runs under
// ThreadSanitizer (tests/launcher/tsan).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/model/launcher_texts.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/resource_counts.h"

namespace launcher_test {
namespace {

// Each test sets answers, results, errors and progress in the fake jobs of the shared test host,
// starts a job through a model function, then uses finish_job to let it end and polls once to turn
// the result into model fields. The job thread never shows up in the model by itself, so between
// two polls the model keeps its last state even if the job is already done. The fakes and the gate
// are shared by both threads, so what a job reads is set before its start and what it records is
// read under the host lock. Tests that loop over cases reset the test host and call init again for
// each row.
class BackgroundJobs : public LauncherSandbox {
protected:
    // The base set-up has to run first, as it creates root_, resets the test host and fills host_.
    // The checksums stored here would be lost if that reset came after them. The old BIOS path
    // goes into settings_ before a test calls init, which is handed that struct.
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        // Seeds 1 and 2 give images that differ in their bytes, so the two files have different
        // checksums: the old one is entered as the validated BIOS and the new one as the BIOS that
        // needs a rebuild.
        old_bios_ = make_bios("scph1001.bin", 1, &test_host().bios_validated_crc).string();
        new_bios_ = make_bios("scph5501.bin", 2, &test_host().bios_rebuild_crc).string();
        disc_ = make_disc("game.bin").string();
        staged_ = make_disc("staged/game.cue").string();
        // Only the folder of the built program is created, not the program. The folder must exist
        // because side-car files are expected beside the executable once a build is accepted.
        exe_ = (root_ / "build" / "skarnholt").string();
        fs::create_directories(root_ / "build");
        std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", old_bios_.c_str());
    }

    // The state the BIOS switch modal leaves: the new BIOS stored, uncommitted.
    void switch_bios_uncommitted()
    {
        // The old path is saved before the next line overwrites it. A failed job restores the BIOS
        // from this field, so swapping the two copies would make the revert keep the new BIOS.
        safe_copy(m().bios_previous_path, sizeof m().bios_previous_path, m().settings.bios_path);
        safe_copy(m().settings.bios_path, sizeof m().settings.bios_path, new_bios_.c_str());
        m().bios_uncommitted = 1;
    }

    // The host lock is held while the counter is read, as the job thread may be inside the fake at
    // that moment. Callers pass a reference to the fake and get the number back by value.
    int calls(const FakeJob& job)
    {
        auto lock = lock_test_host();
        return job.calls;
    }

    // Returns a copy made under the lock, so the caller can compare it after the lock is gone
    // while a chained job may already be running.
    std::string input(const FakeJob& job)
    {
        auto lock = lock_test_host();
        return job.input;
    }

    std::string old_bios_, new_bios_, disc_, staged_, exe_;
};

TEST_F(BackgroundJobs, generate_chains_the_rebuild_and_a_finished_build_asks_for_the_relaunch)
{
    // Only generate is held at the gate. The rebuild runs freely, so it may have ended on its
    // thread before the test looks, yet the model must still show it as running until the next
    // poll collects it.
    test_host().generate.gated = true;
    test_host().generate.progress = {{"Staging disc…", 0.1f}, {"Emitting C sources…", 0.5f}};
    test_host().generate.result = staged_;
    test_host().rebuild.progress = {{"Compiling…", 0.7f}};
    test_host().rebuild.result = exe_;
    init(disc_.c_str());
    switch_bios_uncommitted();

    lm_bios_kick_generate(model_.get());
    ASSERT_EQ(m().job_running, 1);
    EXPECT_STREQ(m().job_status, "Generating BIOS + game sources…");
    EXPECT_STREQ(m().job_title, "");
    // The file already names the new BIOS while the job is held back, so the choice is written at
    // the start and not on success. A missing file reads as nullopt, which differs from any text
    // and fails the check.
    EXPECT_EQ(read_file(root_ / "work" / "bios.cfg"), new_bios_ + "\n") << "side-cars before the job";

    // The fake has made both of its reports by the time it stands at the gate. The single poll
    // that follows therefore sees only the latest one, 0.5 with its text, and the 0.1 report is
    // never shown.
    ASSERT_TRUE(wait_jobs_at_gate(1));
    launcher_model_poll_prepare_disc(model_.get());
    EXPECT_EQ(m().job_running, 1);
    EXPECT_FLOAT_EQ(m().job_progress, 0.5f);
    EXPECT_STREQ(m().job_status, "Emitting C sources…");

    // The first call collects generate, and that same poll starts the rebuild; the second call
    // below collects the rebuild. An ASSERT that fails inside finish_job leaves only that helper,
    // so the checks after it would still run.
    finish_job();
    EXPECT_EQ(input(test_host().generate), disc_);
    EXPECT_EQ(m().job_running, 1) << "the rebuild runs on";
    EXPECT_EQ(std::string(m().game_path), staged_) << "the generated disc becomes the game";
    EXPECT_STREQ(m().job_status, "Sources ready — building…");
    EXPECT_EQ(m().run_result, kRunResultRunning);

    finish_job();
    EXPECT_EQ(input(test_host().rebuild), staged_);
    EXPECT_EQ(m().job_running, 0);
    EXPECT_EQ(std::string(m().built_exe_path), exe_);
    EXPECT_EQ(m().build_done, 1);
    EXPECT_EQ(m().run_result, kRunResultRelaunch);
    EXPECT_STREQ(m().job_status, kBuildRestartingText);
    EXPECT_STREQ(m().job_error, "");
    // The bar goes back to -1, the value for no known fraction, and does not stay at the 0.7 the
    // rebuild reported.
    EXPECT_FLOAT_EQ(m().job_progress, -1.0f);
    // The switched BIOS is confirmed and every side-car names the new choice,
    // also beside the rebuilt executable.
    EXPECT_EQ(m().bios_uncommitted, 0);
    EXPECT_EQ(std::string(m().settings.bios_path), new_bios_);
    // The three folders are the working folder, the folder of the running executable as the
    // sandbox reports it, and the folder of the program just built. The relaunched program would
    // otherwise start beside files that name the old choice.
    for (const fs::path& folder : {root_ / "work", root_ / "bin", root_ / "build"}) {
        EXPECT_EQ(read_file(folder / "disc.cfg"), staged_ + "\n") << folder;
        EXPECT_EQ(read_file(folder / "bios.cfg"), new_bios_ + "\n") << folder;
    }
    EXPECT_EQ(test_host().persisted.back(), std::make_pair(staged_, new_bios_));
}

TEST_F(BackgroundJobs, starting_while_a_job_runs_changes_nothing)
{
    test_host().generate.gated = true;
    test_host().generate.result = staged_;
    // With no rebuild on offer, generate is the last job of the chain, so one finish_job is enough
    // and a rebuild count of 0 shows that the refused starts were not queued for later.
    host_.rebuild_available = 0;
    init(disc_.c_str());
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    ASSERT_TRUE(wait_jobs_at_gate(1));
    // A std::string copy is taken because job_status is a buffer inside the model: a pointer to it
    // would change along with it and the later comparison could not fail.
    const std::string status = m().job_status;

    // Each of these starts has to be refused before it touches the model. The first one passes a
    // different disc, so a start that selected its path before looking for a running job would
    // show up in game_path.
    launcher_model_start_prepare_disc(model_.get(), staged_.c_str());
    launcher_model_begin_rebuild_locked(model_.get());
    launcher_model_pgo_confirm_accept(model_.get());
    launcher_model_start_ensure_toolchain(model_.get());
    lm_bios_kick_generate(model_.get());
    EXPECT_EQ(std::string(m().game_path), disc_);
    EXPECT_EQ(m().job_status, status);
    EXPECT_STREQ(m().job_title, "");

    finish_job();
    EXPECT_EQ(calls(test_host().generate), 1);
    EXPECT_EQ(calls(test_host().rebuild), 0);
    EXPECT_EQ(calls(test_host().pgo), 0);
    EXPECT_EQ(m().job_running, 0);
    EXPECT_STREQ(m().job_status, "Sources ready — building…") << "the host's done text without a rebuild";
    EXPECT_EQ(m().build_done, 1);
}

TEST_F(BackgroundJobs, progress_below_zero_keeps_the_bar_and_an_empty_text_keeps_the_status)
{
    test_host().rebuild.gated = true;
    init(disc_.c_str());
    launcher_model_begin_rebuild_locked(model_.get());
    ASSERT_TRUE(wait_jobs_at_gate(1));
    // The callback and its user pointer are taken out of the fake under the lock and then called
    // from the test thread. That works because the real job is held at the gate: it is still the
    // current job, and it sends no reports of its own between the steps.
    OrbelLauncherCProgressFn report;
    void* user;
    {
        auto lock = lock_test_host();
        report = test_host().rebuild.progress_fn;
        user = test_host().rebuild.progress_user;
    }
    ASSERT_NE(report, nullptr);
    struct Step {
        const char* text;
        float fraction;
        float progress;
        const char* status;
    };
    // The rows build on each other. After 0.5 with "Linking", a fraction of -1 changes the text
    // and leaves 0.5; a null text with 0.75 moves the bar and leaves "Still linking"; an empty
    // text with 0.8 does the same. Reordering the rows changes the expected values.
    const Step steps[] = {
        {"Linking", 0.5f, 0.5f, "Linking"},
        {"Still linking", -1.0f, 0.5f, "Still linking"},
        {nullptr, 0.75f, 0.75f, "Still linking"},
        {"", 0.8f, 0.8f, "Still linking"},
    };
    for (const Step& step : steps) {
        report(user, step.text, step.fraction);
        launcher_model_poll_prepare_disc(model_.get());
        EXPECT_FLOAT_EQ(m().job_progress, step.progress) << step.fraction;
        EXPECT_STREQ(m().job_status, step.status) << step.fraction;
    }
    // A poll without news changes nothing but the spinner.
    m().job_spinner = 0.98f;
    // One poll takes the spinner from 0.98 to 1.0, and only the next one sends it back to 0. The
    // job is still at the gate when the test ends; TearDown opens the gate and waits for the
    // thread.
    launcher_model_poll_prepare_disc(model_.get());
    EXPECT_FLOAT_EQ(m().job_spinner, 1.0f) << "1.0 itself is kept";
    launcher_model_poll_prepare_disc(model_.get());
    EXPECT_FLOAT_EQ(m().job_spinner, 0.0f);
    EXPECT_FLOAT_EQ(m().job_progress, 0.8f);
}

TEST_F(BackgroundJobs, polling_while_the_job_reports_sees_only_whole_progress_and_one_result)
{
    // The frame loop polls while the job thread reports: no hand-over between
    // the two may tear (this is the case the ThreadSanitizer run watches).
    constexpr int kSteps = 400;
    // The list is filled before the job starts, as the job thread walks through it without the
    // test holding a lock. Text and fraction carry the same number, so a mix of two reports can be
    // recognised.
    for (int i = 1; i <= kSteps; ++i)
        test_host().generate.progress.emplace_back("step " + std::to_string(i), static_cast<float>(i) / kSteps);
    test_host().generate.result = staged_;
    host_.rebuild_available = 0;
    init(disc_.c_str());
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    float last = -1.0f;
    // The deadline turns a job that never finishes into a failed check after the loop, where it
    // would otherwise spin for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m().job_running && std::chrono::steady_clock::now() < deadline) {
        launcher_model_poll_prepare_disc(model_.get());
        // The poll that collects the result also replaces the status with the done text, which
        // matches no step, so the comparison below must not run after it.
        if (!m().job_running) break;
        ASSERT_GE(m().job_progress, last);
        last = m().job_progress;
        if (last >= 0.0f) {
            // The step number is recovered from the fraction: step 137 reports 137/400 = 0.3425,
            // and 0.3425 * 400 + 0.5 is about 137.5, cut to 137. Without the half, a float product
            // slightly under 137 would be cut to 136. A value below zero means no report has been
            // seen yet and is skipped.
            const std::string expected = "step " + std::to_string(static_cast<int>(last * kSteps + 0.5f));
            ASSERT_EQ(std::string(m().job_status), expected) << "text and fraction come from one report";
        }
    }
    ASSERT_EQ(m().job_running, 0);
    EXPECT_EQ(std::string(m().game_path), staged_);
    EXPECT_STREQ(m().job_status, "Sources ready — building…");
}

TEST_F(BackgroundJobs, a_failed_prepare_reverts_the_switched_bios_and_reopens_the_setup)
{
    struct Case {
        const char* what;
        int answer;
        const char* result;
        const char* error;
        const char* expected_error;
    };
    // The answer alone does not decide. An answer of 1 with no result path still counts as a
    // failure, and with an answer of 0 the result path is ignored, so "ignored.cue" must not
    // become the game. The host's own reason is used when there is one, the general text
    // otherwise.
    const Case cases[] = {
        {"success without a result", 1, "", "", kDiscPrepareFailedText},
        {"failure with the host's reason", 0, "", "Staged BIOS is missing.", "Staged BIOS is missing."},
        {"failure without a reason", 0, "ignored.cue", "", kDiscPrepareFailedText},
    };
    for (const Case& c : cases) {
        reset_test_host();
        test_host().generate.answer = c.answer;
        test_host().generate.result = c.result;
        test_host().generate.error = c.error;
        init(disc_.c_str());
        switch_bios_uncommitted();
        // This stands for a wizard that closed to make way for the BIOS switch. The failure has to
        // use the flag up: the setup opens again with its toolchain step marked done, and the flag
        // returns to 0 so that it does not open a second time.
        m().setup_reopen = 1;
        lm_bios_kick_generate(model_.get());
        ASSERT_EQ(m().job_running, 1) << c.what;
        finish_job();
        EXPECT_EQ(m().job_running, 0) << c.what;
        EXPECT_STREQ(m().job_error, c.expected_error) << c.what;
        EXPECT_STREQ(m().job_status, "") << c.what;
        EXPECT_EQ(std::string(m().settings.bios_path), old_bios_) << c.what;
        EXPECT_EQ(m().bios_uncommitted, 0) << c.what;
        EXPECT_EQ(m().setup_open, 1) << c.what;
        EXPECT_EQ(m().toolchain_step_done, 1) << c.what;
        EXPECT_EQ(m().setup_reopen, 0) << c.what;
        EXPECT_EQ(std::string(m().game_path), disc_) << c.what;
        EXPECT_EQ(calls(test_host().rebuild), 0) << c.what;
        // The side-car was written with the new BIOS when the job started, so the revert has to
        // write it again. Restoring only the model would let the next start read the rejected
        // BIOS.
        EXPECT_EQ(read_file(root_ / "work" / "bios.cfg"), old_bios_ + "\n") << c.what;
    }
}

TEST_F(BackgroundJobs, build_jobs_report_by_kind_and_relaunch_only_when_the_host_asks)
{
    enum Starter { kRebuild, kPgo, kTiming };
    struct Case {
        const char* what;
        Starter starter;
        bool relaunch;
        bool host_texts;
        int answer;
        bool reports_exe;
        const char* error;
        const char* status;
        const char* expected_error;
        int32_t run_result;
    };
    // A relaunch shows the launcher's own restarting text even when the host supplies one. Without
    // a relaunch the host's done text is used, and the launcher's complete text when the host has
    // none. A rebuild that answers 1 but names no executable is a failure, because there is
    // nothing to start.
    const Case cases[] = {
        {"rebuild, relaunch", kRebuild, true, true, 1, true, "", kBuildRestartingText, "", kRunResultRelaunch},
        {"rebuild, host text", kRebuild, false, true, 1, true, "", "Build complete — restarting…", "",
         kRunResultRunning},
        {"rebuild, own text", kRebuild, false, false, 1, true, "", kBuildCompleteText, "", kRunResultRunning},
        {"rebuild without an executable", kRebuild, true, true, 1, false, "", "", kRebuildFailedText,
         kRunResultRunning},
        {"rebuild failure", kRebuild, true, true, 0, false, "cmake failed (2)", "", "cmake failed (2)",
         kRunResultRunning},
        {"FMV optimise, relaunch", kPgo, true, true, 1, true, "", kPgoRestartingText, "", kRunResultRelaunch},
        {"FMV optimise, own text", kPgo, false, false, 1, true, "", kPgoCompleteText, "", kRunResultRunning},
        {"FMV optimise failure", kPgo, false, false, 0, false, "", "", kPgoFailedText, kRunResultRunning},
        {"FMV timing, relaunch", kTiming, true, false, 1, true, "", kFmvTimingRestartingText, "",
         kRunResultRelaunch},
        {"FMV timing, own text", kTiming, false, false, 1, true, "", kFmvTimingCompleteText, "", kRunResultRunning},
        {"FMV timing failure", kTiming, false, false, 0, false, "", "", kFmvTimingFailedText, kRunResultRunning},
    };
    for (const Case& c : cases) {
        reset_test_host();
        // The host is filled again for each row because an earlier row may have set its done texts
        // to null, and that would carry over into rows that expect them.
        fill_test_host(&host_);
        host_.fmv_timing_job = fake_pgo_job; // this host has none; reuse the FMV fake
        host_.relaunch_after_rebuild = c.relaunch;
        if (!c.host_texts) host_.build_done_text = host_.pgo_done_text = nullptr;
        // The optimise and timing jobs share one fake, so results for both are set on the pgo
        // entry. The input check at the end reads the same reference.
        FakeJob& job = c.starter == kRebuild ? test_host().rebuild : test_host().pgo;
        job.answer = c.answer;
        job.result = c.reports_exe ? exe_ : "";
        job.error = c.error;
        init(disc_.c_str());
        m().fmv_optimize_prompt = 1;
        switch (c.starter) {
        case kRebuild: launcher_model_begin_rebuild_locked(model_.get()); break;
        case kPgo: launcher_model_pgo_confirm_accept(model_.get()); break;
        case kTiming: launcher_model_fmv_timing_confirm_accept(model_.get()); break;
        }
        ASSERT_EQ(m().job_running, 1) << c.what;
        EXPECT_STREQ(m().job_title, c.starter == kPgo ? kPgoTitle : c.starter == kTiming ? kFmvTimingTitle : "")
            << c.what;
        finish_job();
        EXPECT_EQ(input(job), disc_) << c.what;
        EXPECT_STREQ(m().job_status, c.status) << c.what;
        EXPECT_STREQ(m().job_error, c.expected_error) << c.what;
        EXPECT_EQ(m().run_result, c.run_result) << c.what;
        // The row's expected error doubles as the success flag: an empty one means the build is
        // done and the path recorded, any other means neither. A build counts as done even where
        // no relaunch was asked for.
        EXPECT_EQ(m().build_done, c.expected_error[0] ? 0 : 1) << c.what;
        EXPECT_EQ(std::string(m().built_exe_path), c.expected_error[0] ? "" : exe_) << c.what;
    }
}

// A built program whose path does not fit the launcher's record would be
// relaunched, and have its side-car files written, under a cut path that
// names another file: the relaunch then failed after the window had closed,
// where nobody saw why.
TEST_F(BackgroundJobs, a_built_program_whose_path_does_not_fit_fails_the_job_with_the_reason)
{
    // The two middle rows sit on the limit: a path of sizeof - 1 characters still leaves room for
    // the terminating zero, and one character more does not. The outer rows lie clearly inside and
    // outside it.
    struct Case {
        size_t length;
        bool taken;
    } cases[] = {{200, true}, {sizeof m().built_exe_path - 1, true}, {sizeof m().built_exe_path, false}, {1100, false}};
    for (const Case& c : cases) {
        reset_test_host();
        fill_test_host(&host_);
        host_.relaunch_after_rebuild = 1;
        std::string exe = (root_ / "build").string() + "/";
        // Pads the file name so that the whole path has exactly the wanted length: a folder prefix
        // of 50 characters and a length of 200 give 150 letters. The prefix must be shorter than
        // the smallest length, 200, as the unsigned subtraction would wrap otherwise.
        exe += std::string(c.length - exe.size(), 'b');
        test_host().rebuild.result = exe;
        init(disc_.c_str());
        launcher_model_begin_rebuild_locked(model_.get());
        ASSERT_EQ(m().job_running, 1) << c.length;
        finish_job();
        EXPECT_EQ(std::string(m().built_exe_path), c.taken ? exe : "") << c.length;
        EXPECT_EQ(m().run_result, c.taken ? kRunResultRelaunch : kRunResultRunning) << c.length;
        EXPECT_EQ(m().build_done, c.taken ? 1 : 0) << c.length;
        if (c.taken) {
            EXPECT_STREQ(m().job_error, "") << c.length;
        } else {
            EXPECT_NE(std::string(m().job_error).find("too long"), std::string::npos) << m().job_error;
            EXPECT_EQ(m().job_failed_notice, 1) << c.length;
        }
    }
}

TEST_F(BackgroundJobs, fmv_jobs_need_a_game_and_a_missing_callback_ends_with_its_text)
{
    init(nullptr);
    // The prompt is open when the user accepts, and it has to close even though no job can start
    // for want of a game.
    m().fmv_optimize_prompt = 1;
    launcher_model_pgo_confirm_accept(model_.get());
    EXPECT_EQ(m().job_running, 0);
    EXPECT_EQ(m().fmv_optimize_prompt, 0);
    EXPECT_STREQ(m().job_error, kPgoNeedsGameText);

    host_.fmv_timing_job = fake_pgo_job;
    init(nullptr);
    launcher_model_fmv_timing_confirm_accept(model_.get());
    EXPECT_STREQ(m().job_error, kFmvTimingNeedsGameText);

    // A build without a build service runs and fails with the missing-callback text.
    host_.rebuild_job = nullptr;
    // The missing callback is not refused at the start. The job runs on its thread as usual and
    // the error appears only when the result is collected, so both the running state and the later
    // failure are checked.
    init(disc_.c_str());
    launcher_model_begin_rebuild_locked(model_.get());
    EXPECT_EQ(m().job_running, 1);
    EXPECT_STREQ(m().job_status, "Building…");
    finish_job();
    EXPECT_STREQ(m().job_error, kNoRebuildCallbackText);
}

TEST_F(BackgroundJobs, disc_preparation_without_generate_uses_the_plain_conversion)
{
    // With generate gone the start falls back to prepare_disc. The host's progress and done texts
    // are removed as well, so the launcher's own texts are the ones expected.
    host_.generate_job = nullptr;
    host_.prepare_disc = fake_prepare_disc;
    host_.generate_progress_text = nullptr;
    host_.generate_done_text = nullptr;
    test_host().prepare.result = staged_;
    init(nullptr);
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    EXPECT_EQ(std::string(m().game_path), disc_) << "a new path is selected first";
    EXPECT_EQ(read_file(root_ / "work" / "disc.cfg"), disc_ + "\n");
    EXPECT_STREQ(m().job_status, kPreparingDiscText);
    finish_job();
    EXPECT_EQ(input(test_host().prepare), disc_);
    EXPECT_EQ(m().job_running, 1) << "the rebuild is chained";
    // Collects the chained rebuild too, so no job is left running when the next part builds its
    // model; a start would be refused otherwise.
    finish_job();

    // Without the rebuild offer the prepared disc is where the job ends.
    host_.rebuild_available = 0;
    init(nullptr);
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    finish_job();
    EXPECT_EQ(m().job_running, 0);
    EXPECT_EQ(std::string(m().game_path), staged_);
    EXPECT_STREQ(m().job_status, kDiscReadyText);

    // Now neither callback is present, so the start must not even select the path: game_selected
    // stays 0, unlike in the first part, where the path was taken over before the job ran.
    host_.prepare_disc = nullptr;
    init(nullptr);
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    EXPECT_EQ(m().job_running, 0) << "nothing can prepare a disc";
    EXPECT_EQ(m().game_selected, 0);
}

// ---- the toolchain step ----

TEST_F(BackgroundJobs, the_toolchain_step_uses_what_exists_or_installs_what_is_asked)
{
    struct Case {
        const char* what;
        bool ready;          // model's toolchain_ready before the start
        int host_ready;      // what toolchain_is_ready answers
        bool update;         // an update is available
        bool skipped;
        bool auto_download;
        bool zip;
        bool ensure;         // the host can install
        int mode;            // -1: no job
        const char* title;
        const char* status;
        const char* error;
    };
    // A toolchain that is ready, with no update or a skipped one, settles without a job, and so
    // does one that only the host knows to be ready. Otherwise the mode tells the source: 1
    // downloads, 2 downloads an update, 0 installs from the zip. An update from a zip is also mode
    // 0, and only its title says that it is an update.
    const Case cases[] = {
        {"ready", true, 1, false, false, true, false, true, -1, "", kToolchainExistingText, ""},
        {"ready, update skipped", true, 1, true, true, true, false, true, -1, "", kToolchainExistingText, ""},
        {"host finds it ready", false, 1, false, false, true, false, true, -1, "", kToolchainExistingText, ""},
        {"download", false, 0, false, false, true, false, true, 1, kToolchainInstallingTitle,
         kToolchainDownloadText, ""},
        {"update", true, 1, true, false, true, false, true, 2, kToolchainUpdatingTitle,
         kToolchainDownloadUpdateText, ""},
        {"from a zip", false, 0, false, false, false, true, true, 0, kToolchainInstallingTitle, kToolchainZipText,
         ""},
        {"update from a zip", true, 1, true, false, false, true, true, 0, kToolchainUpdatingTitle,
         kToolchainZipText, ""},
        {"no source", false, 0, false, false, false, false, true, -1, "", "", kToolchainNeedsSourceText},
        {"cannot install", false, 0, false, false, true, false, false, -1, "", "", kToolchainUnavailableText},
    };
    const std::string zip = (root_ / "cmake-clang-v1.zip").string();
    for (const Case& c : cases) {
        reset_test_host();
        test_host().toolchain_ready = c.host_ready;
        host_.ensure_toolchain = c.ensure ? fake_ensure_toolchain : nullptr;
        init(nullptr);
        // These fields are set after init so that the row decides them. The model's ready flag and
        // the host's answer are separate columns because they may disagree, as in the row where
        // only the host finds the toolchain.
        m().toolchain_ready = c.ready;
        m().toolchain_update_available = c.update;
        m().toolchain_update_skipped = c.skipped;
        m().toolchain_auto_download = c.auto_download;
        m().toolchain_step_done = 0;
        safe_copy(m().toolchain_zip_path, sizeof m().toolchain_zip_path, c.zip ? zip.c_str() : "");
        launcher_model_start_ensure_toolchain(model_.get());
        EXPECT_EQ(m().job_running, c.mode >= 0) << c.what;
        EXPECT_STREQ(m().job_title, c.title) << c.what;
        EXPECT_STREQ(m().job_status, c.status) << c.what;
        EXPECT_STREQ(m().job_error, c.error) << c.what;
        if (c.mode < 0) {
            // No job can mean two things: the step is settled because a usable toolchain exists,
            // or it stays open because an error has to be dealt with first.
            EXPECT_EQ(m().toolchain_step_done, c.error[0] ? 0 : 1) << c.what;
            continue;
        }
        finish_job();
        {
            auto lock = lock_test_host();
            EXPECT_EQ(test_host().toolchain.mode, c.mode) << c.what;
            // The zip path is handed over only in mode 0. For both download modes the fake's
            // record must read "(null)", even though the model holds a path field.
            EXPECT_EQ(test_host().toolchain.zip_path, c.mode == 0 ? zip : "(null)") << c.what;
        }
        EXPECT_EQ(m().toolchain_ready, 1) << c.what;
        EXPECT_EQ(m().toolchain_update_available, 0) << c.what;
        EXPECT_EQ(m().toolchain_step_done, 1) << c.what;
        EXPECT_STREQ(m().job_title, "") << c.what;
        EXPECT_STREQ(m().job_status, kToolchainReadyText) << c.what;
    }

    // A failed install keeps the wizard on its page with the host's reason.
    reset_test_host();
    test_host().toolchain_ready = 0;
    test_host().toolchain.answer = 0;
    test_host().toolchain.error = "download refused (offline)";
    host_.ensure_toolchain = fake_ensure_toolchain;
    init(nullptr);
    // Cleared by hand so that the check after the job proves the failure did not settle the step.
    m().toolchain_step_done = 0;
    launcher_model_start_ensure_toolchain(model_.get());
    finish_job();
    EXPECT_EQ(m().toolchain_ready, 0);
    EXPECT_EQ(m().toolchain_step_done, 0);
    EXPECT_STREQ(m().job_error, "download refused (offline)");
    EXPECT_STREQ(m().job_status, "");

    // A host that does not manage the toolchain settles the step at once.
    host_.toolchain_managed = 0;
    // The install callback is still set here, so it is the managed flag alone that settles the
    // step without a job.
    init(nullptr);
    m().toolchain_step_done = 0;
    launcher_model_start_ensure_toolchain(model_.get());
    EXPECT_EQ(m().job_running, 0);
    EXPECT_EQ(m().toolchain_step_done, 1);
}

TEST_F(BackgroundJobs, an_update_can_be_skipped_only_when_one_waits_for_a_ready_toolchain)
{
    init(nullptr);
    m().toolchain_update_available = 1;
    m().toolchain_step_done = 0;
    launcher_model_skip_toolchain_update(model_.get());
    EXPECT_EQ(m().toolchain_update_skipped, 1);
    EXPECT_EQ(m().toolchain_step_done, 1);
    EXPECT_STREQ(m().job_status, kToolchainSkipUpdateText);

    init(nullptr);
    // The same update is on offer, but with no ready toolchain there is nothing to fall back on,
    // so the skip is refused.
    m().toolchain_ready = 0;
    m().toolchain_update_available = 1;
    launcher_model_skip_toolchain_update(model_.get());
    EXPECT_EQ(m().toolchain_update_skipped, 0);
}

// ---- failures of the thread itself and the end of a run ----

int no_thread(void (*)(void*), void*) { return 0; }

TEST_F(BackgroundJobs, a_job_whose_thread_cannot_start_leaves_the_model_usable)
{
    // The replacement reports failure and never calls the function it is given, so no job runs and
    // there is nothing to wait for or collect: the start itself has to undo the BIOS switch and
    // set the error.
    g_launcher_services.start_thread = no_thread;
    init(disc_.c_str());
    switch_bios_uncommitted();
    lm_bios_kick_generate(model_.get());
    EXPECT_EQ(m().job_running, 0);
    EXPECT_STREQ(m().job_error, kJobThreadFailedText);
    EXPECT_STREQ(m().job_status, "");
    EXPECT_EQ(std::string(m().settings.bios_path), old_bios_) << "a switch whose build never started is undone";
    EXPECT_EQ(m().bios_uncommitted, 0);

    launcher_services_reset();
    // The reset above restores all services, the executable's path among them. It has to be
    // pointed into the sandbox again, or side-car files could be written beside the real test
    // program.
    g_launcher_services.self_exe_path = sandbox_self_exe_path;
    launcher_model_begin_rebuild_locked(model_.get());
    EXPECT_EQ(m().job_running, 1) << "the next start works";
    finish_job();
}

// A failure is kept for the progress window only where no wizard shows it.
TEST_F(BackgroundJobs, a_failure_no_wizard_shows_waits_for_the_progress_window)
{
    struct Case {
        const char* what;
        bool wizard_open; // the wizard was open before the start
        bool reopen;      // it made way for a BIOS switch
        bool thread;      // the job thread starts
        int answer;
        int notice;
        int setup_open;
    };
    // An error is shown in one place: the reopened or still open wizard, or else the progress
    // window through the notice. The two columns are therefore never both 1, and both are 0 only
    // for the success.
    const Case cases[] = {
        {"failed build from a BIOS prompt", false, false, true, 0, 1, 0},
        {"failed build after the wizard made way", false, true, true, 0, 0, 1},
        {"thread refused from a BIOS prompt", false, false, false, 1, 1, 0},
        {"thread refused in the wizard", true, false, false, 1, 0, 1},
        {"success", false, false, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        reset_test_host();
        launcher_services_reset();
        g_launcher_services.self_exe_path = sandbox_self_exe_path;
        if (!c.thread) g_launcher_services.start_thread = no_thread;
        test_host().generate.answer = c.answer;
        test_host().generate.result = staged_;
        test_host().rebuild.result = exe_;
        init(disc_.c_str());
        m().job_failed_notice = 1; // left by an earlier failure: every start clears it
        if (c.wizard_open) {
            m().setup_open = 1;
            launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
        } else {
            m().setup_open = 0;
            m().setup_reopen = c.reopen;
            lm_bios_kick_generate(model_.get());
        }
        if (c.thread) {
            ASSERT_EQ(m().job_running, 1) << c.what;
            EXPECT_EQ(m().job_failed_notice, 0) << c.what;
            finish_job();
            // Only the success row still has a job here, since its generate chained a rebuild.
            // After a failed generate nothing is running, and another finish_job would have
            // nothing to collect.
            if (m().job_running) finish_job(); // the chained rebuild
        }
        EXPECT_EQ(m().job_running, 0) << c.what;
        // A row that expects the notice or the open wizard must also hold an error text, and the
        // success row must hold none.
        EXPECT_EQ(m().job_error[0] != '\0', c.notice || c.setup_open) << c.what;
        EXPECT_EQ(m().job_failed_notice, c.notice) << c.what;
        EXPECT_EQ(m().setup_open, c.setup_open) << c.what;
    }
}

TEST_F(BackgroundJobs, a_job_left_running_by_an_ended_run_never_reaches_a_later_run)
{
    // Run 1 starts a build and ends (window closed) while the build still runs.
    test_host().rebuild.gated = true;
    test_host().rebuild.result = exe_;
    test_host().rebuild.progress = {{"Compiling…", 0.4f}};
    init(disc_.c_str());
    launcher_model_begin_rebuild_locked(model_.get());
    ASSERT_TRUE(wait_jobs_at_gate(1));
    // The run ends while its build is held at the gate, after the 0.4 report was made. Both that
    // progress and the coming result now belong to no run.
    launcher_model_end_run(model_.get());

    // Run 2 reuses the same storage for its model, as a second call of the
    // entry on the same stack would.
    init(disc_.c_str());
    EXPECT_EQ(m().job_running, 0);
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    EXPECT_EQ(m().job_running, 0) << "no second job beside the abandoned one";
    EXPECT_STREQ(m().job_error, kJobStillRunningText);

    // The abandoned build finishes; nothing of it reaches run 2.
    open_job_gate();
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    // Without this the poll could pass simply because the model has no job. With the flag forced,
    // only the tie between a result and its run keeps the old path, progress and status out. It is
    // cleared again below so that the next start is not refused.
    m().job_running = 1; // even a model that believes a job runs collects nothing
    launcher_model_poll_prepare_disc(model_.get());
    EXPECT_STREQ(m().built_exe_path, "");
    EXPECT_EQ(m().run_result, kRunResultRunning);
    EXPECT_FLOAT_EQ(m().job_progress, -1.0f);
    EXPECT_STREQ(m().job_status, "");
    m().job_running = 0;

    // Run 2's own job runs and is collected as usual.
    test_host().generate.result = staged_;
    // The second build gets a path of its own, so a late result of the first build, exe_, could
    // not be mistaken for it.
    test_host().rebuild.result = (root_ / "build" / "second").string();
    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    ASSERT_EQ(m().job_running, 1);
    finish_job();
    finish_job();
    EXPECT_EQ(std::string(m().built_exe_path), (root_ / "build" / "second").string());
    EXPECT_EQ(m().run_result, kRunResultRelaunch);
}

TEST_F(BackgroundJobs, a_run_that_ends_without_saying_so_still_cannot_collect_an_earlier_result)
{
    test_host().rebuild.gated = true;
    test_host().rebuild.result = exe_;
    init(disc_.c_str());
    launcher_model_begin_rebuild_locked(model_.get());
    ASSERT_TRUE(wait_jobs_at_gate(1));
    // No end of run: the next run simply builds a new model in the same place.
    init(disc_.c_str());
    // The job finishes after the new model exists, and finish_job is avoided because the poll has
    // to come after job_running is forced to 1.
    open_job_gate();
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    m().job_running = 1;
    launcher_model_poll_prepare_disc(model_.get());
    EXPECT_STREQ(m().built_exe_path, "");
    EXPECT_EQ(m().run_result, kRunResultRunning);
}

// Jobs started and collected many times in one run, as a user who retries a
// failing build does: each job's thread ends once its result is in, so the
// process holds no more threads or descriptors than before the first.
TEST_F(BackgroundJobs, many_jobs_one_after_another_leave_no_thread_or_descriptor_behind)
{
    // Without a callback each job ends at once but still goes through a thread, a result and a
    // poll, which keeps 300 rounds short. The counts are taken after init, so what init opens is
    // not blamed on the jobs.
    host_.rebuild_job = nullptr;
    init(disc_.c_str());
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        launcher_model_begin_rebuild_locked(model_.get());
        ASSERT_EQ(m().job_running, 1);
        finish_job();
        ASSERT_EQ(m().job_running, 0);
        ASSERT_STREQ(m().job_error, kNoRebuildCallbackText);
    }
    // A detached thread leaves the count a moment after it said it is done.
    for (int wait = 0; wait < 200 && resource_test::threads() > threads; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Up to 200 waits of 5 ms, about one second, have passed by now. The thread count may be lower
    // than at the start, as an unrelated thread may have ended, but the descriptors must match
    // exactly.
    EXPECT_LE(resource_test::threads(), threads);
    EXPECT_EQ(resource_test::open_fds(), fds);
}

} // namespace
} // namespace launcher_test
