// The BIOS choice: the status line from the host's check, picking a BIOS
// (held back while the build lacks it, reverted when its build fails), the
// close of the first-run setup, and the side-car files in the working
// folder, beside the executable and beside a rebuilt executable, written
// whole through temporary files.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/launcher_texts.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

class BiosChoice : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        good_ = make_bios("scph1001.bin", 1, &test_host().bios_validated_crc).string();
        other_ = make_bios("scph7502.bin", 2).string();
        retail_ = make_bios("scph5501.bin", 3, &test_host().bios_rebuild_crc).string();
        disc_ = make_disc("game.cue").string();
    }

    void choose(const std::string& bios)
    {
        std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", bios.c_str());
    }

    std::optional<std::string> sidecar(const fs::path& folder, const char* name) { return read_file(folder / name); }

    std::string good_, other_, retail_, disc_;
};

TEST_F(BiosChoice, status_comes_from_the_hosts_check_or_a_file_test)
{
    struct Case {
        const char* what;
        std::string path;
        bool with_check;
        uint8_t ok;
        uint8_t warn;
        const char* text;
    };
    const std::string missing = (root_ / "bios" / "missing.bin").string();
    const Case cases[] = {
        {"validated dump", good_, true, 1, 0, "BIOS verified."},
        {"usable other dump", other_, true, 1, 1, "Usable BIOS, but not the validated dump."},
        {"OpenBIOS", "", true, 1, 0, "OpenBIOS will be generated."},
        {"no check, file present", good_, false, 1, 0, ""},
        {"no check, file missing", missing, false, 0, 0, kBiosNotFoundText},
        {"no check, OpenBIOS", "", false, 1, 0, kUsingOpenBiosText},
    };
    for (const Case& c : cases) {
        host_.verify_bios = c.with_check ? fake_verify_bios : nullptr;
        choose(c.path);
        init(disc_.c_str());
        EXPECT_EQ(m().bios_ok, c.ok) << c.what;
        EXPECT_EQ(m().bios_warn, c.warn) << c.what;
        EXPECT_STREQ(m().bios_status_text, c.text) << c.what;
    }

    // A failed check, for a file and for OpenBIOS.
    host_.verify_bios = fake_verify_bios;
    test_host().bios_answer = 0;
    for (const std::string& path : {good_, std::string()}) {
        choose(path);
        init(disc_.c_str());
        EXPECT_EQ(m().bios_ok, 0);
        EXPECT_STREQ(m().bios_status_text, kBiosVerifyFailedText);
    }

    // An OpenBIOS answer without a message still says what is used.
    test_host().bios_answer = 1;
    host_.verify_bios = [](const char*, OrbelLauncherCBiosVerify* out) {
        std::memset(out, 0, sizeof *out);
        out->ok = 1;
        return 1;
    };
    choose("");
    init(disc_.c_str());
    EXPECT_STREQ(m().bios_status_text, kUsingOpenBiosText);
}

TEST_F(BiosChoice, without_a_check_a_fifo_in_place_of_the_bios_is_not_found_and_never_waited_on)
{
    const fs::path fifo = root_ / "bios" / "fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host_.verify_bios = nullptr;
    choose(fifo.string());
    EXPECT_TRUE(returns_without_a_writer(fifo, [&] { init(disc_.c_str()); }));
    EXPECT_EQ(m().bios_ok, 0);
    EXPECT_STREQ(m().bios_status_text, kBiosNotFoundText);
}

TEST_F(BiosChoice, a_picked_bios_is_stored_resolved_and_persisted)
{
    init(disc_.c_str());
    // Picked through a relative path with a detour: stored as its real path.
    fs::create_directories(root_ / "work" / "sub");
    const std::string relative = "sub/../../bios/scph1001.bin";
    test_host().bios_calls.clear();
    launcher_model_request_bios_path(model_.get(), relative.c_str());
    EXPECT_EQ(std::string(m().settings.bios_path), fs::canonical(good_).string());
    EXPECT_EQ(m().bios_ok, 1);
    EXPECT_EQ(sidecar(root_ / "work", "bios.cfg"), fs::canonical(good_).string() + "\n");
    EXPECT_EQ(sidecar(root_ / "bin", "bios.cfg"), fs::canonical(good_).string() + "\n");
    EXPECT_EQ(sidecar(root_ / "bin", "disc.cfg"), disc_ + "\n");
    ASSERT_FALSE(test_host().persisted.empty());
    EXPECT_EQ(test_host().persisted.back(), std::make_pair(disc_, fs::canonical(good_).string()));

    // The same BIOS again asks the host nothing.
    const size_t calls = test_host().bios_calls.size();
    launcher_model_request_bios_path(model_.get(), good_.c_str());
    EXPECT_EQ(test_host().bios_calls.size(), calls);

    // OpenBIOS when the build can use it; refused (path kept) when it cannot.
    launcher_model_request_bios_path(model_.get(), "");
    EXPECT_STREQ(m().settings.bios_path, "");
    EXPECT_FALSE(sidecar(root_ / "work", "bios.cfg")) << "an empty choice deletes bios.cfg";
    launcher_model_request_bios_path(model_.get(), good_.c_str());
    test_host().openbios_usable = false;
    launcher_model_request_bios_path(model_.get(), nullptr);
    EXPECT_EQ(std::string(m().settings.bios_path), fs::canonical(good_).string());
    EXPECT_STREQ(m().bios_status_text, "A PlayStation BIOS is required.");

    // A file the host rejects only reaches the status line.
    write_file(root_ / "bios" / "short.bin", "BIOS");
    launcher_model_request_bios_path(model_.get(), (root_ / "bios" / "short.bin").c_str());
    EXPECT_EQ(std::string(m().settings.bios_path), fs::canonical(good_).string());
    EXPECT_STREQ(m().bios_status_text, "A BIOS image must be exactly 512 KiB.");
    EXPECT_EQ(m().bios_switch_prompt, 0);
}

TEST_F(BiosChoice, the_chosen_bios_that_failed_its_check_is_checked_again_when_picked_again)
{
    // The remembered BIOS is gone at the start (a drive not mounted yet).
    const std::string path = fs::canonical(good_).string();
    const std::string away = path + ".away";
    fs::rename(path, away);
    choose(path);
    init(disc_.c_str());
    EXPECT_EQ(m().bios_ok, 0);
    EXPECT_STREQ(m().bios_status_text, "BIOS file cannot be read.");

    // Picked again while still gone: the row says why.
    launcher_model_request_bios_path(model_.get(), path.c_str());
    EXPECT_EQ(m().bios_ok, 0);
    EXPECT_EQ(m().bios_refused, 1);
    EXPECT_STREQ(m().bios_status_text, "BIOS file cannot be read.");

    // Back in place and picked again: checked, and Play may go on.
    fs::rename(away, path);
    launcher_model_request_bios_path(model_.get(), path.c_str());
    EXPECT_EQ(m().bios_ok, 1);
    EXPECT_EQ(m().bios_refused, 0);
    EXPECT_STREQ(m().bios_status_text, "BIOS verified.");
    EXPECT_EQ(std::string(m().settings.bios_path), path);
    EXPECT_EQ(m().bios_switch_prompt, 0);

    // Fine now, the same pick asks the host nothing.
    const size_t calls = test_host().bios_calls.size();
    launcher_model_request_bios_path(model_.get(), path.c_str());
    EXPECT_EQ(test_host().bios_calls.size(), calls);
    EXPECT_EQ(m().bios_ok, 1);
}

TEST_F(BiosChoice, a_bios_the_build_lacks_waits_for_a_rebuild_without_becoming_the_choice)
{
    host_.setup_required = 1;
    choose(good_);
    init(disc_.c_str());
    ASSERT_EQ(m().setup_open, 1);
    launcher_model_request_bios_path(model_.get(), retail_.c_str());
    EXPECT_EQ(std::string(m().settings.bios_path), good_);
    EXPECT_EQ(std::string(m().bios_pending_path), retail_);
    EXPECT_EQ(m().bios_switch_prompt, 1);
    EXPECT_EQ(m().setup_open, 0);
    EXPECT_EQ(m().setup_reopen, 1);
    EXPECT_STREQ(m().bios_status_text, "Valid BIOS; this build was generated without it.");
    EXPECT_EQ(sidecar(root_ / "work", "bios.cfg"), std::nullopt) << "nothing was persisted";

    // A check that fails outright for a file is treated the same way.
    init(disc_.c_str());
    test_host().bios_answer = 0;
    launcher_model_request_bios_path(model_.get(), other_.c_str());
    EXPECT_EQ(m().bios_switch_prompt, 1);
    EXPECT_STREQ(m().bios_status_text, kBiosVerifyFailedText);
    EXPECT_EQ(std::string(m().settings.bios_path), good_);

    // Without a message the launcher explains the wait itself.
    test_host().bios_answer = 1;
    host_.verify_bios = [](const char* path, OrbelLauncherCBiosVerify* out) {
        std::memset(out, 0, sizeof *out);
        out->needs_rebuild = path && *path;
        return 1;
    };
    init(disc_.c_str());
    launcher_model_request_bios_path(model_.get(), other_.c_str());
    EXPECT_STREQ(m().bios_status_text, kBiosNeedsRebuildText);
}

TEST_F(BiosChoice, without_a_check_a_picked_path_is_stored_as_is)
{
    host_.verify_bios = nullptr;
    init(disc_.c_str());
    launcher_model_request_bios_path(model_.get(), good_.c_str());
    EXPECT_EQ(std::string(m().settings.bios_path), good_);
    EXPECT_EQ(sidecar(root_ / "work", "bios.cfg"), good_ + "\n");
    launcher_model_request_bios_path(model_.get(), "");
    EXPECT_STREQ(m().settings.bios_path, "");
    EXPECT_STREQ(m().bios_status_text, kUsingOpenBiosText);
}

TEST_F(BiosChoice, side_cars_follow_the_choice_in_every_folder_they_are_written_to)
{
    choose(good_);
    init(disc_.c_str());
    const fs::path built = root_ / "build" / "out";
    fs::create_directories(built);
    std::snprintf(m().built_exe_path, sizeof m().built_exe_path, "%s", (built / "skarnholt").c_str());
    for (const fs::path& folder : {root_ / "work", root_ / "bin", built})
        for (const char* name : {"rom.cfg", "disc.cfg", "bios.cfg"}) write_file(folder / name, "stale\n");

    launcher_model_set_rom(model_.get(), "");
    lm_persist_setup_sidecars(model_.get());
    for (const fs::path& folder : {root_ / "work", root_ / "bin", built}) {
        EXPECT_FALSE(sidecar(folder, "rom.cfg")) << folder;
        EXPECT_FALSE(sidecar(folder, "disc.cfg")) << folder;
        EXPECT_EQ(sidecar(folder, "bios.cfg"), good_ + "\n") << folder;
        // Written whole: no temporary file is left beside them.
        int entries = 0;
        for (const auto& entry : fs::directory_iterator(folder)) entries += entry.path().filename() != "skarnholt";
        EXPECT_EQ(entries, 1) << folder;
    }
    EXPECT_EQ(test_host().persisted.back(), std::make_pair(std::string(), good_));

    // A console without a BIOS choice writes no bios.cfg, whatever the settings hold.
    host_.offer_bios = 0;
    init(disc_.c_str());
    lm_persist_setup_sidecars(model_.get());
    EXPECT_FALSE(sidecar(root_ / "work", "bios.cfg"));
    EXPECT_EQ(sidecar(root_ / "work", "rom.cfg"), disc_ + "\n");
    EXPECT_EQ(test_host().persisted.back(), std::make_pair(disc_, std::string()));
}

TEST_F(BiosChoice, a_side_car_path_is_joined_once_and_refused_when_too_long)
{
    const std::string folder = (root_ / "cfg").string();
    fs::create_directories(folder);
    lm_write_sidecar_in_dir((folder + "/").c_str(), "disc.cfg", "/games/a.cue");
    EXPECT_EQ(read_file(fs::path(folder) / "disc.cfg"), "/games/a.cue\n");
    lm_write_sidecar_in_dir("", "rom.cfg", "/games/b.sfc");
    EXPECT_EQ(read_file(root_ / "work" / "rom.cfg"), "/games/b.sfc\n");
    lm_write_sidecar_in_dir(folder.c_str(), "", "x");
    lm_write_sidecar_in_dir(folder.c_str(), nullptr, "x");

    // An existing folder whose side-car path would pass 1,099 characters.
    fs::path deep = folder;
    while (deep.string().size() + std::strlen("/bios.cfg") <= 1099) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    lm_write_sidecar_in_dir(deep.c_str(), "bios.cfg", "x");
    EXPECT_FALSE(fs::exists(deep / "bios.cfg"));

    // A folder that cannot be written keeps its old file, as a failed write must.
    write_file(fs::path(folder) / "bios.cfg", "old\n");
    chmod(folder.c_str(), 0555);
    lm_write_sidecar_in_dir(folder.c_str(), "bios.cfg", "new");
    chmod(folder.c_str(), 0755);
    if (geteuid() != 0) {
        EXPECT_EQ(read_file(fs::path(folder) / "bios.cfg"), "old\n");
    }
}

// Without a toolchain nothing can be built: the switch is undone and the
// setup opens on its toolchain page, where the user can install one, whether
// the window asking came from the wizard or from a page.
TEST_F(BiosChoice, kicking_generate_without_a_toolchain_reverts_the_switched_bios_and_shows_the_toolchain_page)
{
    struct Case {
        const char* what;
        bool forced;
        bool reopen;
    };
    const Case cases[] = {
        {"a forced setup", true, false},
        {"the wizard made way for the switch window", false, true},
        {"the switch window over a page", false, false},
    };
    for (const Case& c : cases) {
        host_.setup_forced = c.forced;
        choose(good_);
        init(disc_.c_str());
        // The switch modal stored the pending BIOS uncommitted.
        std::snprintf(m().bios_previous_path, sizeof m().bios_previous_path, "%s", good_.c_str());
        std::snprintf(m().settings.bios_path, sizeof m().settings.bios_path, "%s", retail_.c_str());
        m().bios_uncommitted = 1;
        m().bios_switch_prompt = 1;
        m().setup_open = 0;
        m().setup_reopen = c.reopen;
        m().toolchain_ready = 0;
        test_host().toolchain_ready = 0;

        lm_bios_kick_generate(model_.get());
        EXPECT_EQ(std::string(m().settings.bios_path), good_) << c.what;
        EXPECT_EQ(m().bios_uncommitted, 0) << c.what;
        EXPECT_STREQ(m().bios_previous_path, "") << c.what;
        EXPECT_EQ(m().bios_switch_prompt, 0) << c.what;
        EXPECT_EQ(m().setup_open, 1) << c.what;
        EXPECT_EQ(m().toolchain_step_done, 0) << c.what << ": on its toolchain page";
        EXPECT_EQ(m().setup_reopen, 0) << c.what;
        EXPECT_EQ(m().job_running, 0) << c.what;
        EXPECT_EQ(sidecar(root_ / "work", "bios.cfg"), good_ + "\n") << c.what;
    }
}

TEST_F(BiosChoice, kicking_generate_without_a_game_reopens_the_bios_and_disc_page)
{
    choose(good_);
    init(nullptr);
    m().setup_reopen = 1;
    lm_bios_kick_generate(model_.get());
    EXPECT_EQ(m().job_running, 0);
    EXPECT_EQ(m().setup_open, 1);
    EXPECT_EQ(m().toolchain_step_done, 1);
    EXPECT_EQ(m().setup_reopen, 0);

    // Without the setup flow only the revert remains.
    host_.setup_flow = 0;
    init(nullptr);
    m().bios_uncommitted = 1;
    std::snprintf(m().bios_previous_path, sizeof m().bios_previous_path, "%s", other_.c_str());
    lm_bios_kick_generate(model_.get());
    EXPECT_EQ(std::string(m().settings.bios_path), other_);
    EXPECT_EQ(m().setup_open, 0);
}

// The confirmations the host was handed: "game | bios", in order.
std::vector<std::string> s_confirmed;

int record_confirmation(void* ctx, const char* game, const char* bios)
{
    EXPECT_EQ(ctx, &s_confirmed);
    s_confirmed.push_back(std::string(game) + " | " + bios);
    return 1;
}

TEST_F(BiosChoice, the_setup_closes_only_when_everything_for_play_is_ready)
{
    OrbelLauncherCNetplayCallbacks table{};
    host_.confirm_setup = record_confirmation;
    host_.confirm_setup_ctx = &s_confirmed;
    struct Case {
        const char* what;
        const std::string* game;
        const std::string* bios;
        int verdict;
        bool forced;
        bool built;
        bool netplay;
        int netplay_ok;
        int expected;
    };
    const std::string none;
    const std::string missing = (root_ / "nope.bin").string();
    const Case cases[] = {
        {"ready", &disc_, &good_, 1, false, false, false, 1, 1},
        {"disc with warnings", &disc_, &good_, 2, false, false, false, 1, 1},
        {"bad disc", &disc_, &good_, 3, false, false, false, 1, 0},
        {"no game", &none, &good_, 1, false, false, false, 1, 0},
        {"BIOS unusable", &disc_, &missing, 1, false, false, false, 1, 0},
        {"forced without a build", &disc_, &good_, 1, true, false, false, 1, 0},
        {"forced after a build", &disc_, &good_, 1, true, true, false, 1, 1},
        {"netplay, disc not acceptable", &disc_, &good_, 1, false, false, true, 0, 0},
        {"netplay, disc acceptable", &disc_, &good_, 1, false, false, true, 1, 1},
    };
    for (const Case& c : cases) {
        test_host().disc_verdict = c.verdict;
        test_host().disc_netplay_ok = c.netplay_ok;
        host_.setup_forced = c.forced;
        host_.netplay = c.netplay ? &table : nullptr;
        host_.netplay_available = c.netplay;
        choose(*c.bios);
        init(c.game->c_str());
        m().setup_open = 1;
        m().build_done = c.built;
        safe_copy(m().job_error, sizeof m().job_error, "old error");
        s_confirmed.clear();
        EXPECT_EQ(launcher_model_finish_setup(model_.get()), c.expected) << c.what;
        EXPECT_EQ(m().setup_open, c.expected ? 0 : 1) << c.what;
        EXPECT_STREQ(m().job_error, c.expected ? "" : "old error") << c.what;
        // Only a confirmed setup is handed to the host to keep.
        const std::vector<std::string> confirmed =
            c.expected ? std::vector<std::string>{*c.game + " | " + *c.bios} : std::vector<std::string>{};
        EXPECT_EQ(s_confirmed, confirmed) << c.what;
    }
    // Without a BIOS to offer, none is handed on.
    choose(good_);
    init(disc_.c_str());
    m().offer[kOfferBios] = 0;
    s_confirmed.clear();
    ASSERT_EQ(launcher_model_finish_setup(model_.get()), 1);
    EXPECT_EQ(s_confirmed, std::vector<std::string>{disc_ + " | "});
}

} // namespace
} // namespace launcher_test
