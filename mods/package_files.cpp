// The files a package brings: reading one whole with one size limit, so that
// no file a package names can exhaust memory; the rule for names relative to
// a package folder; and the check that such a name, with its symbolic links
// followed, still ends inside the folder. The archive installer uses them too.
#include <algorithm>
#include <cctype>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "config/regular_file.h"
#include "mods/mod_messages.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPackageFileLimit = 0x10000000; // 256 MiB
constexpr size_t kPackageNameLimit = 512;

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

} // namespace

bool read_file(const fs::path& path, std::vector<uint8_t>& out, std::string* error)
{
    // A folder, FIFO or device is no file to read: a FIFO would block and a
    // device need not end.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) return fail(error, kMsgCannotRead + path.string());
    const int fd = open_regular_file(path);
    if (fd < 0) return fail(error, kMsgCannotOpen + path.string());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(error, kMsgCannotRead + path.string());
    }
    if (static_cast<uint64_t>(st.st_size) > kPackageFileLimit) {
        ::close(fd);
        return fail(error, kMsgFileTooLarge);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // an error, or the file shrank while it was read
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) return fail(error, kMsgCannotRead + path.string());
    out = std::move(bytes);
    return true;
}

bool safe_archive_name(const std::string& name)
{
    if (name.empty() || name.size() > kPackageNameLimit) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
    // The system ends a name at its first NUL byte, so the name checked here
    // would not be the one opened.
    if (name.find('\0') != std::string::npos) return false;
    // A drive letter would make the name absolute where such paths exist.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    for (const fs::path& element : fs::path(name).lexically_normal()) {
        if (element.empty() || element == "." || element == "..") return false;
    }
    return true;
}

bool path_inside_folder(const fs::path& folder, const fs::path& path, std::error_code& ec)
{
    // A manifest named without a folder lies in the working folder.
    const fs::path real_folder = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return false;
    // A tail that does not exist yet is taken as written; opening it fails later.
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const auto [folder_end, path_at] =
        std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
    return folder_end == real_folder.end() && path_at != real_path.end();
}

} // namespace CorvalithV4
