// The launcher's job thread running the setup host's own Generate & rebuild
// jobs against the fake generator: generate chains the rebuild and the
// launcher ends asking to relaunch into the product, while this thread (the
// UI's) keeps polling the job and reading the environment as SDL does. The
// toolchain folder the generator names reaches the later children only: the
// process environment never changes under the UI thread. This program also
// runs under ThreadSanitizer (tests/launcher/tsan).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/codegen_host.h"
#include "host/host_process.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_env_sandbox.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

class HostJobs : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        environment_.enter(root_ / "env");
        forget_codegen_state();
        project_ = host_test::make_codegen_project(root_ / "project");
        // Tools that succeed: the toolchain step finds the pack ready without
        // compiling anything.
        pack_ = host_test::make_stub_pack(root_ / "packs/cmake-clang", "1.0.14");
        setenv("ZUBL_PROJECT_ROOT", project_.c_str(), 1);
        setenv("VANTREL_PYTHON", host_test::kPython, 1);
        setenv("VANTREL_TOOLCHAIN_DIR", pack_.c_str(), 1);
        corvalith_codegen_host_apply(&host_, &kZublCodegenConfig);
        ASSERT_TRUE(g_ready);
        product_ = (project_ / "build-release/Skarnholt_Vorudozaze").string();
        disc_ = make_disc("Skarnholt (USA).bin").string();
    }

    void TearDown() override
    {
        LauncherSandbox::TearDown(); // waits for the job thread first
        forget_codegen_state();
        environment_.leave();
    }

    static void forget_codegen_state()
    {
        for (char* buffer : {g_project_root, g_cli_path, g_game_toml, g_python, g_cmake, g_build_dir, g_exe_path,
                             g_toolchain_bin, g_cli_toolchain_bin, g_wizard_bios, g_tc_repair_note})
            buffer[0] = '\0';
        g_ready = false;
        g_wizard_bios_explicit = false;
        host_env_reset_overlay();
    }

    // Polls the job as the UI thread does until it ends, reading the
    // variables the generator's result line names meanwhile; false when the
    // job never ended.
    bool poll_until_idle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            launcher_model_poll_prepare_disc(model_.get());
            if (std::getenv("CORVALITH_TOOLCHAIN_DIR")) changed_environment_ = true;
            if (!m().job_running) return launcher_jobs_wait_idle(5000) == 1;
            launcher_jobs_wait_idle(10); // paces the polling like the UI's frames
        }
        return false;
    }

    host_test::HostEnvironment environment_;
    fs::path project_, pack_;
    std::string product_, disc_;
    bool changed_environment_ = false;
};

TEST_F(HostJobs, generate_and_rebuild_end_with_the_product_to_relaunch_and_leave_the_environment_alone)
{
    const std::string bin = (pack_ / "bin").string();
    host_test::write_generator_plan(project_, R"({"generate": {"output": [
        {"json": {"event": "phase", "phase": "emit", "message": "Emitting C sources", "pct": 0.5}},
        {"json": {"event": "result", "toolchain_bin": ")" + bin + R"("}}]},
      "rebuild": {"output": [{"json": {"event": "phase", "phase": "cmake", "pct": 0.8}}]}})");
    init(disc_.c_str());

    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    ASSERT_EQ(m().job_running, 1);
    ASSERT_TRUE(poll_until_idle());

    EXPECT_STREQ(m().job_error, "");
    EXPECT_EQ(m().run_result, kRunResultRelaunch);
    EXPECT_EQ(std::string(m().built_exe_path), product_);
    EXPECT_EQ(std::string(m().game_path), disc_);
    EXPECT_EQ(m().build_done, 1);

    const std::vector<host_test::GeneratorCall> runs = host_test::generator_calls(project_);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].args.at(0), "generate");
    EXPECT_EQ(runs[1].args.at(0), "rebuild");
    // The folder the generate run named reached the rebuild run, through the
    // children's environment only.
    EXPECT_EQ(runs[1].toolchain_dir, pack_.string());
    EXPECT_EQ(std::string(g_cli_toolchain_bin), bin);
    EXPECT_FALSE(changed_environment_);
    EXPECT_EQ(std::getenv("CORVALITH_TOOLCHAIN_DIR"), nullptr);
}

TEST_F(HostJobs, a_wrong_dump_stops_before_the_rebuild_with_the_generator_verdict)
{
    host_test::write_generator_plan(project_, R"({"generate": {"exit": 3, "sources": false,
        "output": [{"raw": "Traceback: verification"}]}})");
    init(disc_.c_str());

    launcher_model_start_prepare_disc(model_.get(), disc_.c_str());
    ASSERT_TRUE(poll_until_idle());
    EXPECT_STREQ(m().job_error, "Disc verification failed (wrong dump).");
    EXPECT_NE(m().run_result, kRunResultRelaunch);
    EXPECT_EQ(m().build_done, 0);
    EXPECT_EQ(host_test::generator_calls(project_).size(), 1u);
}

} // namespace
} // namespace launcher_test
