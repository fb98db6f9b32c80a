// File-type tests and the one-line file reader of the setup host (see host_files.h).
#include "host/host_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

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

std::string host_first_line(const std::string& path, size_t max_chars, const char* trailing)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "";
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n' && line.size() < max_chars) line.push_back(static_cast<char>(c));
    std::fclose(file);
    while (!line.empty() && std::strchr(trailing, line.back())) line.pop_back();
    return line;
}
