// The environment every setup-host test runs in: HOME, the XDG data folder
// and TMPDIR point into a private temporary folder, every toolchain and
// codegen variable is unset, update checks are off (a test of them turns them
// on), and everything is put back afterwards. Used by the host sandbox and by
// the launcher-side tests that run the host's jobs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace host_test {

class HostEnvironment {
public:
    static constexpr const char* kClearedVariables[] = {
        "VANTREL_TOOLCHAIN_DIR", "CORVALITH_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KDW_TOOLCHAIN_DIR",
        "VANTREL_TOOLCHAIN_CACHE", "VANTREL_DATA_HOME", "VANTREL_PYTHON", "VANTREL_TOOLCHAIN_MIN_VERSION",
        "PYTHON", "CMAKE", "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "ZLIB_ROOT", "APPIMAGE",
        "ZUBL_PROJECT_ROOT", "ZUBL_BUILD_DIR", "ZUBL_FORCE_SETUP", "CORVALITH_PROJECT_ROOT",
        "CORVALITH_BUILD_DIR", "CORVALITH_FORCE_SETUP", "CORVALITH_NO_FORWARD",
        "CORVALITH_TOOLCHAIN_API_BASE", "CORVALITH_TOOLCHAIN_WEB_BASE"};

    // Points the environment into root (home, xdg and tmp are made there).
    void enter(const std::filesystem::path& root)
    {
        for (const char* name : kClearedVariables) save_and_unset(name);
        for (const char* name : {"HOME", "XDG_DATA_HOME", "TMPDIR", "PATH", "VANTREL_TOOLCHAIN_SKIP_UPDATE"})
            save(name);
        for (const char* folder : {"home", "xdg", "tmp"}) std::filesystem::create_directories(root / folder);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // The launcher asks for updates when it opens; no test reaches the
        // release service unless it says so.
        setenv("VANTREL_TOOLCHAIN_SKIP_UPDATE", "1", 1);
    }

    void leave()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        saved_.clear();
    }

    // Remembers a variable's value (the first time only) to put it back.
    void save(const char* name)
    {
        const char* value = getenv(name);
        saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    void save_and_unset(const char* name)
    {
        save(name);
        unsetenv(name);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace host_test
