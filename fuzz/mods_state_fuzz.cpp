// mods/state.toml texts. A file that loads must survive a save and a load
// unchanged: with no package installed, the writer keeps every selection's
// switch and values as it read them.
#include <filesystem>

#include "fuzz/fuzz_file.h"
#include "mods/mods.h"

using namespace CorvalithV4;

static const std::filesystem::path& fuzz_mods_folder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path path = fuzz_input_path("_mods");
        std::filesystem::create_directories(path);
        // The handler can't capture path, so it asks fuzz_input_path for the same name again.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzz_input_path("_mods"), ec);
        });
        return path;
    }();
    return folder;
}

static bool same_selections(const std::map<std::string, ModSelection>& a, const std::map<std::string, ModSelection>& b)
{
    // Equal sizes let one end test serve both iterators. The maps are sorted by key, so equal ones
    // line up entry by entry; the features below are walked the same way after their own size
    // check.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const ModSelection& sa = ia->second;
        const ModSelection& sb = ib->second;
        if (ia->first != ib->first || sa.enabled != sb.enabled || sa.version != sb.version ||
            sa.option_values != sb.option_values || sa.features.size() != sb.features.size()) {
            return false;
        }
        for (auto fa = sa.features.begin(), fb = sb.features.begin(); fa != sa.features.end(); ++fa, ++fb) {
            if (fa->first != fb->first || fa->second.enabled != fb->second.enabled ||
                fa->second.enabled_set != fb->second.enabled_set ||
                fa->second.option_values != fb->second.option_values ||
                fa->second.resource_paths != fb->second.resource_paths) {
                return false;
            }
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ModPackageManager store;
    store.root = fuzz_mods_folder();
    FILE* f = std::fopen((store.root / "state.toml").c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size)) std::abort();
    // The file must be closed, and so flushed, before load_state reads it.
    std::fclose(f);

    std::string error;
    // Refusing a text is a valid outcome, so the input ends here.
    if (!store.load_state(&error)) return 0;
    // This has to be a copy, because the second load refills store.selections.
    const auto loaded = store.selections;
    // Once a text has loaded, neither saving it nor reading the saved file back may fail.
    if (!store.save_state(&error) || !store.load_state(&error)) __builtin_trap();
    if (!same_selections(store.selections, loaded)) __builtin_trap();
    return 0;
}
