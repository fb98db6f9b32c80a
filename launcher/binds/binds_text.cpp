// Text helpers of the binding stores (see binds_text.h).
#include "launcher/binds/binds_text.h"

#include <sys/stat.h>

#include <algorithm>

#include "config/atomic_file.h"
#include "config/regular_file.h"

namespace binds_text {

namespace {

// Binding files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxBindingFile = 4u << 20;
// A 256-byte buffer less the byte for the terminating NUL.
constexpr size_t kReaderLine = 255;

// Folds ASCII letters only and does not depend on the locale; other bytes pass unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string lower(std::string_view s, size_t max)
{
    if (s.size() > max) s = s.substr(0, max);
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::vector<std::string_view> reader_lines(std::string_view text)
{
    std::vector<std::string_view> out;
    for (std::string_view line : split_lines(text, false)) {
        // The test comes last so that an empty line still yields one empty piece. A line of 600
        // bytes yields pieces of 255, 255 and 90.
        do {
            // A line ends at a NUL byte for the host's reader too.
            const std::string_view piece = line.substr(0, kReaderLine);
            out.push_back(piece.substr(0, piece.find('\0')));
            line.remove_prefix(std::min(line.size(), kReaderLine));
        } while (!line.empty());
    }
    return out;
}

// The result holds views into text, so the caller has to keep the text alive. "a\n\nb" gives "a",
// an empty line and "b".
std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (drop_cr && lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // The last line had no line feed, so nothing follows it.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

bool read_file(const char* path, std::string* out)
{
    out->clear();
    return path && CorvalithV4::read_regular_file(path, kMaxBindingFile, out);
}

bool file_exists(const char* path)
{
    // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
    // present.
    struct stat st{};
    return path && lstat(path, &st) == 0;
}

bool replace_file(const char* path, std::string_view bytes)
{
    return path && path[0] && CorvalithV4::write_file_atomic(path, bytes);
}

} // namespace binds_text
