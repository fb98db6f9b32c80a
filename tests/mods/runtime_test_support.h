// Test support for the mod runtime's tests: a temporary mods folder with an
// executable image and a small raw disc (Mode 2 Form 1 sectors in a bin with
// its cue sheet) beside it, the runtime initialised on them, and the runtime
// state put back to its start (and CORVALITH_XDELTA3 unset) after each test,
// so that the one runtime instance of the program never carries one test's
// plan into the next.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "mods/runtime_state.h"
#include "runtime/core/psx_hash.h"
#include "tests/mods/resolver_test_support.h"
#include "tests/runtime/disc/disc_fixtures.h"

namespace runtime_test {

using namespace resolver_test;

inline constexpr uint32_t kEntry = 0x80010000u;

// Bytes of a file, as text.
inline std::string file_bytes(const fs::path& path)
{
    const std::vector<uint8_t> bytes = disc_fixture::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The SHA-256 that Debian's sha256sum gives for the file.
inline std::string sha256sum(const fs::path& path)
{
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char digest[65] = {};
    const size_t got = std::fread(digest, 1, 64, pipe);
    pclose(pipe);
    return got == 64 ? std::string(digest) : "sha256sum failed";
}

// A target line for the test game on the disc with this fingerprint.
inline std::string disc_target(const std::string& disc_sha)
{
    return "[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" + disc_sha + "\"\n";
}

// Raw Mode 2 Form 1 sectors whose user data is a pattern unique to each sector.
inline std::vector<uint8_t> raw_disc_bytes(uint32_t sectors)
{
    std::vector<uint8_t> bytes(size_t(sectors) * kRawSectorBytes);
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        const std::vector<uint8_t> user = disc_fixture::pattern_bytes(kUserSectorBytes, lba + 11);
        disc_fixture::make_mode2_sector(&bytes[size_t(lba) * kRawSectorBytes], lba, user.data(), false);
    }
    return bytes;
}

class RuntimeTest : public ResolverTest {
protected:
    void SetUp() override
    {
        reset_runtime();
        exe_ = dir_.path() / "SLUS_905.01";
        write_file(exe_, "PS-X EXE and the rest of the game");
        bin_ = dir_.path() / "disc.bin";
        cue_ = dir_.path() / "disc.cue";
        disc_ = raw_disc_bytes(8);
        disc_fixture::write_file(bin_, disc_.data(), disc_.size());
        write_file(cue_, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        disc_sha_ = fingerprint_text(std::string(disc_.begin(), disc_.end()));
    }
    void TearDown() override { reset_runtime(); }

    static void reset_runtime()
    {
        runtime_mods() = RuntimeMods{};
        unsetenv("CORVALITH_XDELTA3");
    }

    // A manifest of format_version 5 for the test game on this test's disc.
    std::string disc_manifest(const std::string& id, const std::string& body, const std::string& version = "1.0.0")
    {
        return manifest(id, body, version, "", disc_target(disc_sha_));
    }

    void initialize()
    {
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(mods(), kGame, kEntry, exe_, &error)) << error;
    }

    // Commits the disc (the cue sheet unless told otherwise); the error text
    // when it fails, "ok" when it succeeds.
    std::string commit(const fs::path& disc)
    {
        std::string error = "untouched";
        const bool ok = mod_runtime_commit(disc, &error);
        return ok ? "ok" : error;
    }
    std::string commit() { return commit(cue_); }

    RuntimeMods& state() { return runtime_mods(); }
    ModSelection& selection(const std::string& id) { return runtime_mods().manager.selections[id]; }

    fs::path exe_;
    fs::path bin_;
    fs::path cue_;
    std::vector<uint8_t> disc_;
    std::string disc_sha_;
};

} // namespace runtime_test
