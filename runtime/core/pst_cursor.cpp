// The snapshot cursor's writers and readers. One emitter body serves both
// passes: with no write position the writers only count; with one they store
// little-endian values while they fit and refuse (without moving) when they
// do not. The readers are the same rule backwards, over one byte order.
#include "runtime/core/pst_cursor.h"

#include <cstring>

namespace {

// Decides whether n bytes may be written; in the measuring pass it counts them.
// Returns 1 when the caller should store at c->pos, 2 when only counted, 0 on no fit.
int pst_reserve(pst_cursor* c, size_t n)
{
    if (!c->pos) {
        c->count += n;
        return 2;
    }
    if (!c->end || size_t(c->end - c->pos) < n) return 0;
    return 1;
}

int pst_store_le(pst_cursor* c, uint64_t v, size_t n)
{
    const int r = pst_reserve(c, n);
    if (r != 1) return r != 0;
    for (size_t i = 0; i < n; ++i) c->pos[i] = uint8_t(v >> (8 * i));
    c->pos += n;
    c->count += n;
    return 1;
}

int pst_load_le(pst_reader* r, uint64_t* v, size_t n)
{
    *v = 0;
    if (!r->pos || !r->end || size_t(r->end - r->pos) < n) return 0;
    for (size_t i = 0; i < n; ++i) *v |= uint64_t(r->pos[i]) << (8 * i);
    r->pos += n;
    return 1;
}

template <typename T>
int pst_load_as(pst_reader* r, T* out)
{
    uint64_t v;
    const int ok = pst_load_le(r, &v, sizeof(T));
    *out = T(v);
    return ok;
}

} // namespace

extern "C" {

int pst_w_u8(pst_cursor* c, uint8_t v) { return pst_store_le(c, v, 1); }
int pst_w_u16(pst_cursor* c, uint16_t v) { return pst_store_le(c, v, 2); }
int pst_w_i32(pst_cursor* c, uint32_t v) { return pst_store_le(c, v, 4); }
int pst_w_u64(pst_cursor* c, uint64_t v) { return pst_store_le(c, v, 8); }

int pst_w_bytes(pst_cursor* c, const void* src, size_t n)
{
    const int r = pst_reserve(c, n);
    if (r != 1) return r != 0;
    if (n) {
        if (src)
            std::memcpy(c->pos, src, n);
        else
            std::memset(c->pos, 0, n);
    }
    c->pos += n;
    c->count += n;
    return 1;
}

int pst_w_words(pst_cursor* c, const uint32_t* src, size_t n)
{
    const int r = pst_reserve(c, 4 * n);
    if (r != 1) return r != 0;
    for (size_t i = 0; i < n; ++i) pst_w_i32(c, src[i]);
    return 1;
}

int pst_r_u8(pst_reader* r, uint8_t* v) { return pst_load_as(r, v); }
int pst_r_u16(pst_reader* r, uint16_t* v) { return pst_load_as(r, v); }
int pst_r_i32(pst_reader* r, uint32_t* v) { return pst_load_as(r, v); }
int pst_r_u64(pst_reader* r, uint64_t* v) { return pst_load_as(r, v); }

int pst_r_bytes(pst_reader* r, void* dst, size_t n)
{
    if (!r->pos || !r->end || size_t(r->end - r->pos) < n) return 0;
    if (n) std::memcpy(dst, r->pos, n);
    r->pos += n;
    return 1;
}

int pst_r_words(pst_reader* r, uint32_t* dst, size_t n)
{
    if (!r->pos || !r->end || size_t(r->end - r->pos) / 4 < n) return 0;
    for (size_t i = 0; i < n; ++i) pst_r_i32(r, &dst[i]);
    return 1;
}

} // extern "C"
