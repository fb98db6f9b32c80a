// A public address echo service's answer, through the reader that finds the
// external address in it: whatever the service sends, the address written
// is a NUL-terminated run of digits and dots of at most 63 characters that
// fits the caller's buffer. The first byte picks the buffer's size.
#include "net/lan/lan_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t capacity = 1 + data[0] % 80;
    // The answer arrives as at most 1,023 bytes, read as a C text.
    const std::string answer(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 1023));
    std::string buf(capacity + 16, '\x7f');
    if (!ae_np_external_ip_from_answer(answer.c_str(), buf.data(), capacity)) return 0;
    const size_t length = strnlen(buf.data(), capacity);
    if (length == capacity || length > 63) __builtin_trap();
    for (size_t i = 0; i < length; ++i)
        if (!isdigit(static_cast<unsigned char>(buf[i])) && buf[i] != '.') __builtin_trap();
    for (size_t i = capacity; i < buf.size(); ++i)
        if (buf[i] != '\x7f') __builtin_trap();
    return 0;
}
