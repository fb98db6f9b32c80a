// The shard cache's readers on outside input: the input's first line is a
// file name that the cache scan meets in a shard folder, the rest a `.ranges`
// manifest; the whole input is also read as a shard library's headers. A
// name the grammar takes must be 20 or 29 characters ending in ".so" and be
// found by the scan as a regular file; a manifest the reader takes must hold
// only functions whose ranges lie in RAM and cover their entries, with
// distinct entries, the last one structurally valid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_folder.h"
#include "runtime/core/overlay/overlay_internal.h"

namespace {

void check_name(const std::string& name)
{
    uint32_t region = 0, second = 0;
    const int ok = psx_overlay_cache_name_parse(name.c_str(), &region, &second);
    if (ok && ((name.size() != 20 && name.size() != 29) || name.compare(name.size() - 3, 3, ".so") != 0)) {
        __builtin_trap();
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.size() > 200) {
        return;
    }
    const std::filesystem::path dir = fuzz_folder() / "cache";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / name;
    if (FILE* f = std::fopen(file.c_str(), "wb")) std::fclose(f);
    const int found = psx_overlay_posix_scan_cache_dir(dir.c_str(), nullptr, nullptr);
    if (found != ok) __builtin_trap();
    std::filesystem::remove(file, ec);
}

void check_manifest(const uint8_t* data, size_t size)
{
    const auto& path = fuzz_write_input(data, size, ".ranges");
    int n = 0, has_pair = 0, header = 0;
    uint64_t pair = 0;
    OverlayManifestFunction* fns = parse_manifest(path.c_str(), &n, &pair, &has_pair, &header);
    if (!fns) {
        if (n != 0 || has_pair != 0 || pair != 0 || header != 0) __builtin_trap();
        return;
    }
    if (n < 1 || header < -1 || header > 2 || !man_structurally_valid(&fns[n - 1])) __builtin_trap();
    for (int i = 0; i < n; ++i) {
        const OverlayManifestFunction& f = fns[i];
        if (f.nranges < 1 || f.nranges > 16 || (f.entry & 0xE0000000u) != 0x80000000u) __builtin_trap();
        bool covers = false;
        for (int r = 0; r < f.nranges; ++r) {
            const uint32_t s = f.starts[r] & 0x1FFFFFFFu;
            if (s > 0x1FFFFFu || f.lengths[r] == 0 || f.lengths[r] > 0x200000u - s) __builtin_trap();
            covers = covers || (s <= (f.entry & 0x1FFFFFFFu) && (f.entry & 0x1FFFFFFFu) - s < f.lengths[r]);
        }
        if (!covers) __builtin_trap();
        for (int j = 0; j < i; ++j) {
            if ((fns[j].entry & 0x1FFFFFFFu) == (f.entry & 0x1FFFFFFFu)) __builtin_trap();
        }
        (void)ranges_delay_slots_hashed(f.starts, f.lengths, f.nranges);
    }
    std::free(fns);
}

// The same bytes as a shard library: the check made before dlopen reads its
// ELF and program headers; a refusal always says why.
void check_shard_image(const std::filesystem::path& path)
{
    char why[160] = "";
    if (!ovl_shard_image_complete(path.c_str(), why, sizeof why) && why[0] == 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t line_len = nl ? size_t(nl - data) : size;
    // A file name ends at its first NUL, as the directory scan sees it.
    const std::string line(reinterpret_cast<const char*>(data), line_len);
    check_name(line.substr(0, line.find('\0')));
    check_manifest(data, size);
    check_shard_image(fuzz_input_path(".ranges"));
    return 0;
}
