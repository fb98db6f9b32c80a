// The real mod provider for the launcher's mods tests (see real_mods.h).
#include "tests/launcher/real_mods.h"

#include <gtest/gtest.h>

#include "mods/mod_runtime.h"
#include "mods/runtime_state.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/mods/archive_test_support.h"

namespace launcher_test {

namespace {

// Starts the real mod runtime on a mods folder and executable below a test's root, and resets it
// when the RealMods object is destroyed. The runtime is shared by the whole program, so two
// RealMods must not overlap: the first to go would reset the other's runtime.
void reset_runtime() { CorvalithV4::runtime_mods() = CorvalithV4::RuntimeMods{}; }

} // namespace

RealMods::RealMods(const fs::path& root)
    : folder_(root / "mods"), exe_(root / kModsGame), scratch_(root / "zip-scratch")
{
    fs::create_directories(folder_);
    write_file(exe_, "PS-X EXE and the rest of the game");
    initialize();
}

RealMods::~RealMods() { reset_runtime(); }

const OrbelLauncherCModProvider* RealMods::table() const { return &CorvalithV4::provider; }

void RealMods::initialize(const std::string& game_id)
{
    const std::string error = start_run(game_id);
    // EXPECT records the reason as a failure and lets the test go on; use start_run() where a
    // refusal is expected.
    EXPECT_EQ(error, "");
}

std::string RealMods::start_run(const std::string& game_id)
{
    std::string error;
    return CorvalithV4::mod_runtime_initialize(folder_, game_id, 0x80010000u, exe_, &error) ? "" : error;
}

void RealMods::place(const std::string& id, const std::string& version, const std::string& manifest) const
{
    write_file(folder_ / "packages" / id / version / "manifest.toml", manifest);
}

void RealMods::write_archive(const fs::path& path, const std::string& manifest) const
{
    write_archives({{path, manifest}});
}

void RealMods::write_archives(const std::vector<std::pair<fs::path, std::string>>& archives) const
{
    std::vector<archive_test::ArchiveSpec> specs;
    // One spec for each archive, in the same order, because the results are matched to their paths
    // by index.
    for (const auto& archive : archives) specs.push_back({{{"manifest.toml", archive.second}}});
    const std::vector<archive_test::Bytes> written = archive_test::python_zips(specs, scratch_);
    // Stops at the shorter list, so a result with too few archives is not read past its end.
    for (size_t i = 0; i < archives.size() && i < written.size(); ++i)
        write_file(archives[i].first, std::string(written[i].begin(), written[i].end()));
}

std::string RealMods::state() const { return read_file(folder_ / "state.toml").value_or(""); }

} // namespace launcher_test
