// Test support for the launcher model: a fixture with a private temporary
// folder as the working folder, the running executable's path pointed into
// it, the test host reset and filled like this build's setup host, and the
// job thread drained and the real services restored afterwards. Also small
// file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "runtime/core/psx_hash.h"
#include "tests/launcher/launcher_test_host.h"

namespace launcher_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs body on a thread of its own: true when it returned by itself. A body
// still waiting on the FIFO after a generous while is released by a writer
// that opens and closes it (so the test ends), and counts as hung.
inline bool returns_without_a_writer(const fs::path& fifo, const std::function<void()>& body)
{
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.get();
    return false;
}

// The executable's path the model sees while a sandbox runs.
inline std::string& sandbox_exe_path()
{
    static std::string path;
    return path;
}

inline int sandbox_self_exe_path(char* out, size_t size)
{
    if (sandbox_exe_path().empty() || sandbox_exe_path().size() >= size) return 0;
    std::snprintf(out, size, "%s", sandbox_exe_path().c_str());
    return 1;
}

class LauncherSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "corvalith-launcher-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        saved_cwd_ = fs::current_path();
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "bin");
        fs::current_path(root_ / "work");
        reset_test_host();
        launcher_services_reset();
        sandbox_exe_path() = (root_ / "bin" / "corvalith").string();
        g_launcher_services.self_exe_path = sandbox_self_exe_path;
        fill_test_host(&host_);
        model_ = std::make_unique<LauncherModel>();
    }

    void TearDown() override
    {
        open_job_gate();
        EXPECT_EQ(launcher_jobs_wait_idle(5000), 1) << "a job thread outlived its test";
        launcher_model_end_run(model_.get());
        fs::current_path(saved_cwd_);
        launcher_services_reset();
        sandbox_exe_path().clear();
        reset_test_host();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void init(const char* game = nullptr) { launcher_model_init(model_.get(), &settings_, &host_, game); }

    // A 512 KiB BIOS image whose bytes depend on seed; returns its path and sets crc.
    fs::path make_bios(const std::string& name, uint8_t seed, uint32_t* crc = nullptr)
    {
        std::string bytes(524288, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
        const fs::path path = root_ / "bios" / name;
        write_file(path, bytes);
        if (crc) *crc = psx_crc32(bytes.data(), bytes.size());
        return path;
    }

    fs::path make_disc(const std::string& name)
    {
        const fs::path path = root_ / "discs" / name;
        write_file(path, std::string(2352 * 16, '\x01'));
        return path;
    }

    // Waits for the job thread and collects its result once.
    void finish_job()
    {
        open_job_gate();
        ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
        launcher_model_poll_prepare_disc(model_.get());
    }

    LauncherModel& m() { return *model_; }

    fs::path root_;
    fs::path saved_cwd_;
    OrbelLauncherCHostConfig host_{};
    OrbelLauncherCSettings settings_{};
    std::unique_ptr<LauncherModel> model_;
};

} // namespace launcher_test
