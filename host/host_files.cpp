// File-type tests of the setup host (see host_files.h).
#include "host/host_files.h"

#include <sys/stat.h>

bool host_is_file(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool host_is_dir(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
