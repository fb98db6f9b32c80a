// Cue sheets and the choice of what to mount for a path the user picked: a cue
// mounts whole, a bare track file is redirected to the cue that owns it, and a
// cue whose files are unusable falls back to a raw image of the same name.
// Track files named by a sheet must be regular files inside the sheet's folder:
// absolute names, ".." and links that lead out are refused, so a sheet from an
// untrusted dump cannot make the reader open arbitrary files or block on a
// FIFO. The sheet itself is read only when it is a regular file of bounded
// size; more than 99 tracks or files, and positions no disc can have, make it
// unusable with a reason. Only BINARY payloads are mountable; WAVE/MP3 are
// recognised and refused. Besides FILE, TRACK and INDEX the sheet's PREGAP and
// POSTGAP are kept (sectors the disc has and the files lack); every other
// line (REM, TITLE, FLAGS, ISRC, ...) is passed over.
#include "runtime/disc/disc.h"
#include "runtime/disc/disc_messages.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "config/regular_file.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

// A cue sheet of a whole disc is a few kilobytes; these bounds are far above
// any real one and keep a damaged or hostile file from costing much.
constexpr size_t kMaxCueBytes = 256 * 1024;
constexpr size_t kMaxCueLines = 10000;
constexpr size_t kMaxCueLineBytes = 8192;
constexpr long long kMaxCueTracks = 99; // tracks, and FILEs, a CD can have

// A position or gap a disc can hold (minutes 0-99, seconds 0-59, frames
// 0-74): past it the sector arithmetic would overflow and place the track
// anywhere.
bool msf_in_range(long long m, long long s, long long f)
{
    return m >= 0 && m <= 99 && s >= 0 && s <= 59 && f >= 0 && f <= 74;
}

int32_t msf_frames(long long m, long long s, long long f) { return static_cast<int32_t>(m * 4500 + s * 75 + f); }

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool equal_ci(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && upper(a) == upper(b);
}

bool exists_quiet(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool is_dir_quiet(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

bool exists_not_dir(const fs::path& p)
{
    return exists_quiet(p) && !is_dir_quiet(p);
}

std::string absolute_or_self(const std::string& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(path), ec);
    return ec ? path : abs.string();
}

bool same_file_path(const std::string& a, const std::string& b)
{
    std::error_code ec;
    if (exists_quiet(a) && exists_quiet(b)) {
        bool same = fs::equivalent(a, b, ec);
        if (!ec && same) return true;
    }
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Skips blanks from pos and returns the next blank-separated word.
std::string next_word(const std::string& line, size_t& pos)
{
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t start = pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    return line.substr(start, pos - start);
}

// A name inside the sheet's folder, not a way out of it.
bool name_stays_inside(const fs::path& name)
{
    if (name.has_root_directory() || name.has_root_name()) return false;
    for (const fs::path& part : name)
        if (part == "..") return false;
    return true;
}

bool resolves_inside(const fs::path& dir, const fs::path& target)
{
    std::error_code ec;
    fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    fs::path real = fs::weakly_canonical(target, ec);
    if (ec) return false;
    auto rel = real.lexically_relative(base);
    return !rel.empty() && name_stays_inside(rel) && rel.native() != ".";
}

CueFileRef resolve_file(const fs::path& cue_dir, const std::string& name, const std::string& type)
{
    CueFileRef ref;
    ref.name = name;
    ref.binary = equal_ci(type, "BINARY");
    std::string slashed = name;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    const fs::path wanted(slashed);
    fs::path resolved = wanted.has_root_directory() ? wanted : cue_dir / wanted;
    if (!exists_quiet(resolved) && !wanted.has_root_directory() && !wanted.has_root_name()) {
        // Sheets made where names ignore case may name any folder on the way,
        // and the file, in another case than the disk has.
        fs::path walked = cue_dir;
        for (const fs::path& part : wanted) {
            if (part.empty()) continue;
            fs::path next = walked / part;
            if (!exists_quiet(next) && is_dir_quiet(walked)) {
                const std::string wanted_name = part.string();
                std::error_code ec;
                for (fs::directory_iterator it(walked, ec), end; !ec && it != end; it.increment(ec)) {
                    if (equal_ci(it->path().filename().string(), wanted_name)) {
                        next = it->path();
                        break;
                    }
                }
            }
            walked = next;
        }
        resolved = walked;
    }
    ref.path = resolved.string();
    ref.escapes = !name_stays_inside(wanted) || !resolves_inside(cue_dir, resolved);
    std::error_code ec;
    ref.present = !ref.escapes && fs::is_regular_file(resolved, ec) && !ec;
    return ref;
}

std::string first_data_file(const CueSheet& sheet)
{
    for (const CueTrackRef& t : sheet.tracks)
        if (!t.audio && t.file_index >= 0 && size_t(t.file_index) < sheet.files.size())
            return sheet.files[size_t(t.file_index)].path;
    return sheet.files.empty() ? std::string() : sheet.files[0].path;
}

bool all_usable(const CueSheet& sheet)
{
    if (!sheet.ok || !sheet.error.empty() || sheet.files.empty()) return false;
    for (const CueFileRef& f : sheet.files)
        if (!f.binary || !f.present) return false;
    return true;
}

bool cue_owns_image(const std::string& cue, const std::string& image)
{
    CueSheet sheet = parse_cue_sheet(cue);
    if (!all_usable(sheet)) return false;
    for (const CueFileRef& f : sheet.files)
        if (same_file_path(f.path, image)) return true;
    return false;
}

std::string find_owning_cue(const std::string& image)
{
    fs::path candidate = fs::path(image).replace_extension(".cue");
    if (exists_quiet(candidate) && cue_owns_image(candidate.string(), image)) return candidate.string();
    fs::path dir = fs::path(image).parent_path();
    if (!is_dir_quiet(dir)) return {};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().string();
        if (!path_has_extension_ci(entry, ".cue") || same_file_path(entry, candidate.string())) continue;
        if (cue_owns_image(entry, image)) return entry;
    }
    return {};
}

bool is_image_extension(const std::string& path)
{
    return path_has_extension_ci(path, ".bin") || path_has_extension_ci(path, ".img") ||
           path_has_extension_ci(path, ".iso") || path_has_extension_ci(path, ".car");
}

std::string find_sibling_image(const fs::path& cue)
{
    for (const char* ext : {".bin", ".img", ".iso", ".car"}) {
        fs::path candidate = fs::path(cue).replace_extension(ext);
        if (exists_not_dir(candidate)) return candidate.string();
    }
    fs::path dir = cue.parent_path();
    if (!is_dir_quiet(dir)) return {};
    const std::string stem = cue.stem().string();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.stem().string() == stem && is_image_extension(p.string())) return p.string();
    }
    return {};
}

std::string quoted_list(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += "\"" + n + "\"";
    }
    return out;
}

std::string unusable_cue_reason(const CueSheet& sheet, const std::string& cue_name)
{
    using namespace disc_text;
    const std::string head = std::string(kCueFallbackHead) + cue_name;
    if (!sheet.ok) return head + kCueUnreadableTail;
    if (sheet.files.empty()) return head + kCueNoFileTail;
    std::vector<std::string> outside, not_regular, missing;
    bool all_binary = true;
    for (const CueFileRef& f : sheet.files) {
        all_binary = all_binary && f.binary;
        if (f.escapes)
            outside.push_back(f.name);
        else if (!f.present && exists_quiet(f.path))
            not_regular.push_back(f.name);
        else if (!f.present)
            missing.push_back(f.name);
    }
    if (!outside.empty()) return head + kCueOutsideMid + quoted_list(outside) + ".";
    if (!all_binary) return head + kCueNonBinaryTail;
    if (!not_regular.empty()) return head + kCueNotRegularMid + quoted_list(not_regular) + ".";
    return head + kCueMissingMid + quoted_list(missing) + ".";
}

} // namespace

bool path_has_extension_ci(const std::string& path, const std::string& extension)
{
    return equal_ci(fs::path(path).extension().string(), extension);
}

CueSheet parse_cue_sheet(const std::string& cue_path)
{
    CueSheet sheet;
    std::string text;
    // Only a regular file is read, and only so much of it: a cue sheet is a
    // few kilobytes, so anything far larger is not one.
    if (!read_regular_file_head(cue_path, kMaxCueBytes + 1, &text)) return sheet;
    sheet.ok = true;
    if (text.size() > kMaxCueBytes) {
        sheet.error = fmt::format("it is larger than {} bytes", kMaxCueBytes);
        return sheet;
    }
    // Editors on some systems begin a UTF-8 text with a byte order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    const fs::path cue_dir = fs::path(cue_path).parent_path().empty() ? fs::path(".") : fs::path(cue_path).parent_path();

    int64_t current_track = -1;
    bool current_audio = false;
    int32_t current_sector_bytes = 0;
    int32_t index00 = 0;
    bool has_index00 = false;
    int32_t pregap = 0;
    int track_lines = 0;
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (++line_number > kMaxCueLines) {
            sheet.error = fmt::format("it has more than {} lines", kMaxCueLines);
            return sheet;
        }
        if (line.size() > kMaxCueLineBytes) {
            sheet.error = fmt::format("line {} is longer than {} bytes", line_number, kMaxCueLineBytes);
            return sheet;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string up = upper(line);
        // Only a line that begins with the keyword names a file: comments,
        // titles and codes that merely contain the word do not.
        const size_t file_at = up.find_first_not_of(" \t");
        if (file_at != std::string::npos && up.compare(file_at, 4, "FILE") == 0 &&
            (file_at + 4 == up.size() || up[file_at + 4] == '"' ||
             std::isspace(static_cast<unsigned char>(up[file_at + 4])))) {
            // Any FILE line ends the track in progress, even one that names nothing.
            current_track = -1;
            has_index00 = false;
            pregap = 0;
            size_t pos = file_at + 4;
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            std::string name;
            if (pos < line.size() && line[pos] == '"') {
                size_t close = line.find('"', pos + 1);
                if (close == std::string::npos) continue;
                name = line.substr(pos + 1, close - pos - 1);
                pos = close + 1;
            } else {
                name = next_word(line, pos);
            }
            if (name.empty()) continue;
            if (sheet.files.size() == static_cast<size_t>(kMaxCueTracks)) {
                sheet.error = fmt::format("it names more than {} files", kMaxCueTracks);
                return sheet;
            }
            const std::string type = next_word(line, pos);
            sheet.files.push_back(resolve_file(cue_dir, name, type));
            continue;
        }
        long long number = 0;
        char type[32] = {};
        if (std::sscanf(up.c_str(), " TRACK %lld %31s", &number, type) == 2) {
            if (number > kMaxCueTracks) {
                sheet.error = fmt::format("line {}: TRACK {} is not a track number from 1 to {}", line_number, number,
                                          kMaxCueTracks);
                return sheet;
            }
            if (++track_lines > kMaxCueTracks) {
                sheet.error = fmt::format("it has more than {} tracks", kMaxCueTracks);
                return sheet;
            }
            current_track = number;
            const std::string type_word(type);
            current_audio = type_word.find("AUDIO") != std::string::npos;
            // MODE1/2048, MODE2/2336, ...: the number after the slash.
            const size_t slash = type_word.find('/');
            current_sector_bytes = current_audio ? 2352 : 0;
            if (!current_audio && slash != std::string::npos && slash + 1 < type_word.size() &&
                type_word.size() - slash <= 5 &&
                type_word.find_first_not_of("0123456789", slash + 1) == std::string::npos)
                current_sector_bytes = std::stoi(type_word.substr(slash + 1));
            has_index00 = false;
            pregap = 0;
            continue;
        }
        // PREGAP inside a track before its INDEX 01; POSTGAP after it.
        char gap_word[8] = {};
        long long gm = 0, gs = 0, gf = 0;
        if (std::sscanf(up.c_str(), " %7[A-Z] %lld:%lld:%lld", gap_word, &gm, &gs, &gf) == 4 &&
            (std::strcmp(gap_word, "PREGAP") == 0 || std::strcmp(gap_word, "POSTGAP") == 0)) {
            if (!msf_in_range(gm, gs, gf)) {
                sheet.error = fmt::format("line {}: {} {:02}:{:02}:{:02} is out of range (minutes 0-99, seconds 0-59, "
                                          "frames 0-74)",
                                          line_number, gap_word, gm, gs, gf);
                return sheet;
            }
            const int32_t frames = msf_frames(gm, gs, gf);
            if (gap_word[1] == 'R' && current_track > 0)
                pregap = frames;
            else if (gap_word[1] == 'O' && current_track < 0 && !sheet.tracks.empty() &&
                     sheet.tracks.back().file_index == static_cast<int64_t>(sheet.files.size()) - 1)
                sheet.tracks.back().postgap = frames;
            continue;
        }
        long long index = 0, mm = 0, ss = 0, ff = 0;
        if (std::sscanf(up.c_str(), " INDEX %lld %lld:%lld:%lld", &index, &mm, &ss, &ff) == 4 && current_track > 0 &&
            !sheet.files.empty()) {
            if (index != 0 && index != 1) continue;
            if (!msf_in_range(mm, ss, ff)) {
                sheet.error = fmt::format("line {}: INDEX {:02} {:02}:{:02}:{:02} is out of range (minutes 0-99, "
                                          "seconds 0-59, frames 0-74)",
                                          line_number, index, mm, ss, ff);
                return sheet;
            }
            const int32_t position = msf_frames(mm, ss, ff);
            if (index == 0) {
                index00 = position;
                has_index00 = true;
            } else {
                CueTrackRef ref;
                ref.track = static_cast<int32_t>(current_track);
                ref.audio = current_audio;
                ref.file_index = static_cast<int64_t>(sheet.files.size()) - 1;
                ref.index01 = position;
                ref.index00 = has_index00 ? index00 : 0;
                ref.has_index00 = has_index00;
                ref.sector_bytes = current_sector_bytes;
                ref.pregap = pregap;
                pregap = 0;
                sheet.tracks.push_back(ref);
                current_track = -1;
            }
        }
    }
    return sheet;
}

DiscPathResolution resolve_disc_path(const std::string& path)
{
    DiscPathResolution r;
    r.requested_path = r.mount_path = r.data_path = absolute_or_self(path);
    if (path.empty() || path_has_extension_ci(path, ".chd")) return r;

    if (path_has_extension_ci(path, ".cue")) {
        const CueSheet sheet = parse_cue_sheet(r.requested_path);
        if (all_usable(sheet)) {
            r.via_cue = true;
            r.data_path = first_data_file(sheet);
            return r;
        }
        const std::string cue_name = fs::path(r.requested_path).filename().string();
        if (!sheet.error.empty()) {
            // A damaged sheet is reported, not quietly replaced by another image.
            r.message = std::string(disc_text::kCueFallbackHead) + cue_name + disc_text::kCueMalformedMid +
                        sheet.error + ".";
            return r;
        }
        std::string payload;
        if (sheet.ok && !sheet.files.empty()) {
            const std::string preferred = first_data_file(sheet);
            for (const CueFileRef& f : sheet.files)
                if (f.path == preferred && f.binary && f.present) payload = f.path;
            for (size_t i = 0; payload.empty() && i < sheet.files.size(); ++i)
                if (sheet.files[i].binary && sheet.files[i].present) payload = sheet.files[i].path;
        }
        if (payload.empty()) payload = find_sibling_image(r.requested_path);
        if (!payload.empty()) {
            using namespace disc_text;
            r.mount_path = r.data_path = absolute_or_self(payload);
            r.fell_back_to_image = true;
            r.message = std::string(kCueFallbackHead) + cue_name + kCueFallbackMid +
                        fs::path(payload).filename().string() + kCueFallbackTail;
            return r;
        }
        r.message = unusable_cue_reason(sheet, cue_name);
        return r;
    }

    if (!is_image_extension(path)) return r;
    const std::string cue = find_owning_cue(r.requested_path);
    if (cue.empty()) return r;
    const CueSheet sheet = parse_cue_sheet(cue);
    r.mount_path = absolute_or_self(cue);
    r.data_path = first_data_file(sheet);
    r.via_cue = true;
    r.redirected_to_cue = true;
    if (sheet.tracks.size() > 1) {
        using namespace disc_text;
        r.message = std::string(kRedirectHead) + fs::path(cue).filename().string() + kRedirectMid +
                    fs::path(r.requested_path).filename().string() + kRedirectMid2 +
                    std::to_string(sheet.tracks.size()) + kRedirectTail;
    }
    return r;
}

} // namespace CorvalithV4
