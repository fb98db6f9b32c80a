// The cartridge password the launcher shows and edits: either a text file
// whose first line is the password, or a record inside the battery save that
// the game also reads. Both are files a user or the game can place. Reading
// shows only what a save can say; committing what was read writes it back so
// that it reads the same, and a record goes into the save without touching
// any of the save's other bytes.
//
// Input: byte 0 bit 0 the text-file form, bit 1 the record's check byte made
// right so the digit checks are reached; byte 1 the record's offset in
// 8-byte steps; byte 2 the save size the host names in 16-byte steps (0: none);
// the rest the file.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_file.h"
#include "launcher/model/launcher_model.h"

namespace {

LauncherModel s_model; // large; one for the whole run

constexpr size_t kRecordBytes = 22;
constexpr size_t kDigitsAt = 9;
constexpr size_t kCheckAt = 21;
constexpr size_t kDefaultSaveBytes = 2048;

std::string text_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The game's check byte over the twelve digits.
void seal(std::string& save, size_t offset)
{
    if (save.size() < offset + kRecordBytes) return;
    uint8_t check = 0x5A;
    for (size_t i = 0; i < 12; ++i) {
        const uint8_t digit = static_cast<uint8_t>(save[offset + kDigitsAt + i]);
        check = static_cast<uint8_t>(static_cast<uint8_t>(check * 31) ^ digit);
    }
    save[offset + kCheckAt] = static_cast<char>(check);
}

bool shown_as_digits(const char* text)
{
    if (std::strlen(text) != 14) return false;
    for (size_t i = 0; i < 14; ++i) {
        const bool dash = i == 4 || i == 9;
        if (dash ? text[i] != '-' : (text[i] < '1' || text[i] > '8')) return false;
    }
    return true;
}

void check_text_file(const std::filesystem::path& path)
{
    const std::string shown = s_model.password_text;
    if (shown.size() > 127 || shown.find('\n') != std::string::npos) __builtin_trap();
    if (!launcher_model_password_commit(&s_model, shown.c_str())) __builtin_trap();
    // A line end is taken off what is read; a carriage return that a NUL cut
    // off from its line end is the only thing that does not come back.
    std::string expected = shown;
    while (!expected.empty() && expected.back() == '\r') expected.pop_back();
    if (text_of(path) != shown + "\n" || expected != s_model.password_text) __builtin_trap();
}

void check_record(const std::filesystem::path& path, const std::string& before, size_t offset, size_t save_size)
{
    const std::string shown = s_model.password_text;
    if (!shown.empty() && !shown_as_digits(shown.c_str())) __builtin_trap();
    const char* commit = shown.empty() ? "1234-5678 8765" : shown.c_str();
    if (!launcher_model_password_commit(&s_model, commit)) __builtin_trap();
    const std::string after = text_of(path);
    const size_t required = std::max(save_size, offset + kRecordBytes);
    if (after.size() != std::max(before.size(), required)) __builtin_trap();
    for (size_t i = 0; i < after.size(); ++i) {
        if (i >= offset && i < offset + kRecordBytes) continue;
        if (after[i] != (i < before.size() ? before[i] : '\0')) __builtin_trap();
    }
    if (!shown_as_digits(s_model.password_text)) __builtin_trap();
    if (!shown.empty() && shown != s_model.password_text) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const bool text_form = data[0] & 1;
    const size_t offset = size_t(data[1]) * 8;
    const size_t named_size = size_t(data[2]) * 16;
    std::string file(reinterpret_cast<const char*>(data + 3), size - 3);
    if (data[0] & 2) seal(file, offset);
    const auto& path = fuzz_write_input(reinterpret_cast<const uint8_t*>(file.data()), file.size(), ".sav");

    OrbelLauncherCHostConfig host{};
    host.platform_name = "NINTENDO ENTERTAINMENT SYSTEM";
    host.password_label = "Password";
    host.password_title = "Password";
    if (text_form) {
        host.password_text_path = path.c_str();
    } else {
        host.password_save_path = path.c_str();
        host.password_record_offset = int32_t(offset);
        host.password_save_size = int32_t(named_size);
    }
    launcher_model_init(&s_model, nullptr, &host, nullptr);
    launcher_model_password_reload(&s_model);
    if (std::memchr(s_model.password_text, 0, sizeof s_model.password_text) == nullptr) __builtin_trap();
    if (text_form)
        check_text_file(path);
    else
        check_record(path, file, offset, named_size ? named_size : kDefaultSaveBytes);
    return 0;
}
