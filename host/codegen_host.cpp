// Codegen host: project root discovery, build folder and product path,
// forwarding to a finished product build at start-up, the codegen block of
// the launcher's host record, persisting the first-run choice in side-car
// files and the relaunch into a rebuilt executable. Lookups are silent: a
// path that is missing or does not fit its buffer counts as not found and
// the caller decides. The jobs themselves (generate, rebuild, FMV
// optimisation) and the toolchain install are not here.
#include "host/codegen_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/host_files.h"
#include "host/command_line_options.h"
#include "host/host_process.h"
#include "host/toolchain.h"

namespace {

// Finds the project root, derives the build folder and product path from it, and uses them to
// forward, to fill the launcher's record or to relaunch. Results live in shared g_ buffers, where
// an empty string means "not known", so later steps depend on earlier ones: the configuration goes
// into g_cfg first, then the root is found, then the build paths. Forwarding returns when it does
// not apply, whereas relaunching ends in a new program or an exit. The setup choices cross that
// boundary through disc.cfg and bios.cfg, which are written before the process is replaced.
constexpr const char* kDefaultBuildDescription =
    "Uses your disc with the local corvalith SDK to regenerate generated/, then runs cmake --build and restarts.";
constexpr const char* kDefaultManualBuildDescription =
    "Regenerates generated/ with the local corvalith SDK. Build dir could not be resolved — rebuild manually, then "
    "relaunch.";
constexpr const char* kForwardingText = "corvalith-codegen: setup host forwarding to product build:";

const char* field_or(const char* field, const char* fallback)
{
    // Null and "" both count as unset, so a configuration may leave optional fields either way.
    return (field && *field) ? field : fallback;
}

bool config_valid(const CorvalithCodegenHostConfig* config)
{
    // Only these two fields are required, because copy_names builds strings from them without a
    // null check.
    return config && config->cmake_target && config->exe_basename;
}

const char* cfg_field(const char* CorvalithCodegenHostConfig::*member, const char* fallback)
{
    // Works before any configuration is known: with g_cfg null, every lookup gives its fallback.
    return g_cfg ? field_or(g_cfg->*member, fallback) : fallback;
}

void copy_names(const CorvalithCodegenHostConfig* config)
{
    // Keeps the pointer, not a copy, so the configuration must outlive every later cfg_field call.
    g_cfg = config;
    codegen_store(g_display, sizeof(g_display), field_or(config->display_name, "Game"));
    std::string target = config->cmake_target;
    std::string basename = config->exe_basename;
    // Both names are shortened to leave room for the terminator. The basename is also capped at
    // 299 characters, so one of 350 keeps its first 299, or fewer if the buffer is smaller.
    if (target.size() >= sizeof(g_cmake_target)) target.resize(sizeof(g_cmake_target) - 1);
    if (basename.size() > 299) basename.resize(299);
    if (basename.size() >= sizeof(g_exe_basename)) basename.resize(sizeof(g_exe_basename) - 1);
    codegen_store(g_cmake_target, sizeof(g_cmake_target), target);
    codegen_store(g_exe_basename, sizeof(g_exe_basename), basename);
}

bool realpath_text(const char* path, std::string* out)
{
    char resolved[PATH_MAX];
    // realpath fails if any part of the path does not exist, so success also proves existence. On
    // failure *out is left as it was.
    if (!path || !*path || !realpath(path, resolved)) return false;
    *out = resolved;
    return true;
}

constexpr const char* kLogPrefix = "corvalith-codegen: ";

// A non-empty value is written with a line feed; an empty one removes the
// file. A failure is reported and the run goes on.
void write_or_remove(const std::string& target, const char* value)
{
    if (value && *value)
        host_write_sidecar(target, value, kLogPrefix);
    else
        host_remove_sidecar(target, kLogPrefix);
}

std::string build_dir_anchor()
{
    // Gives a file path inside the build folder, because write_sidecar_near_exe takes the parent
    // of its anchor. An empty result makes that function do nothing.
    return g_build_dir[0] ? codegen_path_join(g_build_dir, g_exe_basename) : std::string();
}

bool try_root_candidate(const std::string& candidate)
{
    // The cheap shape test comes first, so the message below appears only for folders that really
    // look like a project, not for every parent on the way up.
    if (!looks_like_project_root(candidate.c_str())) return false;
    std::string why;
    if (!codegen_root_is_trusted(candidate.c_str(), &why)) {
        // A project that is skipped in silence looks like a missing one.
        std::fprintf(stderr, "%snot using %s as the project root: %s\n", kLogPrefix, candidate.c_str(), why.c_str());
        return false;
    }
    return codegen_store(g_project_root, sizeof(g_project_root), candidate);
}

// The product and the build folder holding it, checked like a searched root:
// a build folder others can write to could hold anything by the time it runs.
bool may_execute(const std::string& program, const char* what)
{
    std::string why;
    if (codegen_may_execute(program, &why)) return true;
    std::fprintf(stderr, "%snot %s %s: %s\n", kLogPrefix, what, program.c_str(), why.c_str());
    return false;
}

// A folder named by an environment variable, made absolute against the
// working folder now, before anything changes the working folder.
std::string absolute_from_environment(const std::string& value)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
    return ec ? value : absolute.string();
}

} // namespace

bool codegen_may_execute(const std::string& program, std::string* why)
{
    // Checks the folder before the program, for example /p/build and then /p/build/game: whoever
    // can write to the folder could swap the file. The first failure decides, and why names the
    // path concerned.
    for (const std::string& path : {codegen_path_parent(program), program}) {
        std::string reason;
        if (!host_path_is_trusted(path, &reason)) {
            if (why) *why = path + ": " + reason;
            return false;
        }
    }
    // No execute bit, or a folder mounted without execution: the exec would
    // fail where nobody looks.
    if (access(program.c_str(), X_OK) != 0) {
        if (why) *why = program + ": it may not be run (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool codegen_root_is_trusted(const char* folder, std::string* why)
{
    if (!folder || !host_is_dir(folder)) {
        if (why) *why = "it is not a folder";
        return false;
    }
    return host_path_is_trusted(folder, why);
}

// Writes the path of the running program into out, which must hold 1100 bytes. Inside an AppImage,
// /proc/self/exe points into the temporary mount, so the image file named by APPIMAGE is preferred
// when it exists. If that path does not fit, the result is 0 and /proc is not tried.
int host_self_exe_path(char* out)
{
    if (!out) return 0;
    std::string appimage;
    if (host_env_get("APPIMAGE", &appimage) && !appimage.empty() && host_is_file(appimage))
        return codegen_store(out, 1100, appimage) ? 1 : 0;
    std::string self;
    if (!realpath_text("/proc/self/exe", &self)) return 0;
    return codegen_store(out, 1100, self) ? 1 : 0;
}

int resolve_host_exe_dir(char* out)
{
    if (!out) return 0;
    // The sizes are a contract with the callers: 1100 bytes for the program path, 1024 for the
    // folder in out.
    char self[1100];
    if (!host_self_exe_path(self)) return 0;
    return codegen_store(out, 1024, codegen_path_parent(self)) ? 1 : 0;
}

int host_paths_same_file(const char* path)
{
    std::string a;
    std::string b;
    // Both sides are resolved first, so a symbolic link to the product compares equal to it. If
    // either path does not exist, the answer is 0.
    if (!realpath_text(path, &a) || !realpath_text(g_exe_path, &b)) return 0;
    return a == b ? 1 : 0;
}

int looks_like_project_root(const char* folder)
{
    if (!folder || !*folder) return 0;
    const char* marker = cfg_field(&CorvalithCodegenHostConfig::root_marker_config, "game.toml");
    if (!host_is_file(codegen_path_join(folder, marker))) return 0;
    // Only whether the script can be found matters here; the path is thrown away, and
    // corvalith_codegen_host_apply resolves it again into g_cli_path.
    char script[1100];
    return resolve_cli_path(folder, script);
}

int walk_up_for_project_root(const char* start)
{
    if (!start || !*start) return 0;
    std::string current = start;
    // Tests the start folder and at most nine parents. From /a/b it tries /a/b, /a and /, then
    // stops because the root is its own parent.
    for (int step = 0; step < 10; ++step) {
        if (try_root_candidate(current)) return 1;
        std::string parent = codegen_path_parent(current);
        if (parent == current) break;
        current = parent;
    }
    return 0;
}

int try_vantrel_src_current(const char* start)
{
    if (!start || !*start) return 0;
    std::string current = start;
    // Looks for a "releases" folder and tries src/current beside it. From /x/releases/12/bin the
    // first step finds nothing; the second has current /x/releases/12 and parent /x/releases, so
    // it tries /x/src/current. At most eight levels are climbed.
    for (int step = 0; step < 8; ++step) {
        std::string parent = codegen_path_parent(current);
        if (parent.size() > 1023) return 0;
        if (codegen_path_last_component(current) == "releases" &&
            try_root_candidate(codegen_path_join(parent, "src/current")))
            return 1;
        if (codegen_path_last_component(parent) == "releases" &&
            try_root_candidate(codegen_path_join(codegen_path_parent(parent), "src/current")))
            return 1;
        if (parent == current) return 0;
        current = parent;
    }
    return 0;
}

// Fills g_project_root from the first source that works: the environment variable, then the
// working folder, then the executable's folder. A named root that does not look like a project
// does not end the search.
int discover_project_root()
{
    const char* variable = cfg_field(&CorvalithCodegenHostConfig::project_root_env, "CORVALITH_PROJECT_ROOT");
    std::string named;
    // A root the user names is taken as given; only searched folders are vetted.
    // A relative name is made absolute here: forwarding and relaunch change
    // into the root and must still find what lies under it.
    if (host_env_get(variable, &named) && !named.empty()) {
        named = absolute_from_environment(named);
        if (looks_like_project_root(named.c_str()) && codegen_store(g_project_root, sizeof(g_project_root), named))
            return 1;
    }

    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) && (walk_up_for_project_root(cwd) || try_vantrel_src_current(cwd))) return 1;

    char exe_dir[1024];
    if (resolve_host_exe_dir(exe_dir) && (walk_up_for_project_root(exe_dir) || try_vantrel_src_current(exe_dir)))
        return 1;
    return 0;
}

int resolve_build_paths()
{
    // The root must be known first; an empty one gives 0 and leaves the build paths alone.
    if (!g_project_root[0]) return 0;
    std::string root = g_project_root;
    std::string build;
    const char* variable = cfg_field(&CorvalithCodegenHostConfig::build_dir_env, "CORVALITH_BUILD_DIR");
    if (host_env_get(variable, &build) && !build.empty()) {
        // A build folder named in the environment is taken without checking that it exists.
        build = absolute_from_environment(build);
    } else {
        build.clear();
        const char* preferred = cfg_field(&CorvalithCodegenHostConfig::preferred_build_dir, "build");
        // The first existing folder wins. With a preference of "out" the order is out,
        // build-release, build, build-ci; without one, "build" comes first.
        for (const char* name : {preferred, "build-release", "build", "build-ci"}) {
            std::string candidate = codegen_path_join(root, name);
            if (host_is_dir(candidate)) {
                build = candidate;
                break;
            }
        }
        // With no build folder yet, the path where one would go is used, so a result of 1 does not
        // mean the folder or the product exists. Callers test g_exe_path themselves.
        if (build.empty())
            build = codegen_path_join(root, cfg_field(&CorvalithCodegenHostConfig::preferred_build_dir, "build-release"));
    }
    std::string exe = codegen_path_join(build, g_exe_basename);
    // Both lengths are checked before either buffer is written, so the folder and the product path
    // always belong together.
    if (build.size() >= sizeof(g_build_dir) || exe.size() >= sizeof(g_exe_path)) return 0;
    codegen_store(g_build_dir, sizeof(g_build_dir), build);
    codegen_store(g_exe_path, sizeof(g_exe_path), exe);
    return 1;
}

// Answers 1 only when a project root is known and its generated sources are incomplete. An invalid
// configuration or an unknown root gives 0, so 0 alone does not prove the sources are there. As a
// side effect it sets g_cfg and may fill g_project_root.
int corvalith_codegen_host_sources_missing(const CorvalithCodegenHostConfig* config)
{
    if (!config_valid(config)) return 0;
    g_cfg = config;
    if (!g_project_root[0] && !discover_project_root()) return 0;
    std::string root = g_project_root;
    std::string dispatch = codegen_path_join(
        root, cfg_field(&CorvalithCodegenHostConfig::dispatch_source, "generated/SLUS_905.02_dispatch.c"));
    if (dispatch.size() >= 1100 || !host_is_file(dispatch)) return 1;
    // One of the two BIOS sources is enough.
    if (!host_is_file(codegen_path_join(root, "corvalith/generated/OpenBIOS_dispatch.c")) &&
        !host_is_file(codegen_path_join(root, "corvalith/generated/SCPH1001_dispatch.c")))
        return 1;
    // The marker makes the sources count as missing even when all the files above are present.
    return host_is_file(codegen_path_join(root, kGenerateUnfinishedMarker)) ? 1 : 0;
}

void corvalith_codegen_host_forward_if_built(const CorvalithCodegenHostConfig* config, int argc, char** argv)
{
    if (!config_valid(config) || codegen_env_truthy("CORVALITH_NO_FORWARD")) return;
    // Must come before the next test, which reads the name of its variable from the configuration.
    copy_names(config);
    if (codegen_env_truthy(cfg_field(&CorvalithCodegenHostConfig::force_setup_env, "CORVALITH_FORCE_SETUP"))) return;
    if (corvalith_codegen_host_sources_missing(config)) return;
    if (!g_project_root[0] && !discover_project_root()) return;
    if (!resolve_build_paths() || !host_is_file(g_exe_path)) return;

    char self[1100];
    // Without this the product would start itself over and over. If the program's own path is
    // unknown, that cannot be ruled out, so nothing is forwarded.
    if (!host_self_exe_path(self) || host_paths_same_file(self)) return;
    if (!may_execute(g_exe_path, "forwarding to")) return;

    std::fprintf(stderr, "%s\n  %s\n", kForwardingText, g_exe_path);

    // The product starts in the project root: a file named relative to the
    // folder the user started from goes on absolute where it exists there
    // (one that does not is left to the product's own search).
    std::vector<std::string> args{g_exe_path};
    bool has_launcher = false;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        args.emplace_back(argv[i]);
        has_launcher = has_launcher || std::strcmp(argv[i], "--launcher") == 0;
    }
    for (const int i : host_command_line::path_positions(argc, argv)) {
        std::error_code ec;
        const std::filesystem::path given = argv[i];
        if (given.empty() || given.is_absolute() || !std::filesystem::exists(given, ec)) continue;
        // This has to happen before the chdir below. Started in /home/u/play, "../discs/a.cue"
        // becomes /home/u/discs/a.cue.
        const std::filesystem::path absolute = std::filesystem::absolute(given, ec).lexically_normal();
        if (!ec) args[size_t(i)] = absolute.string();
    }
    if (!has_launcher) args.emplace_back("--launcher");

    if (g_project_root[0] && chdir(g_project_root) != 0)
        std::fprintf(stderr, "corvalith-codegen: chdir(%s) failed: %s\n", g_project_root, std::strerror(errno));

    // Comes back only on failure. The function then returns and the setup host carries on, by now
    // in the project root if the chdir worked.
    host_exec_replace(g_exe_path, args);
    std::perror("corvalith-codegen: execv product exe failed");
}

void corvalith_codegen_host_apply(OrbelLauncherCHostConfig* host, const CorvalithCodegenHostConfig* config)
{
    if (!host || !config_valid(config)) return;
    // Everything found earlier is dropped, so a second call cannot mix old paths with the new
    // configuration. g_ready becomes true only after the root, the script and the game
    // configuration are all found.
    g_ready = false;
    for (char* buffer : {g_project_root, g_cli_path, g_game_toml, g_python, g_cmake, g_build_dir, g_exe_path,
                         g_toolchain_bin, g_cli_toolchain_bin})
        buffer[0] = '\0';
    copy_names(config);
    const bool force =
        codegen_env_truthy(cfg_field(&CorvalithCodegenHostConfig::force_setup_env, "CORVALITH_FORCE_SETUP"));

    // Set before any lookup, so the setup flow and the BIOS choice are offered even when no
    // project is found.
    host->setup_flow = 1;
    host->offer_bios = 1;

    auto require_setup = [host] {
        host->setup_required = 1;
        host->setup_forced = 1;
    };

    if (!discover_project_root()) {
        if (force) require_setup();
        return;
    }
    if (!resolve_cli_path(g_project_root, g_cli_path)) {
        if (force || corvalith_codegen_host_sources_missing(config)) require_setup();
        return;
    }
    // This may be a different file from the root marker, so finding the root does not guarantee it
    // exists.
    std::string game_toml =
        codegen_path_join(g_project_root, cfg_field(&CorvalithCodegenHostConfig::game_config, "game.toml"));
    if (!host_is_file(game_toml) || !codegen_store(g_game_toml, sizeof(g_game_toml), game_toml)) return;

    g_ready = true;
    activate_toolchain_path();
    find_python();

    host->persist_setup = host_persist_setup;
    host->persist_setup_ctx = nullptr;
    // Offered only while a job stands behind it: the launcher enables the
    // button on the flag alone.
    host->generate_job = g_codegen_jobs.prepare_generate;
    host->generate_available = host->generate_job ? 1 : 0;
    host->generate_label = "Generate BIOS + game C & rebuild";
    host->generate_progress_text = "Generating BIOS + game sources…";
    host->generate_done_text = "Sources ready — building…";

    // With a known build folder the launcher can rebuild and restart by itself. Otherwise only
    // generating is offered, and the texts tell the user to rebuild by hand, replacing the done
    // text set above.
    if (resolve_build_paths()) {
        host->building_text = "Building…";
        host->build_done_text = "Build complete — restarting…";
        host->rebuild_job = g_codegen_jobs.rebuild_game;
        // As with the generate job, the flag follows the pointer, so no button is enabled without
        // a job behind it.
        host->rebuild_available = host->rebuild_job ? 1 : 0;
        host->relaunch_after_rebuild = 1;
        host->toolchain_managed = 1;
        host->toolchain_is_ready = g_codegen_jobs.toolchain_is_ready;
        host->ensure_toolchain = g_codegen_jobs.ensure_toolchain;
        host->toolchain_update_available = g_codegen_jobs.toolchain_update_available;
        host->toolchain_repair_note = g_codegen_jobs.toolchain_repair_note;
        host->pgo_job = g_codegen_jobs.pgo_optimize;
        host->pgo_progress_text = "Optimizing FMV (instrument → train → rebuild)…";
        host->pgo_done_text = "FMV optimize complete — restarting…";
        host->prepare_label = "Generate & rebuild…";
        host->prepare_tooltip = field_or(config->build_description, kDefaultBuildDescription);
    } else {
        host->generate_done_text = "Sources generated. Rebuild manually, then relaunch.";
        host->prepare_label = "Generate sources…";
        host->prepare_tooltip = field_or(config->manual_build_description, kDefaultManualBuildDescription);
    }

    host->persist_setup = host_persist_setup;
    host->persist_setup_ctx = nullptr;
    if (force || corvalith_codegen_host_sources_missing(config)) require_setup();
}

void write_sidecar_near_exe(const char* anchor, const char* name, const char* value)
{
    if (!anchor || !*anchor || !name || !*name) return;
    std::string folder = codegen_path_parent(anchor);
    // Folders longer than 1099 characters and targets longer than 1199 are skipped without a
    // message.
    if (folder.size() > 1099) return;
    std::string target = codegen_path_join(folder, name);
    if (target.size() > 1199) return;
    write_or_remove(target, value ? value : "");
}

int absolutize_existing_file(char* out, const char* path)
{
    if (!out) return 0;
    out[0] = '\0';
    if (!path || !*path) return 0;
    // The path as given comes first, which for a relative one means the working folder. Then
    // "discs/a.cue" is tried under the project root and beside the product. The first existing
    // file wins, and an absolute path is tried only as it stands.
    std::vector<std::string> candidates{path};
    if (path[0] != '/') {
        if (g_project_root[0]) candidates.push_back(codegen_path_join(g_project_root, path));
        if (g_exe_path[0]) candidates.push_back(codegen_path_join(codegen_path_parent(g_exe_path), path));
    }
    for (const std::string& candidate : candidates) {
        if (!host_is_file(candidate)) continue;
        std::string resolved;
        // If links cannot be resolved, the candidate is kept as it is, since it is known to be a
        // file.
        if (!realpath_text(candidate.c_str(), &resolved)) resolved = candidate;
        return codegen_store(out, 1100, resolved) ? 1 : 0;
    }
    return 0;
}

// Writes (or, for an empty value, removes) one side-car in the four places a
// later run looks: project root, working folder, beside the product, build folder.
static void persist_sidecar_everywhere(const char* name, const char* value)
{
    if (g_project_root[0]) write_or_remove(codegen_path_join(g_project_root, name), value);
    // The bare name refers to the working folder, so this must run before any chdir.
    write_or_remove(name, value);
    if (g_exe_path[0]) write_sidecar_near_exe(g_exe_path, name, value);
    if (g_build_dir[0]) write_sidecar_near_exe(build_dir_anchor().c_str(), name, value);
}

extern "C" int host_persist_setup(void* context, const char* disc, const char* bios)
{
    (void)context;
    // Null means no BIOS choice was made and leaves bios.cfg alone. An empty string, or a file
    // that cannot be found, stores "" and so removes the side-cars.
    if (bios) {
        g_wizard_bios_explicit = true;
        char absolute[1100];
        if (!*bios || !absolutize_existing_file(absolute, bios)) absolute[0] = '\0';
        codegen_store(g_wizard_bios, sizeof(g_wizard_bios), absolute);
        persist_sidecar_everywhere("bios.cfg", g_wizard_bios);
    }
    // An empty disc keeps any earlier disc.cfg. Unlike the BIOS path, the disc path is written
    // exactly as given.
    if (!disc || !*disc) return 0;
    persist_sidecar_everywhere("disc.cfg", disc);
    return 0;
}

void corvalith_codegen_host_relaunch_or_exit(const char* disc)
{
    char target[512];
    std::strncpy(target, g_last_relaunch_exe, sizeof(target) - 1);
    // strncpy adds no terminator when the source fills all 511 characters.
    target[sizeof(target) - 1] = '\0';
    if (!target[0]) {
        std::fputs("corvalith-codegen: relaunch requested but no path\n", stderr);
        std::exit(1);
    }
    // Checked before any side-car is touched, so a refused program leaves the saved choices as
    // they were.
    if (!may_execute(target, "relaunching")) std::exit(1);
    std::string anchor = g_exe_path[0] ? std::string(g_exe_path) : std::string(target);

    if (disc && *disc) {
        write_sidecar_near_exe(anchor.c_str(), "disc.cfg", disc);
        write_or_remove("disc.cfg", disc);
        if (g_project_root[0]) write_or_remove(codegen_path_join(g_project_root, "disc.cfg"), disc);
    }

    char bios[1100] = "";
    bool keep_bios = false;
    // Three cases: a chosen file that still exists is kept; an explicit choice without a usable
    // file clears the side-cars; with no choice in this run, an existing bios.cfg is read back.
    if (g_wizard_bios[0] && absolutize_existing_file(bios, g_wizard_bios)) {
        keep_bios = true;
    } else if (g_wizard_bios_explicit) {
        // OpenBIOS was chosen (or the chosen file is gone): no copy may bring an old BIOS back.
        write_sidecar_near_exe(anchor.c_str(), "bios.cfg", "");
        write_or_remove("bios.cfg", "");
        if (g_project_root[0]) write_or_remove(codegen_path_join(g_project_root, "bios.cfg"), "");
        if (g_build_dir[0]) write_sidecar_near_exe(build_dir_anchor().c_str(), "bios.cfg", "");
    } else {
        std::string line = host_first_line("bios.cfg", 1099);
        // The project root's copy is read only when the working folder gives no line; a line
        // naming a missing file does not lead to a second try.
        if (line.empty() && g_project_root[0]) line = host_first_line(codegen_path_join(g_project_root, "bios.cfg"), 1099);
        keep_bios = !line.empty() && absolutize_existing_file(bios, line.c_str());
    }
    if (keep_bios) {
        // The path is now absolute, so it still names the same file once the new program starts in
        // the project root.
        codegen_store(g_wizard_bios, sizeof(g_wizard_bios), bios);
        write_sidecar_near_exe(anchor.c_str(), "bios.cfg", bios);
        write_or_remove("bios.cfg", bios);
        if (g_project_root[0]) write_or_remove(codegen_path_join(g_project_root, "bios.cfg"), bios);
    }

    // Follows the writes above, because their bare file names refer to the folder the process was
    // started in.
    if (g_project_root[0] && chdir(g_project_root) != 0)
        std::fprintf(stderr, "corvalith-codegen: chdir(%s) failed: %s\n", g_project_root, std::strerror(errno));

    std::fprintf(stderr, "corvalith-codegen: relaunching %s\n", target);
    // Only "--launcher" is passed on; the disc and BIOS choices reach the new program through the
    // side-cars.
    host_exec_replace(target, {target, "--launcher"});
    std::perror("corvalith-codegen: execv failed");
    std::exit(1);
}
