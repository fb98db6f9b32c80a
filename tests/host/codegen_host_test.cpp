// Codegen host: project root discovery, build paths, the sources test, the
// codegen block of the launcher's host record, persisting the setup choice,
// and the relaunch (run in a forked child, since it replaces the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>

#include "host/codegen_host.h"
#include "host/codegen_jobs.h"
#include "host/toolchain_install.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

// A product stand-in that records its working folder and arguments in
// "<itself>.record", one per line.
constexpr const char* kRecordingProduct =
    "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.record\"\n";

// Writes the least that discovery takes for a project, with flags to leave parts out. The product
// script is the only thing put in build-release, so product = false also means that no build
// folder exists. Returning root lets calls be nested around make_dir.
fs::path make_project(const fs::path& root, bool game_sources = true, bool bios_sources = true, bool product = true)
{
    write_file(root / "game.toml", "[game]\nname = \"Skarnholt\"\n");
    write_file(root / "corvalith/corvalith_cli.py", "");
    if (game_sources) write_file(root / "generated/SLUS_905.01_dispatch.c", "");
    if (bios_sources) write_file(root / "corvalith/generated/OpenBIOS_dispatch.c", "");
    if (product) write_file(root / "build-release/Skarnholt_Vorudozaze", kRecordingProduct, true);
    return root;
}

// These tests steer the host through environment variables, the working folder and globals such as
// g_cfg and g_project_root, much of which the host functions share instead of passing on.
class HostCodegen : public HostSandbox {};

TEST_F(HostCodegen, project_root_comes_from_the_variable_then_the_working_folder)
{
    g_cfg = &kZublCodegenConfig;
    // Two projects are made so that the result tells which way it was found. The working folder is
    // two levels below "walked", so the search has to climb.
    fs::path named = make_project(make_dir("named"));
    fs::path walked = make_project(make_dir("walked"));
    fs::current_path(make_dir("walked/deep/er"));

    // The variable wins although the upward search would find "walked".
    setenv("ZUBL_PROJECT_ROOT", named.c_str(), 1);
    ASSERT_EQ(discover_project_root(), 1);
    EXPECT_EQ(std::string(g_project_root), named.string());

    // A variable naming no project falls through to the search.
    setenv("ZUBL_PROJECT_ROOT", root_.c_str(), 1);
    ASSERT_EQ(discover_project_root(), 1);
    EXPECT_EQ(std::string(g_project_root), walked.string());

    // A relative name is taken from the working folder and kept absolute, so
    // that it still holds after forwarding changes into the root.
    fs::current_path(root_);
    setenv("ZUBL_PROJECT_ROOT", "named", 1);
    ASSERT_EQ(discover_project_root(), 1);
    EXPECT_EQ(std::string(g_project_root), named.string());
}

TEST_F(HostCodegen, searched_roots_writable_by_others_are_refused_but_a_named_one_is_taken)
{
    g_cfg = &kZublCodegenConfig;
    fs::path shared = make_project(make_dir("shared"));
    // Either bit lets someone other than the owner change the generator script that the host would
    // run.
    fs::permissions(shared, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    fs::current_path(shared);
    EXPECT_EQ(walk_up_for_project_root(shared.c_str()), 0);
    // Skipped, but not in silence: one line says why.
    const std::string said = host_test::stderr_of([] { EXPECT_EQ(discover_project_root(), 0); });
    EXPECT_NE(said.find("corvalith-codegen: not using " + shared.string() +
                        " as the project root: other users can write to it\n"),
              std::string::npos)
        << said;
    // A refused folder must not stay behind in g_project_root, where later steps would take it for
    // the chosen one.
    EXPECT_STREQ(g_project_root, "");

    // The same folder with the same permissions is accepted once it is named, so the permission
    // check belongs to the search and not to the variable.
    setenv("ZUBL_PROJECT_ROOT", shared.c_str(), 1);
    EXPECT_EQ(discover_project_root(), 1);
    EXPECT_EQ(std::string(g_project_root), shared.string());
}

TEST_F(HostCodegen, upward_walk_from_a_top_level_folder_ends_at_the_root_not_the_working_folder)
{
    g_cfg = &kZublCodegenConfig;
    // The working folder is a valid project on purpose. A walk that cut its path down to an empty
    // string and tried that as a relative folder would find it and return 1.
    fs::path project = make_project(make_dir("project"));
    fs::current_path(project);
    EXPECT_EQ(walk_up_for_project_root("/corvalith-no-such-top-folder"), 0);
    EXPECT_STREQ(g_project_root, "");
}

TEST_F(HostCodegen, installed_release_layout_finds_the_src_current_checkout)
{
    g_cfg = &kZublCodegenConfig;
    fs::path checkout = make_project(make_dir("app/src/current"));
    fs::path release = make_dir("app/releases/v1.2/bin");
    // The way from app/releases/v1.2/bin leads up to app and from there down into src/current.
    ASSERT_EQ(try_vantrel_src_current(release.c_str()), 1);
    EXPECT_EQ(std::string(g_project_root), checkout.string());
    ASSERT_EQ(try_vantrel_src_current((root_ / "app/releases").c_str()), 1);
    // app/src lies under the same app, yet it gives 0: a src/current nearby is not enough when the
    // start is outside releases.
    EXPECT_EQ(try_vantrel_src_current((root_ / "app/src").c_str()), 0);
}

TEST_F(HostCodegen, build_folder_is_the_variable_or_the_first_existing_candidate)
{
    g_cfg = &kZublCodegenConfig;
    // The product path is put together from the build folder and this name, so it must be set
    // before resolve_build_paths.
    std::strcpy(g_exe_basename, "Skarnholt_Vorudozaze");
    fs::path project = make_dir("project");
    std::strcpy(g_project_root, project.c_str());

    // With no candidate on disk the answer is still build-release, only as a path. Resolving must
    // not create the folder, or a later call would take it for an existing build.
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (project / "build-release").string()); // not created
    EXPECT_FALSE(fs::exists(project / "build-release"));
    EXPECT_EQ(std::string(g_exe_path), (project / "build-release/Skarnholt_Vorudozaze").string());

    // An existing build-ci beats the preferred folder that does not exist, and "build", once it
    // exists, beats build-ci.
    fs::create_directories(project / "build-ci");
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (project / "build-ci").string());
    fs::create_directories(project / "build");
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (project / "build").string());
    // Both build-release and build exist: the game's preferred folder wins,
    // and without a preference "build" is the first candidate.
    fs::create_directories(project / "build-release");
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (project / "build-release").string());
    // The values are positional, so a field added to or moved in CorvalithCodegenHostConfig shifts
    // them. This one names no environment variable and no preferred folder.
    static const CorvalithCodegenHostConfig no_preference = {
        "Game", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, "psx-runtime", "Skarnholt_Vorudozaze", nullptr, nullptr, nullptr};
    g_cfg = &no_preference;
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (project / "build").string());
    // The cases below need a configuration that names ZUBL_BUILD_DIR, which no_preference does
    // not.
    g_cfg = &kZublCodegenConfig;

    // A relative folder is made absolute against the working folder now.
    fs::current_path(root_);
    setenv("ZUBL_BUILD_DIR", "relative/out", 1);
    ASSERT_EQ(resolve_build_paths(), 1);
    EXPECT_EQ(std::string(g_build_dir), (root_ / "relative/out").string());
    EXPECT_EQ(std::string(g_exe_path), (root_ / "relative/out/Skarnholt_Vorudozaze").string());
    // A folder of 1100 characters is refused as a whole; a shortened path could name a different
    // folder.
    setenv("ZUBL_BUILD_DIR", std::string(1100, 'x').c_str(), 1);
    EXPECT_EQ(resolve_build_paths(), 0);
}

TEST_F(HostCodegen, sources_count_as_present_only_with_the_game_and_one_bios_dispatch)
{
    struct Case {
        bool game;
        bool openbios;
        bool scph;
        int missing;
    };
    // Either BIOS dispatch file will do, OpenBIOS or SCPH1001, but neither makes up for missing
    // game sources, as the last row shows.
    const Case cases[] = {{true, true, false, 0}, {true, false, true, 0}, {true, false, false, 1},
                          {false, true, true, 1}};
    int index = 0;
    for (const Case& c : cases) {
        // Each case has a folder of its own, so files of an earlier one cannot count. The index
        // has already moved on when it is printed: a failure in p0 is reported as 1.
        fs::path project = make_project(make_dir("p" + std::to_string(index++)), c.game, c.openbios, false);
        if (c.scph) write_file(project / "corvalith/generated/SCPH1001_dispatch.c", "");
        // Setting the root directly keeps discovery out of these cases.
        std::strcpy(g_project_root, project.c_str());
        EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), c.missing) << index;
    }
    // No project anywhere: nothing to say is missing.
    g_project_root[0] = '\0';
    // An empty working folder gives discovery nothing to find. The answer 0 then means that
    // nothing is known to be missing, not that sources are there; a null configuration gives the
    // same.
    fs::current_path(make_dir("empty"));
    EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 0);
    EXPECT_EQ(corvalith_codegen_host_sources_missing(nullptr), 0);
}

// Stands in for the generate and rebuild jobs. The tests compare its address to see that the host
// record carries what g_codegen_jobs holds.
int fake_job(const char*, char*, size_t, char*, size_t, OrbelLauncherCProgressFn, void*)
{
    return 1;
}
int fake_ready()
{
    return 1;
}

TEST_F(HostCodegen, apply_fills_the_codegen_block_for_a_project_with_a_build_folder)
{
    // The job table must be filled before apply, which takes its pointers from there.
    g_codegen_jobs.prepare_generate = fake_job;
    g_codegen_jobs.rebuild_game = fake_job;
    g_codegen_jobs.toolchain_is_ready = fake_ready;
    fs::path project = make_project(make_dir("project"));
    fs::current_path(project);

    // The record starts zeroed, so what is set in it afterwards comes from apply.
    OrbelLauncherCHostConfig host{};
    corvalith_codegen_host_apply(&host, &kZublCodegenConfig);
    EXPECT_TRUE(g_ready);
    EXPECT_EQ(host.setup_flow, 1);
    EXPECT_EQ(host.offer_bios, 1);
    EXPECT_EQ(host.persist_setup, &host_persist_setup);
    // The callback gets no context of its own; it works from the globals that discovery and path
    // resolving have filled.
    EXPECT_EQ(host.persist_setup_ctx, nullptr);
    EXPECT_EQ(host.generate_job, &fake_job);
    EXPECT_EQ(host.rebuild_job, &fake_job);
    EXPECT_EQ(host.toolchain_is_ready, &fake_ready);
    EXPECT_EQ(host.generate_available, 1);
    EXPECT_EQ(host.rebuild_available, 1);
    EXPECT_EQ(host.relaunch_after_rebuild, 1);
    EXPECT_EQ(host.toolchain_managed, 1);
    EXPECT_STREQ(host.generate_label, "Generate BIOS + game C & rebuild");
    EXPECT_STREQ(host.generate_done_text, "Sources ready — building…");
    EXPECT_STREQ(host.build_done_text, "Build complete — restarting…");
    EXPECT_STREQ(host.prepare_label, "Generate & rebuild…");
    EXPECT_STREQ(host.prepare_tooltip, kZublCodegenConfig.build_description);
    // make_project wrote both the game and the BIOS dispatch file, so nothing calls for the
    // first-run setup.
    EXPECT_EQ(host.setup_required, 0);
    EXPECT_EQ(host.setup_forced, 0);
    EXPECT_EQ(std::string(g_cli_path), (project / "corvalith/corvalith_cli.py").string());
    EXPECT_EQ(std::string(g_game_toml), (project / "game.toml").string());

    // Missing sources or a forced setup keep the first-run setup open.
    setenv("ZUBL_FORCE_SETUP", "yes", 1);
    OrbelLauncherCHostConfig forced{};
    corvalith_codegen_host_apply(&forced, &kZublCodegenConfig);
    EXPECT_EQ(forced.setup_required, 1);
    EXPECT_EQ(forced.setup_forced, 1);
}

TEST_F(HostCodegen, apply_without_a_build_folder_offers_only_generation)
{
    make_project(make_dir("project"), false);
    fs::current_path(root_ / "project");
    // build-release does exist here, since make_project put the product in it. The overlong
    // variable is what makes resolving the build folder fail, and apply must then go on without
    // one.
    setenv("ZUBL_BUILD_DIR", std::string(1100, 'b').c_str(), 1);
    OrbelLauncherCHostConfig host{};
    corvalith_codegen_host_apply(&host, &kZublCodegenConfig);
    EXPECT_STREQ(host.prepare_label, "Generate sources…");
    EXPECT_STREQ(host.generate_done_text, "Sources generated. Rebuild manually, then relaunch.");
    EXPECT_STREQ(host.prepare_tooltip, kZublCodegenConfig.manual_build_description);
    // Without a build folder there is nothing to compile into, so neither the rebuild nor the
    // managed toolchain is offered, and the texts ask for a manual rebuild.
    EXPECT_EQ(host.rebuild_available, 0);
    EXPECT_EQ(host.toolchain_managed, 0);
    EXPECT_EQ(host.setup_required, 1); // game sources are missing
}

TEST_F(HostCodegen, generate_and_rebuild_are_offered_only_with_their_jobs)
{
    fs::path project = make_project(make_dir("project"));
    fs::current_path(project);
    OrbelLauncherCHostConfig offered{};
    corvalith_codegen_host_apply(&offered, &kZublCodegenConfig);
    // Nothing has been put in the job table here, so these are the host's own jobs as it finds
    // them by default.
    EXPECT_EQ(offered.generate_job, &host_prepare_generate);
    EXPECT_EQ(offered.rebuild_job, &host_rebuild_game);
    EXPECT_EQ(offered.pgo_job, &host_pgo_optimize);
    EXPECT_EQ(offered.ensure_toolchain, &host_ensure_toolchain_with_progress);
    EXPECT_EQ(offered.toolchain_is_ready, &host_toolchain_is_ready);
    EXPECT_EQ(offered.toolchain_update_available, &host_toolchain_update_available);
    EXPECT_EQ(offered.toolchain_repair_note, &host_toolchain_repair_note);
    EXPECT_EQ(offered.generate_available, 1);
    EXPECT_EQ(offered.rebuild_available, 1);

    // An empty table takes away the jobs but not the project: g_ready stays true and the labels
    // are still filled.
    g_codegen_jobs = {};
    OrbelLauncherCHostConfig none{};
    corvalith_codegen_host_apply(&none, &kZublCodegenConfig);
    EXPECT_TRUE(g_ready);
    EXPECT_EQ(none.generate_job, nullptr);
    EXPECT_EQ(none.generate_available, 0) << "no generate job exists";
    EXPECT_EQ(none.rebuild_job, nullptr);
    EXPECT_EQ(none.rebuild_available, 0) << "no rebuild job exists";
    EXPECT_STREQ(none.generate_label, "Generate BIOS + game C & rebuild") << "the texts stay for when a job comes";

    g_codegen_jobs.prepare_generate = fake_job;
    OrbelLauncherCHostConfig generate{};
    corvalith_codegen_host_apply(&generate, &kZublCodegenConfig);
    // Each offer depends on its own job, so generation comes back while the rebuild stays off.
    EXPECT_EQ(generate.generate_available, 1);
    EXPECT_EQ(generate.rebuild_available, 0);
}

TEST_F(HostCodegen, apply_without_a_project_or_game_configuration_sets_only_the_flags)
{
    fs::current_path(make_dir("nowhere"));
    OrbelLauncherCHostConfig plain{};
    corvalith_codegen_host_apply(&plain, &kZublCodegenConfig);
    EXPECT_EQ(plain.setup_flow, 1);
    EXPECT_EQ(plain.offer_bios, 1);
    // With no project there are no sources to call missing, so setup is not demanded;
    // persist_setup stays null as well.
    EXPECT_EQ(plain.setup_required, 0);
    EXPECT_EQ(plain.persist_setup, nullptr);

    setenv("ZUBL_FORCE_SETUP", "1", 1);
    OrbelLauncherCHostConfig forced{};
    corvalith_codegen_host_apply(&forced, &kZublCodegenConfig);
    // Forcing works without a project too, but it only opens the setup: generation is still not
    // available.
    EXPECT_EQ(forced.setup_required, 1);
    EXPECT_EQ(forced.setup_forced, 1);
    EXPECT_EQ(forced.generate_available, 0);

    // A root whose game configuration (other than its marker) is missing.
    static const CorvalithCodegenHostConfig custom = {
        "Game", "ZUBL_PROJECT_ROOT", nullptr, "ZUBL_FORCE_SETUP", nullptr, "game.toml", "custom.toml", nullptr,
        nullptr, "psx-runtime", "Product", nullptr, nullptr, nullptr};
    // make_project writes game.toml, which is this configuration's marker, but not custom.toml.
    // The root is therefore found, and apply stops at the missing game configuration with g_ready
    // false.
    fs::current_path(make_project(make_dir("project")));
    OrbelLauncherCHostConfig partial{};
    corvalith_codegen_host_apply(&partial, &custom);
    EXPECT_EQ(partial.setup_flow, 1);
    EXPECT_EQ(partial.offer_bios, 1);
    EXPECT_EQ(partial.setup_required, 0);
    EXPECT_EQ(partial.persist_setup, nullptr);
    EXPECT_FALSE(g_ready);
}

// Fixture for saving the setup choice and for the relaunch. It fills the globals directly instead
// of running discovery, and keeps the project root, working folder, product folder and build
// folder apart. In a real layout some of them may coincide; here a side-car file missing from one
// place cannot be hidden by a write to another.
class HostPersistSetup : public HostSandbox {
protected:
    void SetUp() override
    {
        HostSandbox::SetUp();
        project_ = make_project(make_dir("project"));
        work_ = make_dir("work");
        fs::current_path(work_);
        g_cfg = &kZublCodegenConfig;
        std::strcpy(g_exe_basename, "Skarnholt_Vorudozaze");
        std::strcpy(g_project_root, project_.c_str());
        // The product is deliberately not in g_build_dir, so that its folder counts as a place of
        // its own.
        std::strcpy(g_exe_path, (root_ / "product/Skarnholt_Vorudozaze").c_str());
        std::strcpy(g_build_dir, (root_ / "build").c_str());
        fs::create_directories(root_ / "product");
        fs::create_directories(root_ / "build");
        places_ = {project_, work_, root_ / "product", root_ / "build"};
    }

    fs::path project_, work_;
    std::vector<fs::path> places_;
};

TEST_F(HostPersistSetup, bios_and_disc_choice_reach_all_four_places_and_openbios_removes_them)
{
    write_file(project_ / "bios/SCPH1001.BIN", "bios");
    // This callback returns 0 for success, unlike the discovery functions above, which return 1.
    // The relative BIOS path does not exist in the working folder, so it has to be found from the
    // project root.
    ASSERT_EQ(host_persist_setup(nullptr, "discs/Skarnholt.bin", "bios/SCPH1001.BIN"), 0);
    const std::string bios = (project_ / "bios/SCPH1001.BIN").string();
    EXPECT_EQ(std::string(g_wizard_bios), bios);
    // The flag marks that the user has chosen, so that an empty g_wizard_bios can be told from no
    // choice at all.
    EXPECT_TRUE(g_wizard_bios_explicit);
    for (const fs::path& place : places_) {
        EXPECT_EQ(read_file(place / "bios.cfg"), bios + "\n") << place;
        EXPECT_EQ(read_file(place / "disc.cfg"), "discs/Skarnholt.bin\n") << place; // unchanged, even relative
    }

    // An empty BIOS means OpenBIOS, and it is stored as the absence of bios.cfg. An old file left
    // in any one place could bring the former choice back.
    ASSERT_EQ(host_persist_setup(nullptr, "", ""), 0);
    EXPECT_STREQ(g_wizard_bios, "");
    for (const fs::path& place : places_) {
        EXPECT_FALSE(fs::exists(place / "bios.cfg")) << place;
        EXPECT_TRUE(fs::exists(place / "disc.cfg")) << place; // an empty disc leaves disc.cfg alone
    }

    // A BIOS that cannot be found is dropped, not written.
    ASSERT_EQ(host_persist_setup(nullptr, nullptr, "missing.bin"), 0);
    EXPECT_STREQ(g_wizard_bios, "");
    EXPECT_FALSE(fs::exists(work_ / "bios.cfg"));
}

TEST_F(HostPersistSetup, existing_files_are_made_absolute_from_the_root_or_the_product_folder)
{
    // Each name exists in just one place, so the result shows which base was used. The order in
    // which the bases are tried is not tested here.
    write_file(root_ / "product/near.bin", "x");
    write_file(project_ / "in-root.bin", "x");
    write_file(work_ / "here.bin", "x");
    char out[1100];
    ASSERT_EQ(absolutize_existing_file(out, "here.bin"), 1);
    EXPECT_EQ(std::string(out), (work_ / "here.bin").string());
    ASSERT_EQ(absolutize_existing_file(out, "in-root.bin"), 1);
    EXPECT_EQ(std::string(out), (project_ / "in-root.bin").string());
    ASSERT_EQ(absolutize_existing_file(out, "near.bin"), 1);
    EXPECT_EQ(std::string(out), (root_ / "product/near.bin").string());
    EXPECT_EQ(absolutize_existing_file(out, "nowhere.bin"), 0);
    // The buffer still held the path of near.bin from the call before; a failed lookup has to
    // clear it.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(absolutize_existing_file(out, "bios"), 0); // a folder is not a file
}

TEST_F(HostPersistSetup, a_side_car_that_cannot_be_removed_is_emptied_in_place)
{
    // OpenBIOS chosen while the working folder takes no changes: an old BIOS
    // choice there must not survive, so the file is emptied (no choice).
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    write_file(work_ / "bios.cfg", "/old/bios.bin\n");
    // The file must be writable for the child, because emptying it is the only way left.
    host_test::give_to_child(work_ / "bios.cfg");
    // Removing a file takes write permission on its folder, not on the file. Without it the
    // removal fails, while the file itself can still be opened and truncated.
    fs::permissions(work_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    g_project_root[0] = g_exe_path[0] = g_build_dir[0] = '\0'; // only the working folder
    EXPECT_TRUE(host_test::run_in_child(root_ / "child.stderr", [] { return host_persist_setup(nullptr, "", "") == 0; }));
    // Write permission comes back so that the folder's contents can be removed at the end.
    fs::permissions(work_, fs::perms::owner_all);
    EXPECT_EQ(read_file(work_ / "bios.cfg"), "");
    // Emptying the file is a full success, so no warning is expected.
    EXPECT_EQ(read_file(root_ / "child.stderr"), "");
}

// Runs the relaunch in a child; returns its exit status (or -1).
int relaunch_in_child(const char* disc)
{
    pid_t pid = fork();
    // The call either replaces the child by the product or exits, so the child does not run on
    // into the rest of the test program.
    if (pid == 0) corvalith_codegen_host_relaunch_or_exit(disc);
    int status = 0;
    // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for the
    // 0 or 1 the tests expect.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(HostPersistSetup, relaunch_without_a_path_exits_1_and_touches_no_files)
{
    // An explicit choice with an empty g_wizard_bios would otherwise delete bios.cfg. That the
    // file survives shows that the product path is checked before any side-car is touched.
    g_wizard_bios_explicit = true;
    write_file(work_ / "bios.cfg", "/keep/me\n");
    EXPECT_EQ(relaunch_in_child("/discs/d.bin"), 1);
    EXPECT_EQ(read_file(work_ / "bios.cfg"), "/keep/me\n");
    EXPECT_FALSE(fs::exists(work_ / "disc.cfg"));
}

TEST_F(HostPersistSetup, relaunch_writes_side_cars_changes_to_the_root_and_starts_the_product)
{
    fs::path product = root_ / "product/Skarnholt_Vorudozaze";
    write_file(product, kRecordingProduct, true);
    std::strcpy(g_last_relaunch_exe, product.c_str());
    // Every place gets a stale file, so one that is passed over shows up below.
    for (const fs::path& place : places_) write_file(place / "bios.cfg", "/stale/bios.bin\n");
    g_wizard_bios_explicit = true; // OpenBIOS chosen: stale copies must go

    // The product takes over the child's process, so this 0 is the script's own exit status. The
    // blank and brackets in the disc name must reach disc.cfg without quoting.
    EXPECT_EQ(relaunch_in_child("/discs/Skarnholt (USA).bin"), 0);
    // The first line is the script's working folder, which shows that the change to the root came
    // before the start; --launcher is its only argument.
    EXPECT_EQ(read_file(product.string() + ".record"), project_.string() + "\n--launcher\n");
    // The build folder is left out of the disc check, while bios.cfg is checked in all four
    // places.
    for (const fs::path& place : {project_, work_, root_ / "product"})
        EXPECT_EQ(read_file(place / "disc.cfg"), "/discs/Skarnholt (USA).bin\n") << place;
    for (const fs::path& place : places_) EXPECT_FALSE(fs::exists(place / "bios.cfg")) << place;
}

TEST_F(HostPersistSetup, relaunch_keeps_the_bios_named_in_the_working_folder)
{
    fs::path product = root_ / "product/Skarnholt_Vorudozaze";
    write_file(product, kRecordingProduct, true);
    std::strcpy(g_last_relaunch_exe, product.c_str());
    write_file(project_ / "bios/SCPH1001.BIN", "bios");
    // No choice is marked explicit here, so the relaunch goes by this file. The trailing blank,
    // tab and carriage return must be cut, or the name would match no file; the rest is then
    // resolved from the project root.
    write_file(work_ / "bios.cfg", "bios/SCPH1001.BIN \t\r\n");

    // An empty disc name writes no disc.cfg.
    EXPECT_EQ(relaunch_in_child(""), 0);
    const std::string bios = (project_ / "bios/SCPH1001.BIN").string() + "\n";
    EXPECT_EQ(read_file(project_ / "bios.cfg"), bios);
    // The working folder's own file is rewritten too, from the relative name to the absolute path,
    // which still holds after the change to the root.
    EXPECT_EQ(read_file(work_ / "bios.cfg"), bios);
    EXPECT_EQ(read_file(root_ / "product/bios.cfg"), bios);
    EXPECT_FALSE(fs::exists(work_ / "disc.cfg"));
}

TEST_F(HostPersistSetup, relaunch_refuses_a_product_that_others_can_write_to)
{
    // The folder matters as much as the file: whoever can write to it can put another file under
    // the product's name, whatever the product's own permissions are.
    struct Case {
        const char* name;
        fs::perms open_to_others; // added to the product or its folder
        bool on_folder;
    } cases[] = {{"product", fs::perms::others_write, false}, {"folder", fs::perms::group_write, true}};
    for (const Case& c : cases) {
        fs::path folder = make_dir(std::string("built-") + c.name);
        fs::path product = folder / "Skarnholt_Vorudozaze";
        write_file(product, kRecordingProduct, true);
        fs::permissions(c.on_folder ? folder : product, c.open_to_others, fs::perm_options::add);
        std::strcpy(g_last_relaunch_exe, product.c_str());
        fs::path err = root_ / (std::string(c.name) + ".stderr");
        pid_t pid = fork();
        // The child is forked here and not through relaunch_in_child, because its error output has
        // to go to a file that the parent reads afterwards.
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
            corvalith_codegen_host_relaunch_or_exit("");
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name;
        // The script writes its record as soon as it runs, so a missing record proves that the
        // refusal came before the start; the exit status alone would not.
        EXPECT_FALSE(fs::exists(product.string() + ".record")) << c.name << ": the product ran";
        EXPECT_NE(read_file(err).value_or("").find("corvalith-codegen: not relaunching " + product.string()),
                  std::string::npos)
            << c.name;
    }
}

} // namespace
