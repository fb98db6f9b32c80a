// The files a package brings: reading one whole with one size limit, so that
// no file a package names can exhaust memory; the rule for names relative to
// a package folder; and the check that such a name, with its symbolic links
// followed, still ends inside the folder. The archive installer uses them too.
#include <algorithm>
#include <cctype>
#include <fstream>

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
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, kMsgCannotOpen + path.string());
    // A folder opens but has no size or bytes to give.
    std::error_code ec;
    if (fs::is_directory(path, ec)) return fail(error, kMsgCannotRead + path.string());
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kPackageFileLimit) return fail(error, kMsgFileTooLarge);
    out.resize(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) {
        return fail(error, kMsgCannotRead + path.string());
    }
    return true;
}

bool safe_archive_name(const std::string& name)
{
    if (name.empty() || name.size() > kPackageNameLimit) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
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
