// The overlay set-up worker: when the game configuration enables the overlay
// cache, start-up runs it on a thread of its own while the launcher goes on.
// It chooses the overlay capture store (environment, then ".corvalith.env" /
// ".env" key=value files), prepares the capture history, the shard loader and
// the native blocklist, and settles the optional autocompile command. It owns
// no machine state: everything it sets belongs to the overlay loader and the
// capture writer, except the autocompile command, which the host keeps.
//
// The autocompile command is kept as an argument vector (program and
// arguments), never as one text: paths in it come from the environment,
// game.toml and the folders the capture store is found in, and a text that
// reached a shell would run whatever quotes or "$(...)" such a path holds.
// Key=value files in the folders above the executable are read only when they
// belong to this user (or root) and nobody else can write to them: the capture
// store is created and renamed onto wherever they point.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// What the worker takes from start-up (read only; environment values are
// taken on the main thread when the worker starts, so the worker never reads
// the environment while the launcher runs).
struct OverlayWorkerInputs {
    std::filesystem::path exe_dir;
    std::filesystem::path config_dir;  // folder of game.toml
    std::filesystem::path config_path; // game.toml ("" when none)
    std::string game_id;
    bool capture_history = false;
    std::string capture_persist_dir;
    uint32_t config_digest = 0;
    std::vector<uint32_t> native_block;
    std::string backend;
    bool has_autocompile_cmd = false;
    std::string autocompile_cmd;
    bool has_autocompile_cmd_tcc = false;
    std::string autocompile_cmd_tcc;
    // The environment as it was when the worker started (has_ = set).
    bool has_env_captures = false;
    std::string env_captures;           // PSX_OVERLAY_CAPTURES
    bool has_env_capture_root = false;
    std::string env_capture_root;       // PSX_OVERLAY_CAPTURE_ROOT
    bool has_env_autocompile_cmd = false;
    std::string env_autocompile_cmd;    // PSX_OVERLAY_AUTOCOMPILE_CMD
    bool has_env_autocompile_off = false;
    std::string env_autocompile_off;    // PSX_OVERLAY_AUTOCOMPILE_OFF
    bool has_env_autocompile_cwd = false;
    std::string env_autocompile_cwd;    // PSX_OVERLAY_AUTOCOMPILE_CWD
};

// Fills the environment members of inputs from the host's view of the
// environment (host_process.h).
void overlay_worker_take_environment(OverlayWorkerInputs* inputs);

// ---- key=value files ----

// The two capture settings one key=value text sets (has_ = the key appeared;
// the last line naming a key wins).
struct OverlayEnvSettings {
    bool has_captures = false;
    std::string captures;
    bool has_capture_root = false;
    std::string capture_root;
};

// Parses a key=value text: lines trimmed of white space, empty and '#' lines
// skipped, key and value split at the first '=' and trimmed, a value of two or
// more characters enclosed in matching double or single quotes loses them.
// Only PSX_OVERLAY_CAPTURES and PSX_OVERLAY_CAPTURE_ROOT are taken.
OverlayEnvSettings overlay_env_parse(const std::string& text);

// Whether a key=value file may be read: a regular file belonging to this user
// (or root) that neither its group nor others can write. why says what is
// wrong when it may not.
bool overlay_env_file_trusted(const std::filesystem::path& file, std::string* why = nullptr);

// Searches ".corvalith.env" and ".env" in config_dir, then ".corvalith.env" in
// exe_dir and its parents (eight folders in all, the filesystem root last);
// the first trusted file that sets either key ends the search. Returns false
// when none does; folder is the folder of the file found. A file that is not
// trusted is skipped with one line on standard error.
bool overlay_env_lookup(const std::filesystem::path& config_dir, const std::filesystem::path& exe_dir,
                        OverlayEnvSettings* out, std::filesystem::path* folder);

// ---- the autocompile command ----

// Splits a configured command text into words as a user would type them:
// blanks separate words, single quotes keep everything literally, double
// quotes keep everything but a backslash before '"' or '\', a backslash
// outside quotes keeps the next character. Nothing is expanded. False for an
// unbalanced quote (the command is then not used).
bool overlay_split_command(const std::string& text, std::vector<std::string>* words);

// The autocompile command the worker settled on. enabled is 0 until a
// command is chosen; argv[0] is the program.
struct OverlayAutocompile {
    int enabled = 0;
    int backend = 0; // overlay_backend_resolve's answer: 1 gcc, 3 tcc, else automatic
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::filesystem::path cache_dir;
    std::filesystem::path captures;
};
extern OverlayAutocompile g_overlay_autocompile;
// The capture store the worker handed the capture writer ("" until it did).
extern std::filesystem::path g_overlay_capture_store;

// ---- the worker ----

// The whole task, on the calling thread. Raises an error only when neither the
// chosen capture store nor the fallback beside the executable fits the
// runtime's path buffer ("overlay capture path exceeds runtime limit").
void pre_overlay_worker(const OverlayWorkerInputs& inputs);

// The worker's thread and the error it may leave for start-up to raise again.
struct OverlayWorkerThread {
    std::thread thread;
    std::exception_ptr error;
};

// Starts pre_overlay_worker on its own thread; the error slot is filled when
// the task raises.
void overlay_worker_start(OverlayWorkerThread* worker, const OverlayWorkerInputs& inputs);
// Joins a started worker (nothing for one never started). Returns false with
// the error's text when the worker raised.
bool overlay_worker_join(OverlayWorkerThread* worker, std::string* error);
