// What the file dialog answers the launcher's pickers: a stand-in zenity, the
// only program on PATH, writes the input's bytes and ends with the status the
// input names. A picker hands on a path only when the dialog answered one that
// fits: the answer without its line end, whole, and for a file of given
// kinds one of those kinds; otherwise it hands on nothing.
//
// Input: byte 0 bits 0-1 the dialog's status (0 answered, 1 cancelled, 2 a
// failure, 3 answered), bits 2-3 the picker (a file of given kinds, a file to
// save, a folder); byte 1 the room for the path (a quarter of it, plus one);
// the rest the dialog's output.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_folder.h"
#include "launcher/widgets/launcher_pickers.h"

namespace {

const char* const kPatterns[] = {"*.cue", "*.BIN", ""};

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

// The stand-in answers a file selection with the answer file and the status;
// rewritten for every input, with the status in the script, so that each
// dialog costs one shell and one cat.
void write_zenity(const std::filesystem::path& dir, int status)
{
    const std::string answer = (dir / "answer").string();
    const std::string cat = "/bin/cat '" + answer + "'";
    const std::string run = status == 0 ? "exec " + cat : cat + "; exit " + std::to_string(status);
    write_file(dir / "tools" / "zenity", "#!/bin/sh\ncase \"$1\" in --file-selection) " + run + ";; esac\nexit 0\n");
}

const std::filesystem::path& set_up()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path dir = fuzz_folder();
        std::filesystem::create_directories(dir / "tools");
        write_zenity(dir, 0);
        if (::chmod((dir / "tools" / "zenity").c_str(), 0700) != 0) std::abort();
        setenv("PATH", (dir / "tools").c_str(), 1);
        setenv("DISPLAY", ":fuzz", 1);
        return dir;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const std::filesystem::path& dir = set_up();
    static const int kStatus[] = {0, 1, 5, 0};
    const int status = kStatus[data[0] & 3];
    const int picker = (data[0] >> 2) & 3;
    const size_t room = size_t(data[1]) * 4 + 1;
    const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
    write_file(dir / "answer", answer);
    write_zenity(dir, status);

    std::vector<char> out(room, 'x');
    int got = 0;
    switch (picker) {
    case 0: got = launcher_try_pick_file("Disc", kPatterns, 3, "Discs", out.data(), room); break;
    case 1: got = launcher_pick_save_file("Save", kPatterns, 3, "Discs", out.data(), room); break;
    default: got = launcher_pick_folder("Folder", out.data(), room); break;
    }

    if (std::memchr(out.data(), 0, room) == nullptr) __builtin_trap();
    if (got != 1) {
        if (out[0] != '\0' || got < -1 || got > 1) __builtin_trap();
        return 0;
    }
    if (status != 0) __builtin_trap();
    std::string path = answer;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.empty() || path.size() >= room) __builtin_trap();
    // A NUL never comes from a dialog; what follows it is not handed on.
    if (std::string(out.data()) != path.substr(0, path.find('\0'))) __builtin_trap();
    if (picker == 0 && !launcher_file_matches_patterns(out.data(), kPatterns, 3)) __builtin_trap();
    return 0;
}
