// Every writer of files that must not be half-written (the atomic writer
// itself, a savestate slot, a memory-card file and the controller switch's
// rewrite of game.toml) goes through the one atomic writer: a writer killed
// mid-write leaves a temporary file of its naming, and the next write of the
// same kind into that folder removes it.
#include "tests/state/state_fixture.h"

#include <csignal>

#include "config/atomic_file.h"
#include "config/controller_switch.h"
#include "runtime/devices/sio_internal.h"
#include "tests/config/config_test_support.h"

using namespace state_test;

namespace {

namespace fs = std::filesystem;

struct Writer {
    const char* what;
    const char* file; // the file written, in the test's folder
    void (*prepare)(const fs::path& dir); // null: nothing to prepare
    void (*write)(const fs::path& dir, uint8_t fill);
};

// The folder's names that start with "." (every temporary file does).
std::vector<std::string> hidden_entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

const Writer kWriters[] = {
    {"the atomic writer", "settings.toml", nullptr,
     [](const fs::path& dir, uint8_t fill) {
         CorvalithV4::write_file_atomic(dir / "settings.toml", std::string(4096, char(fill)));
     }},
    {"a savestate slot", "state_80010000_slot01.pst", nullptr,
     [](const fs::path& dir, uint8_t fill) {
         savestate_configure(dir.c_str(), kEntry, kBios);
         scratchpad[0] = fill;
         savestate_request_save(1);
         savestate_poll(&g_mini_cpu, kResumePc);
     }},
    {"a memory-card file", "card1.mcd",
     [](const fs::path& dir) {
         write_bytes(dir / "card1.mcd", Bytes(kMemcardBytes, 0));
         EXPECT_EQ(memcard_load_file(0, (dir / "card1.mcd").c_str()), 0);
     },
     [](const fs::path&, uint8_t fill) {
         std::memset(cards[0].data + kMemcardSectorBytes * 5, fill, kMemcardSectorBytes);
         memcard_rewrite_file(0);
     }},
    {"the controller switch in game.toml", "game.toml", nullptr,
     [](const fs::path& dir, uint8_t fill) {
         CorvalithV4::upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", fill & 1);
     }},
};

class StaleTemporaries : public StateTest {};

TEST_F(StaleTemporaries, the_next_write_removes_what_a_killed_writer_left)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        const fs::path folder = dir / w.file;
        fs::create_directories(folder);
        if (w.prepare) w.prepare(folder);
        const pid_t dead = config_test::caught_mid_write(SIGKILL, [&] { w.write(folder, 0x11); });
        ASSERT_GT(dead, 0);
        const std::string prefix = "." + std::string(w.file) + ".tmp-" + std::to_string(dead) + "-";
        const std::vector<std::string> left = hidden_entries(folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind(prefix, 0), 0u) << left[0] << ": the atomic writer's temporary file";

        w.write(folder, 0x12);
        EXPECT_EQ(hidden_entries(folder), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_regular_file(folder / w.file));
    }
}

} // namespace
