// The codegen host: the part of the setup host that knows where the
// framework's project lies (project root, generator script, build folder,
// product executable), forwards to a finished product build at start-up,
// fills the codegen block of the launcher's host record, remembers the
// first-run BIOS and disc choice in side-car files and relaunches into a
// rebuilt executable. Also the per-game codegen record, the process-wide
// codegen state shared with the codegen jobs and the toolchain manager, and
// the path rules they all use.
//
// The generate, rebuild and FMV jobs (codegen_jobs.h) and the toolchain
// install/repair callbacks (toolchain_install.h) reach the host record
// through g_codegen_jobs; a null slot stays null in the record.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/orbel_launcher.h"

// ---- the per-game record ----

// Fourteen texts; a null or empty field takes its default. Valid only when
// cmake_target and exe_basename are set.
struct CorvalithCodegenHostConfig {
    const char* display_name;
    const char* project_root_env;
    const char* build_dir_env;
    const char* force_setup_env;
    const char* cli_script;
    const char* root_marker_config;
    const char* game_config;
    const char* dispatch_source;
    const char* preferred_build_dir;
    const char* cmake_target;
    const char* exe_basename;
    const char* build_description;
    const char* alternate_description;
    const char* manual_build_description;
};

extern const CorvalithCodegenHostConfig kZublCodegenConfig;

// ---- process-wide codegen state (buffer sizes include the terminator) ----

extern const CorvalithCodegenHostConfig* g_cfg;
extern char g_project_root[1024];
extern char g_display[128];
extern char g_cmake_target[256];
extern char g_exe_basename[256];
extern char g_exe_path[1100];
extern char g_build_dir[1100];
extern bool g_ready;
extern char g_cli_path[1100];
extern char g_game_toml[1100];
extern char g_python[512];
extern char g_cmake[512];
extern char g_toolchain_bin[1400];
extern char g_cli_toolchain_bin[1400];
extern char g_wizard_bios[1100];
extern bool g_wizard_bios_explicit;
extern char g_tc_repair_note[320];

// Callbacks of the codegen jobs and the toolchain manager that
// corvalith_codegen_host_apply places in the host record.
struct CodegenHostJobs {
    OrbelLauncherCJobFn prepare_generate;
    OrbelLauncherCJobFn rebuild_game;
    OrbelLauncherCJobFn pgo_optimize;
    OrbelLauncherCToolchainReadyFn toolchain_is_ready;
    OrbelLauncherCEnsureToolchainFn ensure_toolchain;
    OrbelLauncherCToolchainUpdateFn toolchain_update_available;
    OrbelLauncherCToolchainNoteFn toolchain_repair_note;
};
extern CodegenHostJobs g_codegen_jobs;

// The rebuilt executable the launcher leaves when it asks for a relaunch
// (defined by the launcher library).
extern "C" char g_last_relaunch_exe[512];

// ---- path rules ----

// folder + "/" + name; no separator when folder is empty or already ends in
// "/" or "\".
std::string codegen_path_join(const std::string& folder, const std::string& name);
// Drops trailing separators, the last component and the separators before
// it. "a" and "" give "."; "/a" gives "/" (the filesystem root, so upward
// walks stop there instead of jumping to the working folder).
std::string codegen_path_parent(const std::string& path);
// Text after the last separator that is followed by at least one character.
std::string codegen_path_last_component(const std::string& path);
// Copies text into a buffer of size bytes; false (and buffer untouched) when
// it does not fit.
bool codegen_store(char* buffer, size_t size, const std::string& text);
// Set, non-empty and not beginning with "0".
bool codegen_env_truthy(const char* name);

// Finds the generator script under folder (the record's cli_script, else
// "corvalith/corvalith_cli.py"); out is 1,100 bytes.
int resolve_cli_path(const char* folder, char* out);

// ---- project root, build paths, forwarding, relaunch ----

void corvalith_codegen_host_forward_if_built(const CorvalithCodegenHostConfig* config, int argc, char** argv);
void corvalith_codegen_host_apply(OrbelLauncherCHostConfig* host, const CorvalithCodegenHostConfig* config);
int corvalith_codegen_host_sources_missing(const CorvalithCodegenHostConfig* config);
[[noreturn]] void corvalith_codegen_host_relaunch_or_exit(const char* disc);
extern "C" int host_persist_setup(void* context, const char* disc, const char* bios);

int discover_project_root();
int resolve_build_paths();
int looks_like_project_root(const char* folder);
int walk_up_for_project_root(const char* start);
int try_vantrel_src_current(const char* start);
int resolve_host_exe_dir(char* out);  // 1,024 bytes
int host_self_exe_path(char* out);    // 1,100 bytes
int host_paths_same_file(const char* path);
void write_sidecar_near_exe(const char* anchor, const char* name, const char* value);
int absolutize_existing_file(char* out, const char* path); // 1,100 bytes

// A folder found by searching (not named by the user) is taken as a project
// root only when it belongs to this user (or root) and nobody else can write
// it: a tree planted in a shared folder must not make start-up run its binary.
// The product executable and its build folder are held to the same rule before
// they are run. On false, why (when given) says what is wrong.
// In the project root while a Generate runs, left behind when its host did
// not see the generator end, or saw it killed by a signal: the sources then
// count as missing, as they may be half replaced.
inline constexpr const char* kGenerateUnfinishedMarker = ".corvalith-generate-unfinished";
bool codegen_root_is_trusted(const char* folder, std::string* why = nullptr);
// Whether the product (and the folder holding it) may be started: owned by
// this user or root, writable by no one else, and executable here. why gets
// "<path>: <reason>".
bool codegen_may_execute(const std::string& program, std::string* why = nullptr);
