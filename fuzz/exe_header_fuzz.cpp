// PS-X EXE files as a user hands them to the configuration loader.
#include "config/exe_header.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    auto image = Corvalith::PS1ExeParser::parse_file(fuzz_write_input(data, size, ".exe"), error);
    if (image && image->code.size() != image->header.code_size) __builtin_trap();
    return 0;
}
