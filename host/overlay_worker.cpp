// The overlay set-up worker (see overlay_worker.h). Folder failures are
// reported and worked around; only a capture store path that fits nowhere
// raises. The shard loader and capture writer it calls belong to the
// execution core.
#include "host/overlay_worker.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "config/regular_file.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "runtime/core/overlay/overlay.h"
// The native blocklist table has no entry point of its own: the worker
// appends to it as the loader's own environment seeding does.
#include "runtime/core/overlay/overlay_internal.h"

namespace fs = std::filesystem;

// Chooses where overlay captures are written, readies the capture writer and shard loader, and
// settles on an optional autocompile command. Start-up first copies the environment into
// OverlayWorkerInputs, then a thread runs the set-up on its own copy of those inputs, and the join
// hands back any error. Within the set-up the store comes first, because both the bundled command
// line and the published settings carry its final path. The two globals here hold the results and
// are written from the worker's thread, so a reader needs the join before relying on them.
OverlayAutocompile g_overlay_autocompile;
std::filesystem::path g_overlay_capture_store;

namespace {

// The terminating zero counts too: install_store accepts up to 767 characters and refuses 768.
constexpr size_t kCapturePathBytes = 768;     // the capture writer's path buffer
constexpr size_t kEnvFileMaxBytes = 1 << 20;  // a key=value file is a few lines
constexpr int kEnvFolders = 8;                // the executable's folder and seven above it
constexpr const char* kStoreName = "overlay_captures.json";
constexpr const char* kKeyCaptures = "PSX_OVERLAY_CAPTURES";
constexpr const char* kKeyCaptureRoot = "PSX_OVERLAY_CAPTURE_ROOT";

std::string trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// A relative value is joined to the folder of whatever named it: "caps" with base /cfg becomes
// /cfg/caps, while /data/caps stays as it is.
fs::path resolve_capture_path(const std::string& value, const fs::path& base)
{
    const fs::path path = value;
    return path.is_absolute() ? path : base / path;
}

// One key=value file: the settings it makes when it may be read and sets
// either key.
bool read_env_file(const fs::path& file, OverlayEnvSettings* out)
{
    // An absent file is the usual case in the folder search, so it is passed over without a
    // message; only a file that exists but is refused gets one.
    if (!host_is_file(file.string())) return false;
    std::string why;
    if (!overlay_env_file_trusted(file, &why)) {
        std::fprintf(stderr, "corvalith: ignoring %s: %s\n", file.c_str(), why.c_str());
        return false;
    }
    std::string text;
    if (!CorvalithV4::read_regular_file_head(file, kEnvFileMaxBytes, &text)) return false;
    OverlayEnvSettings settings = overlay_env_parse(text);
    // A key with an empty value still counts as set here, so a file holding just
    // "PSX_OVERLAY_CAPTURES=" ends the search and leaves the store at its default place. When
    // neither key appears, out stays untouched and the search goes on.
    if (!settings.has_captures && !settings.has_capture_root) return false;
    *out = settings;
    return true;
}

// Creates the store's folder; "" with the reason when that fails.
bool create_parent(const fs::path& store, std::string* error)
{
    const fs::path parent = store.parent_path();
    // A bare file name has no parent, and the working folder needs no creating.
    if (parent.empty()) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // An error is overlooked when the folder is there all the same, since that is all the store
    // needs.
    if (ec && !host_is_dir(parent.string())) {
        *error = ec.message();
        return false;
    }
    return true;
}

// Works on the text alone and resolves no symbolic links: "./overlay_captures.json" becomes
// "overlay_captures.json", and "a/../b.json" becomes "b.json".
fs::path normalised_store(const fs::path& path)
{
    const fs::path normal = path.lexically_normal();
    return normal.empty() ? fs::path(kStoreName) : normal;
}

// Gives the writer a store that fits its buffer; false when the path is too long.
bool install_store(const fs::path& store)
{
    const std::string text = store.string();
    if (text.size() >= kCapturePathBytes) {
        std::fprintf(stderr, "corvalith: overlay capture path is too long (%zu bytes)\n", text.size());
        return false;
    }
    // The global is set only after the writer has accepted the path, so it does not name a store
    // that was refused.
    if (!overlay_capture_set_store(text.c_str())) return false;
    preserve_writer_start();
    g_overlay_capture_store = store;
    return true;
}

const char* backend_name(int backend)
{
    // Used for the log line only; a number other than 1 or 3 reads as "auto".
    return backend == 1 ? "gcc" : backend == 3 ? "tcc" : "auto";
}

// The command of the tcc tier from the toolchain shipped beside the
// executable, or none when it is not there.
bool bundled_tcc_command(const OverlayWorkerInputs& in, const fs::path& store, const fs::path& cache,
                         std::vector<std::string>* argv)
{
    const fs::path toolchain = in.exe_dir / "overlay_toolchain";
    const fs::path python = toolchain / "python" / "bin" / "python3";
    // The interpreter stands for the whole toolchain. When it is missing argv is left alone, so
    // the caller can still try the tcc command of game.toml.
    if (!host_is_file(python.string())) {
        std::printf("corvalith: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                    toolchain.c_str());
        return false;
    }
    *argv = {python.string(),
             (toolchain / "compile_overlays.py").string(),
             "--captures",
             store.string(),
             "--game-toml",
             in.config_path.empty() ? std::string("game.toml") : in.config_path.string(),
             "--recompiler",
             (toolchain / "corvalith-game.exe").string(),
             "--runtime-include",
             (toolchain / "include").string(),
             "--out-dir",
             cache.string()};
    if (g_psx_cps_mode) argv->push_back("--cps");
    for (const char* word : {"--compiler", "tcc", "--tcc"}) argv->push_back(word);
    // This is the value of the "--tcc" word the loop appended last, so nothing may be pushed
    // between the two.
    argv->push_back((toolchain / "tcc" / "tcc").string());
    std::printf("corvalith: tcc tier using bundled toolchain (%s)\n", toolchain.c_str());
    return true;
}

// A configured command as words; an unbalanced quote leaves none.
bool configured_command(const std::string& text, const char* what, std::vector<std::string>* argv)
{
    // argv is emptied on failure as well, so a refused text also discards a command chosen
    // earlier. An empty text is turned down without a message.
    if (!overlay_split_command(text, argv) || argv->empty()) {
        if (!text.empty())
            std::fprintf(stderr, "corvalith: overlay autocompile command from %s ignored: unbalanced quotes\n",
                         what);
        argv->clear();
        return false;
    }
    return true;
}

} // namespace

void overlay_worker_take_environment(OverlayWorkerInputs* in)
{
    // The flags keep "unset" apart from "set but empty". For the command the difference matters:
    // an empty PSX_OVERLAY_AUTOCOMPILE_CMD removes the configured one, whereas empty capture
    // values count as unset.
    in->has_env_captures = host_env_get(kKeyCaptures, &in->env_captures);
    in->has_env_capture_root = host_env_get(kKeyCaptureRoot, &in->env_capture_root);
    in->has_env_autocompile_cmd = host_env_get("PSX_OVERLAY_AUTOCOMPILE_CMD", &in->env_autocompile_cmd);
    in->has_env_autocompile_off = host_env_get("PSX_OVERLAY_AUTOCOMPILE_OFF", &in->env_autocompile_off);
    in->has_env_autocompile_cwd = host_env_get("PSX_OVERLAY_AUTOCOMPILE_CWD", &in->env_autocompile_cwd);
}

OverlayEnvSettings overlay_env_parse(const std::string& text)
{
    OverlayEnvSettings settings;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed ends at the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits, so "K=a=b" gives the value "a=b".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trim(line.substr(0, equals));
        std::string value = trim(line.substr(equals + 1));
        // The length test keeps a lone quote, which is both front and back, from making size() - 2
        // wrap around. One pair is removed, no more.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == kKeyCaptures) {
            settings.has_captures = true;
            settings.captures = value;
        } else if (key == kKeyCaptureRoot) {
            settings.has_capture_root = true;
            settings.capture_root = value;
        }
    }
    return settings;
}

bool overlay_env_file_trusted(const fs::path& file, std::string* why)
{
    if (!host_is_file(file.string())) {
        if (why) *why = "it is not a regular file";
        return false;
    }
    return host_path_is_trusted(file.string(), why);
}

bool overlay_env_lookup(const fs::path& config_dir, const fs::path& exe_dir, OverlayEnvSettings* out,
                        fs::path* folder)
{
    std::vector<fs::path> files;
    if (!config_dir.empty()) {
        files.push_back(config_dir / ".corvalith.env");
        files.push_back(config_dir / ".env");
    }
    std::error_code ec;
    // Made absolute so that parent_path can climb; a relative "bin" would end after a single
    // folder. If that fails the path is empty and only the configuration folder is searched.
    fs::path dir = exe_dir.empty() ? fs::path() : fs::absolute(exe_dir, ec);
    for (int level = 0; !dir.empty() && level < kEnvFolders; ++level) {
        files.push_back(dir / ".corvalith.env");
        const fs::path parent = dir.parent_path();
        // The root is its own parent, which ends the climb early: /opt/game gives /opt/game, /opt
        // and /, three folders instead of eight.
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
    for (const fs::path& file : files) {
        // The first file that sets a key wins outright; settings from several files are not
        // merged.
        if (!read_env_file(file, out)) continue;
        if (folder) *folder = file.parent_path();
        return true;
    }
    return false;
}

bool overlay_split_command(const std::string& text, std::vector<std::string>* words)
{
    words->clear();
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string still makes an argument: a "" b
    // gives three words.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word.push_back(c);
        } else if (quote == '"') {
            if (c == '"') {
                // A closing quote does not end the word, so ab"c d"e is the single word "abc de".
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                word.push_back(text[++i]);
            } else {
                // Other backslashes inside double quotes stay in the word together with the
                // character after them.
                word.push_back(c);
            }
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word.push_back(text[++i]);
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (quote) {
        words->clear();
        return false;
    }
    // The last word has no blank after it to push it.
    if (in_word) words->push_back(word);
    return true;
}

void pre_overlay_worker(const OverlayWorkerInputs& in)
{
    // Cleared first, so a run that raises leaves no path from an earlier one.
    g_overlay_capture_store.clear();
    const fs::path cache = in.exe_dir / "cache";
    const fs::path fallback = normalised_store(in.exe_dir / kStoreName);

    // Where the capture store goes: the environment (relative to the
    // configuration folder), else the first key=value file that names it
    // (relative to that file's folder), else beside the executable.
    OverlayEnvSettings settings;
    fs::path base = in.config_dir;
    // One non-empty variable is enough to leave the key=value files unread, so the two sources do
    // not mix.
    const bool from_env = (in.has_env_captures && !in.env_captures.empty()) ||
                          (in.has_env_capture_root && !in.env_capture_root.empty());
    if (from_env) {
        settings.has_captures = in.has_env_captures && !in.env_captures.empty();
        settings.captures = in.env_captures;
        settings.has_capture_root = in.has_env_capture_root && !in.env_capture_root.empty();
        settings.capture_root = in.env_capture_root;
    } else {
        overlay_env_lookup(in.config_dir, in.exe_dir, &settings, &base);
    }

    // An exact store path beats a root. A root gets a folder for each game: root "caps", base /cfg
    // and game G1 give /cfg/caps/G1/overlay_captures.json.
    fs::path store;
    if (settings.has_captures && !settings.captures.empty())
        store = resolve_capture_path(settings.captures, base);
    else if (settings.has_capture_root && !settings.capture_root.empty())
        store = resolve_capture_path(settings.capture_root, base) / in.game_id / kStoreName;
    else
        store = in.exe_dir / kStoreName;

    std::string error;
    if (!create_parent(store, &error)) {
        std::fprintf(stderr, "corvalith: cannot create overlay capture store %s: %s\n",
                     store.parent_path().c_str(), error.c_str());
        store = in.exe_dir / kStoreName;
    }
    store = normalised_store(store);
    // A path too long for the buffer or turned down by the writer leads to the fallback. Its
    // folder result is not checked, because only a second refusal here is fatal.
    if (!install_store(store)) {
        store = fallback;
        create_parent(store, &error);
        if (!install_store(store)) throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    std::printf("corvalith: additive overlay capture store = %s (+ .d history)\n", store.c_str());

    const char* history_dir = nullptr;
    // Declared outside the block because history_dir points into its text and must stay valid
    // until the configure call. The pointer stays null when history is off, unnamed or its folder
    // cannot be made.
    fs::path history;
    if (in.capture_history && !in.capture_persist_dir.empty()) {
        history = resolve_capture_path(in.capture_persist_dir, in.config_dir);
        std::error_code ec;
        fs::create_directories(history, ec);
        if (ec && !host_is_dir(history.string()))
            std::fprintf(stderr, "corvalith: cannot create overlay capture history %s: %s\n", history.c_str(),
                         ec.message().c_str());
        else
            history_dir = history.c_str();
    }
    overlay_capture_configure_history(in.capture_history ? 1 : 0, history_dir, in.game_id.c_str());

    overlay_loader_init(cache.c_str(), in.game_id.c_str(), in.config_digest);

    for (uint32_t address : in.native_block) {
        // Clears the top three bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and take
        // one entry.
        const uint32_t physical = address & 0x1FFFFFFFu;
        bool present = false;
        for (int i = 0; i < s_native_block_n; ++i) present = present || s_native_block[i] == physical;
        // Duplicates and entries beyond the table's capacity are dropped; the count printed below
        // is that of the configured list.
        if (!present && s_native_block_n < static_cast<int>(kOvlNativeBlockMax)) s_native_block[s_native_block_n++] = physical;
    }
    if (!in.native_block.empty())
        std::printf("corvalith: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                    in.native_block.size() == 1 ? "y" : "ies");

    // The autocompile command.
    g_overlay_autocompile = OverlayAutocompile{};
    const bool autocompile_switch = in.has_autocompile_cmd;
    const char* configured_backend = in.backend.empty() ? nullptr : in.backend.c_str();
    // The toolchain is probed only when game.toml has a command, since && stops at a false switch.
    const int backend =
        overlay_backend_resolve(configured_backend, autocompile_switch && autocompile_toolchain_available() != 0);
    std::vector<std::string> argv;
    // For tcc the shipped toolchain comes before the tcc command of game.toml; the general command
    // is not used for this backend.
    if (backend == 3) {
        if (!bundled_tcc_command(in, store, cache, &argv) && in.has_autocompile_cmd_tcc)
            configured_command(in.autocompile_cmd_tcc, "game.toml", &argv);
    } else if (in.has_autocompile_cmd) {
        configured_command(in.autocompile_cmd, "game.toml", &argv);
    }
    // Comes after both branches so that it replaces whatever they chose, for either backend.
    if (in.has_env_autocompile_cmd) {
        configured_command(in.env_autocompile_cmd, "PSX_OVERLAY_AUTOCOMPILE_CMD", &argv);
        std::printf("corvalith: overlay autocompile command overridden by environment\n");
    }
    // Only the first character counts: "1" or "yes" switches off, while "0" or an empty value does
    // not.
    const bool switched_off = in.has_env_autocompile_off && !in.env_autocompile_off.empty() &&
                              in.env_autocompile_off[0] != '0';
    if (switched_off) {
        std::printf("corvalith: overlay autocompile disabled by environment\n");
    } else if (!argv.empty()) {
        g_overlay_autocompile.argv = argv;
        g_overlay_autocompile.backend = backend;
        g_overlay_autocompile.cache_dir = cache;
        g_overlay_autocompile.captures = store;
        g_overlay_autocompile.cwd = in.has_env_autocompile_cwd && !in.env_autocompile_cwd.empty()
                                        ? fs::path(in.env_autocompile_cwd)
                                        : in.config_dir;
        // Stays 0 from the reset above when there is no command or it was switched off, with the
        // other members empty as well.
        g_overlay_autocompile.enabled = 1;
        std::printf("corvalith: overlay autocompile enabled (%s); cache=%s; captures=%s\n", backend_name(backend),
                    cache.c_str(), store.c_str());
    }
    overlay_backend_resolve(configured_backend, autocompile_switch && autocompile_toolchain_available() != 0);
}

void overlay_worker_start(OverlayWorkerThread* worker, const OverlayWorkerInputs& inputs)
{
    worker->error = nullptr;
    // inputs is copied into the thread, so the caller's may go out of scope. worker is held by
    // pointer and must stay in place until the join.
    worker->thread = std::thread([worker, inputs] {
        try {
            pre_overlay_worker(inputs);
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is stored
            // for the join to report.
            worker->error = std::current_exception();
        }
    });
}

bool overlay_worker_join(OverlayWorkerThread* worker, std::string* error)
{
    // The join must come before error is read, because the thread may still be writing it.
    if (worker->thread.joinable()) worker->thread.join();
    if (!worker->error) return true;
    std::exception_ptr raised = worker->error;
    // Cleared so that the failure is reported once; a second join returns true.
    worker->error = nullptr;
    try {
        std::rethrow_exception(raised);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "unknown error";
    }
    return false;
}
