// Cue sheets as they come with a dump: parsed, resolved to what would be
// mounted, mounted with the track files of a small folder, and identified. The
// folder holds raw, cooked and audio track files under the names the seeds use
// (also in a subfolder, and one that differs in case).
#include "fuzz/disc_reads.h"
#include "fuzz/fuzz_folder.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

void make_file(const std::filesystem::path& path, size_t bytes, uint8_t fill)
{
    std::filesystem::create_directories(path.parent_path());
    std::vector<char> content(bytes, static_cast<char>(fill));
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

const std::filesystem::path& cue_folder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& f = fuzz_folder();
        for (const char* name : {"track01.bin", "track02.bin", "track03.bin", "game.bin", "d.bin", "a.bin", "t1.bin",
                                 "tracks/t1.bin", "Game (Track 1).bin"})
            make_file(f / name, 6 * PS1::kCdRawSectorBytes, 0x11);
        make_file(f / "cooked.iso", 20 * PS1::kCdUserDataBytes, 0x22);
        make_file(f / "music.wav", 1000, 0x33);
        return f;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path cue = cue_folder() / "game.cue";
    {
        std::FILE* f = std::fopen(cue.c_str(), "wb");
        if (!f || (size && std::fwrite(data, 1, size, f) != size)) __builtin_trap();
        std::fclose(f);
    }
    const CorvalithV4::CueSheet sheet = CorvalithV4::parse_cue_sheet(cue.string());
    for (const CorvalithV4::CueTrackRef& t : sheet.tracks)
        if (t.file_index < 0 || size_t(t.file_index) >= sheet.files.size() || t.index01 < 0) __builtin_trap();
    const CorvalithV4::DiscPathResolution resolution = CorvalithV4::resolve_disc_path(cue.string());
    if (resolution.via_cue && !sheet.error.empty()) __builtin_trap();

    PS1::ISOReader reader;
    if (reader.Open(cue.string())) fuzz_read_mounted(reader);
    CorvalithV4::NetplayDiscExpect expect;
    expect.require_full_cue = true;
    CorvalithV4::identify_disc(cue.string(), "ABCD-01234", 0, true, true, &expect);
    return 0;
}
