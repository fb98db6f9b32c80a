// The codegen host's shared pieces: the Skarnholt codegen record, the
// process-wide state buffers, the job and toolchain callbacks the host record
// gets, the truthy rule, the path rules and the generator-script lookup. The operations that fill the state live in
// codegen_host.cpp and toolchain.cpp.
#include "host/codegen_host.h"

#include <cstring>

#include "host/codegen_jobs.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "host/toolchain_install.h"

// Keeps the codegen host's state in fixed-size buffers and gives the rest of the host small
// helpers to fill them. Text enters a buffer through codegen_store, which refuses what does not
// fit instead of cutting it. resolve_cli_path ties the helpers together: it joins a folder with
// each candidate script, tests the file and stores the first that exists. The path helpers work on
// text alone, accept both slash kinds and never touch the disk. g_cfg starts null, so readers need
// a fallback until it is set.
const CorvalithCodegenHostConfig kZublCodegenConfig = {
    "Skarnholt",
    "ZUBL_PROJECT_ROOT",
    "ZUBL_BUILD_DIR",
    "ZUBL_FORCE_SETUP",
    "corvalith/corvalith_cli.py",
    "game.toml",
    "game.toml",
    "generated/SLUS_905.01_dispatch.c",
    "build-release",
    "psx-runtime",
    "Skarnholt_Vorudozaze",
    "Uses your Skarnholt (USA) disc with the local corvalith SDK to generate OpenBIOS (+ optional SCPH1001) and "
    "game C, then cmake --build. The playable build lives under build-release/; reopening this setup exe forwards "
    "there. You must legally own this disc.",
    "Uses your disc with the local corvalith SDK to generate BIOS + game C, then quits and rebuilds via a helper. "
    "Afterward this setup exe forwards to build-release/ (bios, mods, settings). You must legally own this disc.",
    "Uses your disc with the local corvalith SDK to generate BIOS + game C. Rebuild into build-release/, then "
    "relaunch this setup exe (it forwards to the product build).",
};

const CorvalithCodegenHostConfig* g_cfg = nullptr;
char g_project_root[1024];
char g_display[128];
char g_cmake_target[256];
char g_exe_basename[256];
char g_exe_path[1100];
char g_build_dir[1100];
bool g_ready = false;
char g_cli_path[1100];
char g_game_toml[1100];
char g_python[512];
char g_cmake[512];
char g_toolchain_bin[1400];
char g_cli_toolchain_bin[1400];
char g_wizard_bios[1100];
bool g_wizard_bios_explicit = false;
char g_tc_repair_note[320];

// The entries are matched to the record's members by position, so their order here must follow the
// declaration of CodegenHostJobs.
CodegenHostJobs g_codegen_jobs = {host_prepare_generate,
                                  host_rebuild_game,
                                  host_pgo_optimize,
                                  host_toolchain_is_ready,
                                  host_ensure_toolchain_with_progress,
                                  host_toolchain_update_available,
                                  host_toolchain_repair_note};

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

constexpr const char* kDefaultCliScript = "corvalith/corvalith_cli.py";

} // namespace

std::string codegen_path_join(const std::string& folder, const std::string& name)
{
    // An empty folder gives the bare name; adding a slash would turn a relative name into one at
    // the root.
    if (folder.empty()) return name;
    if (is_separator(folder.back())) return folder + name;
    return folder + "/" + name;
}

// Trailing separators are skipped before the last component is dropped. For "/games/disc/" the end
// index goes 12, 11, 7, 6, which leaves "/games".
std::string codegen_path_parent(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return path.empty() ? "." : path.substr(0, 1); // "" or only separators
    while (end > 0 && !is_separator(path[end - 1])) --end;       // drop the last component
    if (end == 0) return ".";                                     // no folder part
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return path.substr(0, 1); // "/a" -> "/"
    return path.substr(0, end);
}

// "a/b//" gives "b"; a path of separators only, or an empty one, gives "".
std::string codegen_path_last_component(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_separator(path[start - 1])) --start;
    return path.substr(start, end - start);
}

bool codegen_store(char* buffer, size_t size, const std::string& text)
{
    // The size counts the terminator: a 128-byte buffer takes 127 characters. On refusal the
    // buffer keeps its old text.
    if (!buffer || size == 0 || text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool codegen_env_truthy(const char* name)
{
    return host_env_truthy(name);
}

// out must have room for 1100 bytes, which the pointer cannot prove. Returns 1 when a script was
// found, else 0.
int resolve_cli_path(const char* folder, char* out)
{
    if (!folder || !out) return 0;
    const char* script = (g_cfg && g_cfg->cli_script && *g_cfg->cli_script) ? g_cfg->cli_script : kDefaultCliScript;
    // The configured script is tried first, so the default serves only when that one is absent
    // from the folder.
    for (const char* candidate : {script, kDefaultCliScript}) {
        std::string path = codegen_path_join(folder, candidate);
        // The length test comes first, so the store below cannot fail and its result needs no
        // check.
        if (path.size() < 1100 && host_is_file(path)) {
            codegen_store(out, 1100, path);
            return 1;
        }
    }
    // A miss clears out so that no earlier path is taken for a result; the null-argument return
    // above leaves it untouched.
    out[0] = '\0';
    return 0;
}
