// The mod runtime's own provider table for the launcher's mods tests: a mods
// folder in the test's sandbox with an executable image beside it, the
// runtime initialised on them and put back to its start afterwards (the one
// runtime instance of the program never carries a test's packages into the
// next), packages placed as installed, package archives written by Python's
// zipfile, and the committed state file read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/orbel_launcher.h"

namespace launcher_test {

inline constexpr char kModsGame[] = "SLUS_905.01";

// The two providers the mods scripts run against.
enum class ModsBackend { scripted, real };
inline std::string mods_backend_name(const ::testing::TestParamInfo<ModsBackend>& info)
{
    return info.param == ModsBackend::real ? "real" : "scripted";
}

class RealMods {
public:
    // The mods folder is root / "mods"; the runtime is initialised on it for kModsGame.
    explicit RealMods(const std::filesystem::path& root);
    ~RealMods();
    RealMods(const RealMods&) = delete;
    RealMods& operator=(const RealMods&) = delete;

    const OrbelLauncherCModProvider* table() const;
    const std::filesystem::path& folder() const { return folder_; }

    // Scans the folder and reads its state file again, as a new run would.
    void initialize(const std::string& game_id = kModsGame);
    // The same for a folder the store may refuse: the reason, or "" when it started.
    std::string start_run(const std::string& game_id = kModsGame);
    // Writes the manifest as the installed version id/version of the store.
    void place(const std::string& id, const std::string& version, const std::string& manifest) const;
    // A package archive holding the manifest as its "manifest.toml"; several
    // at once share the one start of the interpreter.
    void write_archive(const std::filesystem::path& path, const std::string& manifest) const;
    void write_archives(const std::vector<std::pair<std::filesystem::path, std::string>>& archives) const;
    // The text of mods/state.toml; empty when there is none.
    std::string state() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path exe_;
    std::filesystem::path scratch_;
};

} // namespace launcher_test
