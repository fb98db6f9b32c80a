// Reading whole package files (manifests now; archives and payloads later)
// with one size limit, so that no file a package names can exhaust memory.
#include <fstream>

#include "mods/mod_messages.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

namespace {

constexpr uint64_t kPackageFileLimit = 0x10000000; // 256 MiB

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

} // namespace

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, kMsgCannotOpen + path.string());
    // A folder opens but has no size or bytes to give.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return fail(error, kMsgCannotRead + path.string());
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

} // namespace CorvalithV4
