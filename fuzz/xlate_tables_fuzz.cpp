// Translation table files as a user drops them into the translations folder:
// each input is the one table file of a project, loaded for a language that
// reads every kind of row and then for one that reads text entries only; a
// broken file may raise at start-up, never crash. The loaded patches are then
// applied to VRAM unconditionally, so a patch whose rectangle the loader let
// through outside VRAM or with too few pixels would show here.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "config/text_xlate.h"
#include "config/text_xlate_internal.h"
#include "runtime/gpu/gpu.h"

namespace {

const std::string& project_root()
{
    static const std::string root = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvalith_fuzz_xlate_XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        std::filesystem::create_directories(pattern + "/translations");
        static std::string remove_at_exit;
        remove_at_exit = pattern;
        std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
        return pattern;
    }();
    return root;
}

// Every load prints its report; the fuzzer's own output stays readable.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr()
    {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file = project_root() + "/translations/table.toml";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    QuietStderr quiet;
    text_xlate::g_lang = "en";
    try {
        text_xlate_init(project_root().c_str(), "fr");
    } catch (const std::exception& e) {
        if (!*e.what()) __builtin_trap();
    }
    if (static_cast<size_t>(text_xlate::g_vram_patch_n.load()) != text_xlate::g_vram_patches.size() &&
        text_xlate::g_vram_patch_n != 0) {
        __builtin_trap();
    }
    g_b = &SW_BACKEND;
    {
        std::lock_guard<std::mutex> lock(text_xlate::g_mtx);
        text_xlate::vram_patches_apply_locked(0, 0, 1024, 512, true);
    }
    text_xlate_set_language("jp"); // must not raise, whatever the file holds
    if (text_xlate::g_apply_armed || !text_xlate::g_vram_patches.empty()) __builtin_trap();
    return 0;
}
