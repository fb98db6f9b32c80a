// Disc images made at test time for the disc tests and the benchmark: an
// ISO9660 image from genisoimage (SYSTEM.CNF booting cdrom:\ABCD_012.34;1), the
// same data as a raw mode 2 track with correct EDC/ECC, CD-DA tracks, a
// multi-file cue sheet, an .sbi file, and CHDs made from them by chdman. Tools
// run as child processes with argument vectors; everything lives in a
// temporary folder that the fixture removes.
#pragma once

#include "runtime/disc/cd_sector.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace disc_fixture {

namespace fs = std::filesystem;

inline constexpr uint32_t kForm2Sectors = 20;      // XA-style form 2 sectors after the file system
inline constexpr uint32_t kTrack2PregapFrames = 150; // INDEX 00 .. INDEX 01, stored in the file
inline constexpr uint32_t kTrack2Frames = 301;       // audio after INDEX 01
inline constexpr uint32_t kTrack3Frames = 77;

// Runs argv[0] found on PATH; standard output and error go to /dev/null.
// Returns the exit status, -1 when the program could not be started.
inline int run_tool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_text(const fs::path& path, const std::string& text)
{
    write_file(path, text.data(), text.size());
}

// Deterministic bytes: a text-like run that compresses and a noisy run that does not.
inline std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        if ((i / 4096) % 2 == 0) {
            out[i] = static_cast<uint8_t>("Skarnholt fortress archive entry "[i % 33]);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[i] = static_cast<uint8_t>(x);
        }
    }
    return out;
}

// A raw mode 2 form 1 data sector (or form 2 when form2) around 2,048 or
// 2,324 user bytes, with header, subheader, EDC and ECC.
inline void make_mode2_sector(uint8_t* sector, uint32_t lba, const uint8_t* user, bool form2)
{
    std::memset(sector, 0, PS1::kCdRawSectorBytes);
    const uint8_t submode = form2 ? 0x64 : 0x08; // form 2 audio-like vs form 1 data
    const uint8_t sub[4] = {0x01, 0x00, submode, 0x00};
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    std::memcpy(sector + 24, user, form2 ? 2324 : 2048);
    PS1::cd_sector_finish_mode2(sector, lba);
}

// 16-bit little-endian stereo: a tone with some noise, different per track.
inline std::vector<uint8_t> audio_frames(uint32_t frames, double hz, uint32_t seed)
{
    std::vector<uint8_t> out(size_t(frames) * PS1::kCdRawSectorBytes);
    uint32_t x = seed | 1;
    for (size_t i = 0; i + 3 < out.size(); i += 4) {
        x = x * 1103515245u + 12345u;
        const double t = double(i / 4) / 44100.0;
        const int noise = int((x >> 16) & 0xFF) - 128;
        const int16_t l = int16_t(9000.0 * std::sin(2 * M_PI * hz * t) + noise);
        const int16_t r = int16_t(7000.0 * std::sin(2 * M_PI * hz * 1.5 * t) - noise);
        out[i] = uint8_t(l);
        out[i + 1] = uint8_t(uint16_t(l) >> 8);
        out[i + 2] = uint8_t(r);
        out[i + 3] = uint8_t(uint16_t(r) >> 8);
    }
    return out;
}

class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/corvalith-disc-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The whole set of images in one folder.
struct DiscSet {
    fs::path dir;
    fs::path iso;        // cooked, genisoimage
    fs::path iso_chd;    // chdman from the cooked ISO (one MODE1 track)
    fs::path cue;        // game.cue: track01.bin (mode 2 data), track02.bin, track03.bin (audio)
    fs::path sbi;        // game.sbi, read beside game.cue and game.chd
    fs::path chd;        // game.chd from game.cue
    fs::path data_bin;   // track01.bin
    uint32_t data_sectors = 0; // sectors of track 1
    uint32_t track2_frames = 0; // audio after track 2's pregap
    uint32_t lead_out = 0;
    std::string error;   // why building failed; empty on success
};

inline std::vector<uint8_t> sbi_record(uint32_t lba, uint8_t track)
{
    uint8_t msf[3];
    PS1::cd_lba_to_bcd_msf(lba, msf);
    // A deliberately odd Q: relative time frozen at zero, as protected discs carry.
    return {msf[0], msf[1], msf[2], 1, 0x41, track, 0x01, 0x00, 0x00, 0x00, msf[0], msf[1], msf[2], 0x00};
}

// scale > 1 makes the data file and track 2 that many times longer (benchmarks).
inline DiscSet build_disc_set(const fs::path& dir, bool with_chds = true, uint32_t scale = 1)
{
    DiscSet set;
    set.dir = dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    write_text(tree / "SYSTEM.CNF", "BOOT = cdrom:\\ABCD_012.34;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n");
    std::vector<uint8_t> exe = pattern_bytes(96 * 1024, 1);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    write_file(tree / "ABCD_012.34", exe.data(), exe.size());
    std::vector<uint8_t> data = pattern_bytes(size_t(300 * 1024) * scale + 123, 2);
    write_file(tree / "DATA.BIN", data.data(), data.size());

    set.iso = dir / "game.iso";
    if (run_tool({"genisoimage", "-quiet", "-o", set.iso.string(), "-V", "SKARNHOLT", "-sysid", "PLAYSTATION",
                  tree.string()}) != 0) {
        set.error = "genisoimage failed";
        return set;
    }
    const std::vector<uint8_t> cooked = read_file(set.iso);
    const uint32_t iso_sectors = uint32_t(cooked.size() / PS1::kCdUserDataBytes);

    // Track 1: the ISO as mode 2 form 1, then a few form 2 sectors.
    set.data_sectors = iso_sectors + kForm2Sectors;
    std::vector<uint8_t> track1(size_t(set.data_sectors) * PS1::kCdRawSectorBytes);
    const std::vector<uint8_t> form2_payload = pattern_bytes(2324 * kForm2Sectors, 3);
    for (uint32_t lba = 0; lba < set.data_sectors; ++lba) {
        uint8_t* sector = &track1[size_t(lba) * PS1::kCdRawSectorBytes];
        if (lba < iso_sectors)
            make_mode2_sector(sector, lba, &cooked[size_t(lba) * PS1::kCdUserDataBytes], false);
        else
            make_mode2_sector(sector, lba, &form2_payload[size_t(lba - iso_sectors) * 2324], true);
    }
    set.data_bin = dir / "track01.bin";
    write_file(set.data_bin, track1.data(), track1.size());

    // Track 2 keeps its two-second pregap (silence) in its file; track 3 has none.
    std::vector<uint8_t> track2(size_t(kTrack2PregapFrames) * PS1::kCdRawSectorBytes, 0);
    set.track2_frames = kTrack2Frames * scale;
    const std::vector<uint8_t> tone2 = audio_frames(set.track2_frames, 440.0, 7);
    track2.insert(track2.end(), tone2.begin(), tone2.end());
    write_file(dir / "track02.bin", track2.data(), track2.size());
    const std::vector<uint8_t> tone3 = audio_frames(kTrack3Frames, 523.25, 9);
    write_file(dir / "track03.bin", tone3.data(), tone3.size());
    set.lead_out = set.data_sectors + kTrack2PregapFrames + set.track2_frames + kTrack3Frames;

    set.cue = dir / "game.cue";
    write_text(set.cue, "FILE \"track01.bin\" BINARY\r\n"
                        "  TRACK 01 MODE2/2352\r\n"
                        "    INDEX 01 00:00:00\r\n"
                        "FILE \"track02.bin\" BINARY\r\n"
                        "  TRACK 02 AUDIO\r\n"
                        "    INDEX 00 00:00:00\r\n"
                        "    INDEX 01 00:02:00\r\n"
                        "FILE \"track03.bin\" BINARY\r\n"
                        "  TRACK 03 AUDIO\r\n"
                        "    INDEX 01 00:00:00\r\n");

    set.sbi = dir / "game.sbi";
    std::vector<uint8_t> sbi = {'S', 'B', 'I', 0};
    for (uint32_t lba : {20u, 21u, 40u}) {
        std::vector<uint8_t> rec = sbi_record(lba, 0x01);
        sbi.insert(sbi.end(), rec.begin(), rec.end());
    }
    write_file(set.sbi, sbi.data(), sbi.size());

    if (with_chds) {
        set.chd = dir / "game.chd";
        if (run_tool({"chdman", "createcd", "-i", set.cue.string(), "-o", set.chd.string()}) != 0) {
            set.error = "chdman createcd failed on the cue sheet";
            return set;
        }
        set.iso_chd = dir / "iso.chd";
        if (run_tool({"chdman", "createcd", "-i", set.iso.string(), "-o", set.iso_chd.string()}) != 0) {
            set.error = "chdman createcd failed on the ISO";
            return set;
        }
    }
    return set;
}

} // namespace disc_fixture
