// Toolchain search, activation, interpreter and cmake lookup, pack versions,
// the compile-and-link health probe and the small file-system helpers the
// toolchain manager shares. Nothing here words a message: every failure is a
// 0 result and the callers explain it.
#include "host/toolchain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/codegen_host.h"
#include "config/regular_file.h"
#include "host/host_files.h"
#include "host/host_process.h"

namespace {

constexpr size_t kEnvValueMax = 8191;
constexpr const char* kDefaultMinVersion = "1.0.14";
constexpr const char* kPackDirVariables[] = {"VANTREL_TOOLCHAIN_DIR", "CORVALITH_TOOLCHAIN_DIR", "TOOLCHAIN_DIR",
                                             "KDW_TOOLCHAIN_DIR"};

std::string env_or_empty(const char* name)
{
    std::string value;
    host_env_get(name, &value);
    return value;
}

// Cuts at the end and by bytes, so in a ":"-list the folders in front survive and the tail is what
// gets lost.
std::string cut_env_value(std::string value)
{
    if (value.size() > kEnvValueMax) value.resize(kEnvValueMax);
    return value;
}

bool folder_holds_cmake(const std::string& bin)
{
    return host_is_dir(bin) && host_is_file(codegen_path_join(bin, "cmake"));
}

// Prepends folder to a ":"-list variable unless the list already mentions it.
void prepend_unless_present(const char* name, const std::string& folder)
{
    std::string old = env_or_empty(name);
    if (old.empty()) {
        host_env_set(name, cut_env_value(folder));
    } else if (old.find(folder) == std::string::npos) {
        host_env_set(name, cut_env_value(folder + ":" + old));
    }
}

// The toolchain search into a buffer of the given size, as a string.
std::string search_bin(size_t size)
{
    std::vector<char> buffer(size);
    if (!resolve_toolchain_bin(buffer.data(), size)) return "";
    return buffer.data();
}

// A pack the readiness check moved aside as broken: never found again, or
// every later check would pick it up and move it once more.
bool is_quarantined_name(const std::string& name)
{
    static constexpr std::string_view kSuffix = ".broken";
    // The length test has to come first: for a name shorter than the suffix the unsigned
    // subtraction would wrap. "pack.broken" has 11 characters, so its last 7 are compared from
    // position 4.
    return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool min_version_disabled(const std::string& value)
{
    if (value == "0") return true;
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char c : value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "off" || lower == "none";
}

} // namespace

int pack_root_has_cmake_direct(const char* folder)
{
    if (!folder || !*folder) return 0;
    return host_is_file(codegen_path_join(codegen_path_join(folder, "bin"), "cmake")) ? 1 : 0;
}

// Finds the bin folder of a pack that is either folder itself or one of its direct children; it
// never looks deeper. With several packs side by side, the first one readdir yields wins, and that
// order is not sorted.
int resolve_toolchain_bin_under(const char* folder, char* out, size_t size)
{
    if (!folder || !*folder || !out || size == 0 || !host_is_dir(folder)) return 0;
    std::string bin = codegen_path_join(folder, "bin");
    std::string cmake = codegen_path_join(bin, "cmake");
    if (bin.size() <= 1099 && cmake.size() <= 1199 && host_is_file(cmake)) return codegen_store(out, size, bin) ? 1 : 0;

    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int found = 0;
    while (struct dirent* entry = readdir(dir)) {
        // The dot test drops "." and ".." along with hidden folders, so the scan can neither
        // return to folder nor climb to its parent.
        if (entry->d_name[0] == '.' || is_quarantined_name(entry->d_name)) continue;
        std::string candidate = codegen_path_join(folder, entry->d_name);
        if (!host_is_dir(candidate)) continue;
        std::string candidate_bin = codegen_path_join(candidate, "bin");
        std::string candidate_cmake = codegen_path_join(candidate_bin, "cmake");
        if (candidate_bin.size() > 1099 || candidate_cmake.size() > 1199) continue;
        if (host_is_file(candidate_cmake)) {
            found = codegen_store(out, size, candidate_bin) ? 1 : 0;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Turns a folder that is a pack, or that wraps one, into the pack's root. If only
// "/c/latest/pack-1/bin/cmake" exists, "/c/latest" gives "/c/latest/pack-1". The buffer out must
// hold 1400 bytes, since no size is passed.
int unwrap_toolchain_pack_root(const char* folder, char* out)
{
    if (!folder || !*folder || !out) return 0;
    if (pack_root_has_cmake_direct(folder)) return codegen_store(out, 1400, folder) ? 1 : 0;
    char bin[1400];
    if (!resolve_toolchain_bin_under(folder, bin, sizeof(bin))) return 0;
    std::string root = codegen_path_parent(bin);
    if (!pack_root_has_cmake_direct(root.c_str())) return 0;
    return codegen_store(out, 1400, root) ? 1 : 0;
}

// Fills bases in order of preference and returns how many rows are used. The caller must supply a
// row for each entry of kSources, six now; a new source means enlarging the array in
// resolve_toolchain_bin too.
int collect_toolchain_cache_bases(char (*bases)[1400])
{
    if (!bases) return 0;
    struct Source {
        const char* variable;
        const char* suffix;
    };
    static constexpr Source kSources[] = {
        {"VANTREL_TOOLCHAIN_CACHE", ""},
        {"VANTREL_DATA_HOME", "toolchains/cmake-clang-v1"},
        {"XDG_DATA_HOME", "vantrel/toolchains/cmake-clang-v1"},
        {"XDG_DATA_HOME", "corvalith/toolchains/cmake-clang-v1"},
        {"HOME", ".local/share/vantrel/toolchains/cmake-clang-v1"},
        {"HOME", ".local/share/corvalith/toolchains/cmake-clang-v1"},
    };
    int count = 0;
    for (const Source& source : kSources) {
        std::string value = env_or_empty(source.variable);
        if (value.empty()) continue;
        std::string base = *source.suffix ? codegen_path_join(value, source.suffix) : value;
        if (base.size() > 1399) continue;
        bool duplicate = false;
        // Two variables can lead to one folder: XDG_DATA_HOME "/home/u/.local/share" and HOME
        // "/home/u" give the same vantrel base. Only the earlier entry is kept, so the folder is
        // not searched twice.
        for (int i = 0; i < count; ++i) duplicate = duplicate || base == bases[i];
        if (duplicate) continue;
        codegen_store(bases[count++], 1400, base);
    }
    return count;
}

// The first hit wins: the command line's folder, the pack variables, the project's stamp, the
// project's toolchain folder, then the caches. Because activate_toolchain_path sets
// VANTREL_TOOLCHAIN_DIR, a later search in the same process meets the activated pack's root ahead
// of the project and the caches.
int resolve_toolchain_bin(char* out, size_t size)
{
    if (!out || size == 0) return 0;
    if (g_cli_toolchain_bin[0] && folder_holds_cmake(g_cli_toolchain_bin))
        return codegen_store(out, size, g_cli_toolchain_bin) ? 1 : 0;

    for (const char* variable : kPackDirVariables) {
        std::string value = env_or_empty(variable);
        if (!value.empty() && resolve_toolchain_bin_under(value.c_str(), out, size)) return 1;
    }

    if (g_project_root[0]) {
        std::string toolchain = codegen_path_join(g_project_root, "toolchain");
        std::string stamp = codegen_path_join(toolchain, ".corvalith-bin");
        if (host_is_file(stamp)) {
            // Trailing tabs are kept on purpose: the stamp is ours and never has them.
            std::string bin = host_first_line(stamp, 1399, "\r\n ");
            // A stamp is only a hint: when the folder it names no longer holds cmake, the search
            // goes on with the toolchain folder itself.
            if (!bin.empty() && folder_holds_cmake(bin) && codegen_store(out, size, bin)) return 1;
        }
        if (resolve_toolchain_bin_under(toolchain.c_str(), out, size)) return 1;
    }

    char bases[6][1400];
    int count = collect_toolchain_cache_bases(bases);
    for (int i = 0; i < count; ++i) {
        // The empty leaf stands for the base itself and comes last, so other packs lying directly
        // in the base are considered only after "latest" and "offline" gave nothing.
        for (const char* leaf : {"latest", "offline", ""}) {
            std::string folder = *leaf ? codegen_path_join(bases[i], leaf) : std::string(bases[i]);
            if (resolve_toolchain_bin_under(folder.c_str(), out, size)) return 1;
        }
    }
    return 0;
}

int python_exe_under_py_root(const char* folder, char* out, size_t size)
{
    if (!folder || !*folder || !out || size == 0 || !host_is_dir(folder)) return 0;
    for (const char* relative : {"bin/python3", "bin/python", "x86_64-apple-darwin/bin/python3"}) {
        std::string candidate = codegen_path_join(folder, relative);
        if (candidate.size() <= 1199 && host_is_file(candidate)) return codegen_store(out, size, candidate) ? 1 : 0;
    }
    return 0;
}

// Makes the found pack the one this process and its later children use, by rewriting environment
// variables. The old g_toolchain_bin is cleared first, so a failed search leaves it empty and the
// environment as it was.
void activate_toolchain_path()
{
    g_toolchain_bin[0] = '\0';
    if (!resolve_toolchain_bin(g_toolchain_bin, sizeof(g_toolchain_bin))) return;
    std::string bin = g_toolchain_bin;
    std::string pack_root = codegen_path_parent(bin);

    char python[1400] = "";
    std::string python_bin;
    // A pack without its own Python is fine: python_bin stays empty, and neither PATH nor
    // VANTREL_PYTHON gets a Python entry from it.
    if (python_exe_under_py_root(codegen_path_join(pack_root, "python").c_str(), python, sizeof(python)))
        python_bin = codegen_path_parent(python);

    // The pack's folders go in front; copies of them further back are dropped,
    // so activating again and again never pushes the system folders out.
    std::string path = python_bin.empty() ? bin : python_bin + ":" + bin;
    std::string old_path;
    if (host_env_get("PATH", &old_path)) {
        size_t start = 0;
        for (;;) {
            // Walks the old list piece by piece and compares whole folders. With bin "/p/bin" and
            // no pack Python, "/usr/bin:/p/bin:/bin" becomes "/p/bin:/usr/bin:/bin"; the order of
            // the remaining folders is kept.
            const size_t end = old_path.find(':', start);
            const std::string folder = old_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (folder != bin && (python_bin.empty() || folder != python_bin)) path += ":" + folder;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    host_env_set("PATH", cut_env_value(path));

    // find_python reads this variable before anything else, so after activation it settles on the
    // pack's interpreter.
    if (python[0]) host_env_set("VANTREL_PYTHON", cut_env_value(python));
    if (!pack_root.empty()) {
        host_env_set("VANTREL_TOOLCHAIN_DIR", cut_env_value(pack_root));
        host_env_set("ZLIB_ROOT", cut_env_value(pack_root));
        prepend_unless_present("CMAKE_PREFIX_PATH", pack_root);
    }
    std::string lib = codegen_path_join(pack_root, "lib");
    if (host_is_dir(lib)) prepend_unless_present("LD_LIBRARY_PATH", lib);
}

// Leaves the interpreter in g_python, trying the variables, then the pack, then PATH. A hit on
// PATH stores just the bare name, so g_python is not necessarily a path to a file.
int find_python()
{
    for (const char* variable : {"VANTREL_PYTHON", "PYTHON"}) {
        std::string value = env_or_empty(variable);
        if (!value.empty() && host_is_file(value) && codegen_store(g_python, sizeof(g_python), value)) return 1;
    }
    std::string bin = search_bin(1400);
    if (!bin.empty()) {
        std::string py_root = codegen_path_join(codegen_path_parent(bin), "python");
        if (python_exe_under_py_root(py_root.c_str(), g_python, sizeof(g_python))) return 1;
    }
    for (const char* name : {"python3", "python"}) {
        if (host_find_on_path(name, nullptr)) return codegen_store(g_python, sizeof(g_python), name) ? 1 : 0;
    }
    return 0;
}

// Same order as find_python: variable, pack, PATH. The bare "cmake" stored for a PATH hit matters
// to host_portable_cmake_ready, which asks for g_cmake to be a file and so normally turns such a
// hit down.
int find_cmake()
{
    std::string value = env_or_empty("CMAKE");
    if (!value.empty() && host_is_file(value) && codegen_store(g_cmake, sizeof(g_cmake), value)) return 1;
    std::string bin = search_bin(1100);
    if (!bin.empty()) {
        std::string cmake = codegen_path_join(bin, "cmake");
        if (host_is_file(cmake) && codegen_store(g_cmake, sizeof(g_cmake), cmake)) return 1;
    }
    if (host_find_on_path("cmake", nullptr)) return codegen_store(g_cmake, sizeof(g_cmake), "cmake") ? 1 : 0;
    return 0;
}

int read_pack_version(const char* pack_root, char* out, size_t size)
{
    return read_pack_version_head(pack_root, 4095, out, size);
}

// Looks for the text of the key in the first examined_bytes rather than parsing JSON, so the first
// "version" in that stretch decides. A value too long for out is shortened and still reported as
// found.
int read_pack_version_head(const char* pack_root, size_t examined_bytes, char* out, size_t size)
{
    if (!out || size < 2) return 0;
    out[0] = '\0';
    if (!pack_root || !*pack_root) return 0;
    std::string path = codegen_path_join(pack_root, "vantrel-toolchain.json");
    if (path.size() > 1399) return 0;
    std::string examined;
    if (!CorvalithV4::read_regular_file_head(path, examined_bytes, &examined)) return 0;
    const size_t length = examined.size();

    size_t key = examined.find("\"version\"");
    if (key == std::string::npos) return 0;
    // The 9 is the length of the key with both its quotes. In {"version": "1.0.14"} the key is at
    // 1, the search resumes at 10, the opening quote is at 12 and the closing one at 19, which
    // leaves six characters.
    size_t open = examined.find('"', key + 9);
    if (open == std::string::npos) return 0;
    size_t close = examined.find('"', open + 1);
    std::string value = examined.substr(open + 1, (close == std::string::npos ? length : close) - open - 1);
    if (value.size() > size - 1) value.resize(size - 1);
    std::memcpy(out, value.c_str(), value.size() + 1);
    return value.empty() ? 0 : 1;
}

bool make_private_temp_dir(const char* prefix, std::string* dir, std::string* base)
{
    // The system's temporary folder: TMPDIR when it names a usable folder,
    // else /tmp, so that a bad TMPDIR does not stop the work.
    std::string tmpdir;
    host_env_get("TMPDIR", &tmpdir);
    for (const std::string& candidate : {tmpdir, std::string("/tmp")}) {
        if (candidate.empty()) continue;
        // mkdtemp needs the six X's at the very end and overwrites them in place, so pattern holds
        // the real folder name after success. The folder is new and open to its owner only.
        std::string pattern = codegen_path_join(candidate, std::string(prefix) + "XXXXXX");
        if (mkdtemp(pattern.data())) {
            *dir = pattern;
            if (base) *base = candidate;
            return true;
        }
    }
    return false;
}

// Compares dotted numbers part by part, giving -1, 0 or 1. Parts count as numbers, so "1.0.9" is
// below "1.0.14". Reading stops at the first part that does not start with a digit, so "1.2-rc1"
// equals "1.2". Null counts as an empty version, below every version that starts with a digit.
int version_cmp(const char* a, const char* b)
{
    const char* pa = a ? a : "";
    const char* pb = b ? b : "";
    auto skip_v = [](const char* p) {
        return ((p[0] == 'v' || p[0] == 'V') && std::isdigit(static_cast<unsigned char>(p[1]))) ? p + 1 : p;
    };
    // Reads the digit run at p (saturating) and moves p past it and one ".".
    auto take = [](const char*& p, bool* ended) {
        unsigned long long value = 0;
        *ended = !std::isdigit(static_cast<unsigned char>(*p));
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            unsigned digit = static_cast<unsigned>(*p - '0');
            // The limit is tested before multiplying, so an overlong digit run sticks at
            // ULLONG_MAX instead of wrapping round to a small number.
            value = value > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : value * 10 + digit;
            ++p;
        }
        return value;
    };
    pa = skip_v(pa);
    pb = skip_v(pb);
    for (;;) {
        bool a_ended = false;
        bool b_ended = false;
        unsigned long long na = take(pa, &a_ended);
        unsigned long long nb = take(pb, &b_ended);
        if (a_ended && b_ended) return 0;
        // An ended side reads as 0, so a difference here is already right for it. The two tests
        // below settle only a tie with a zero part: "1.0" against "1.0.0" gives -1, the shorter
        // being lower.
        if (na != nb) return na < nb ? -1 : 1;
        if (a_ended) return -1;
        if (b_ended) return 1;
        if (*pa == '.') ++pa;
        if (*pb == '.') ++pb;
    }
}

// Proves a pack by use, from the cheapest test to the dearest: the files exist, cmake and clang
// start, and a tiny program compiles and links. The result is 0 both for a bad pack and for a test
// that could not be written; only the text in untestable tells them apart.
int toolchain_bin_is_healthy(const char* bin, std::string* untestable)
{
    if (untestable) untestable->clear();
    if (!bin || !*bin) return 0;
    std::string cmake = codegen_path_join(bin, "cmake");
    std::string clang = codegen_path_join(bin, "clang");
    std::string lld = codegen_path_join(bin, "ld.lld");
    if (!host_is_file(cmake) || host_run_tool({cmake, "--version"}, true) != 0) return 0;
    if (!host_is_file(clang) || !host_is_file(lld)) return 0;
    if (host_run_tool({clang, "--version"}, true) != 0) return 0;

    // The compiler's own temporary files go to the same folder as the probe.
    std::string probe_dir;
    std::string temp_base;
    // Where the test build cannot even be written, the pack is not at fault.
    const auto cannot_write = [untestable] {
        // Reads errno, so it has to be called right after the step that failed, before another
        // call can change it.
        if (untestable) *untestable = std::strerror(errno);
        return 0;
    };
    if (!make_private_temp_dir("corvalith-tc-probe-", &probe_dir, &temp_base)) return cannot_write();
    std::error_code ec;
    std::string source = probe_dir + "/probe.c";
    std::string output = probe_dir + "/probe";

    int status = -1;
    FILE* file = std::fopen(source.c_str(), "wb");
    const bool written = file && std::fputs("int main(void){return 0;}\n", file) >= 0;
    // fclose is tested as well because buffered text may reach the disk only then, and a full disk
    // shows up there. It also stands before the written test so that the file is closed even when
    // fputs failed.
    if (!file || std::fclose(file) != 0 || !written) {
        cannot_write();
    } else {
        // The pack's bin goes first so clang's -fuse-ld=lld finds the pack's ld.lld.
        std::string old_path = env_or_empty("PATH");
        std::string path = old_path.empty() ? std::string(bin) : std::string(bin) + ":" + old_path;
        // The changed PATH and TMPDIR go into an environment for this one child; the process's own
        // variables stay as they are.
        std::vector<std::string> env = host_child_environment({"PATH=" + cut_env_value(path), "TMPDIR=" + temp_base});
        status = host_run_tool({clang, "-fuse-ld=lld", source, "-o", output}, true, &env);
    }
    // Reached after a failed write as well as after the build, so the probe folder is removed
    // whatever the outcome.
    std::filesystem::remove_all(probe_dir, ec);
    return status == 0 ? 1 : 0;
}

// Answers whether a build can start with the pack as it is. It may fill g_cmake and
// g_toolchain_bin on the way, but it does not touch PATH; that is left to activate_toolchain_path.
int host_portable_cmake_ready()
{
    if (!find_cmake() || !host_is_file(g_cmake)) return 0;
    if (host_run_tool({g_cmake, "--version"}, true) != 0) return 0;
    if (!g_toolchain_bin[0] && !resolve_toolchain_bin(g_toolchain_bin, sizeof(g_toolchain_bin))) return 0;
    std::string pack_root = codegen_path_parent(g_toolchain_bin);

    std::string minimum;
    if (toolchain_min_version(&minimum)) {
        char version[64];
        // With a minimum in force, a pack whose version cannot be read is refused like one that is
        // too old. With the minimum switched off, the version file is not read at all.
        if (!read_pack_version(pack_root.c_str(), version, sizeof(version))) return 0;
        if (version_cmp(version, minimum.c_str()) < 0) return 0;
    }
    return toolchain_bin_is_healthy(g_toolchain_bin);
}

// False means that no minimum applies, and minimum is then left untouched. An unset or empty
// variable does not switch the check off but gives the default; that takes "0", "off" or "none".
bool toolchain_min_version(std::string* minimum)
{
    std::string value = env_or_empty("VANTREL_TOOLCHAIN_MIN_VERSION");
    if (value.empty()) value = kDefaultMinVersion;
    if (min_version_disabled(value)) return false;
    if (minimum) *minimum = value;
    return true;
}

// Records bin for the next search: resolve_toolchain_bin reads this file back and prefers it to
// scanning the project's toolchain folder.
void write_project_toolchain_stamp(const char* bin)
{
    if (!bin || !*bin || !g_project_root[0]) return;
    std::string folder = codegen_path_join(g_project_root, "toolchain");
    mkdir_p(folder.c_str());
    std::string stamp = codegen_path_join(folder, ".corvalith-bin");
    if (stamp.size() > 1199) return;
    host_write_sidecar(stamp, bin, "corvalith-codegen: ");
}

bool mkdir_p(const char* path)
{
    if (!path || !*path) return false;
    std::string full = path;
    if (full.size() > 1399) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Each step's mkdir error, kept past the test that looks why it failed.
    const auto make = [](const std::string& folder) {
        if (mkdir(folder.c_str(), 0755) == 0) return true;
        const int failure = errno;
        // An existing folder is a success, including one that another process made a moment ago.
        // EEXIST for something that is not a folder becomes ENOTDIR, which tells the user more.
        if (host_is_dir(folder)) return true;
        errno = failure == EEXIST ? ENOTDIR : failure;
        return false;
    };
    // Starts at 1 so that the leading "/" of an absolute path does not ask for a folder with an
    // empty name. "/a/b" makes "/a" in the loop and "/a/b" after it.
    for (size_t i = 1; i < full.size(); ++i) {
        if (full[i] == '/' && !make(full.substr(0, i))) return false;
    }
    return make(full);
}

void rmtree_path(const char* path)
{
    if (!path || !*path || !host_is_dir(path)) return;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        unlink(path); // the link only, never what it points at
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Both paths must exist, because realpath resolves links and ".." on the real file system;
// otherwise the answer is 0. The folder counts as being under itself.
int path_is_under_dir(const char* path, const char* folder)
{
    if (!path || !folder) return 0;
    char resolved_path[PATH_MAX];
    char resolved_folder[PATH_MAX];
    if (!realpath(path, resolved_path) || !realpath(folder, resolved_folder)) return 0;
    size_t length = std::strlen(resolved_folder);
    if (std::strncmp(resolved_path, resolved_folder, length) != 0) return 0;
    // A shared prefix is not enough: "/a/bc" begins with "/a/b" but the next character is "c". The
    // root is the exception, as its own slash is already part of the prefix and a name follows at
    // once.
    char next = resolved_path[length];
    bool folder_is_root = length == 1 && resolved_folder[0] == '/';
    return (next == '\0' || next == '/' || next == '\\' || folder_is_root) ? 1 : 0;
}
