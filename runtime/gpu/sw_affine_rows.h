// affine_rows, the row loop of affine textured triangles with nearest
// texels, and its table by colour depth, modulation and pixel rule: the body
// of sw_triangle.cpp, which includes it twice, in two namespaces. Once for
// the build's baseline instruction set (SSE2), and once inside a region
// compiled for AVX2, which the rasteriser takes where the processor has it:
// there a group's coordinates and texel addresses are eight lanes of one
// register and a 4-bit page's CLUT is looked up in registers. The including
// namespace says which through kWideFetch; both give the same pixels. Not a
// header of its own: it uses sw_triangle.cpp's types and helpers and has no
// include guard.

#if defined(CORVALITH_SW_WIDE_FETCH)
constexpr bool kWideFetch = true;

// One of kRowConstants' eight-lane constants.
[[gnu::always_inline]] inline __m256i c256(const uint32_t* v) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}
#else
constexpr bool kWideFetch = false;
#endif

// Affine textured triangles with nearest texels, the common case, in one
// loop over the rows. The attributes' planes are set up once; a row's values
// come from one vector multiply-add, lane by lane the operations plane_row
// does; a span then runs eight pixels at a time (four for unmodulated
// texels; most spans are one group) with textured_span's exact operations
// (no fused multiply-add): texture coordinates, texel addresses and modulation in
// vector registers, the texel reads one by one (a 4-bit page's CLUT, with
// the wide fetch, from registers). All texels of a group are read
// before any of its pixels is written, so a span that may draw over its own
// texture page or CLUT runs through textured_span instead. Lanes past a
// span's end are computed and their texels read (always inside VRAM), but
// never written.
template <Kind K, int Depth, bool Neutral, bool Plain>
void affine_rows(const RasterTarget& t, const TriangleRows& tr, const SpanEnv& e) {
    constexpr bool kShaded = K == Kind::ShadedTextured;
    // Pixels per group: eight where the modulation's 16-bit arithmetic is
    // shared by all of them, or where the coordinates of eight fit one
    // register; otherwise four where texels go out unmodulated and the
    // per-lane coordinates are most of the work.
    constexpr int kGroup = Neutral && !kWideFetch ? 4 : 8;
    // Lane by lane, a where mask is set, else b (mask lanes all set or clear).
    const auto select = [](__m128i mask, __m128i a, __m128i b) __attribute__((always_inline)) {
#if defined(CORVALITH_SW_WIDE_FETCH)
        return _mm_blendv_epi8(b, a, mask);
#else
        return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
#endif
    };
    // A group's pixels in and out of the target.
    const auto load_pixels = [](const uint16_t* p) {
        return kGroup == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                           : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    };
    const auto store_pixels = [](uint16_t* p, __m128i v) {
        if constexpr (kGroup == 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    };
    const Vert& T = *tr.T;
    const Vert& M = *tr.M;
    const Vert& B = *tr.B;
    const sw::Span2D& b = tr.b;
    const bool track_rows = sw::is_vram(t) && g_psx_vram_dirty_tracking;
    // All three edges up front: their divisions overlap.
    const Edge e_long = make_edge(T, B);
    const Edge e_top = make_edge(T, M);
    const Edge e_bottom = make_edge(M, B);
    const Planes planes = make_planes<K, false>(T, M, B);
    // Lanes: u, v at (planes.x0, planes.y0) and their steps down a row; the
    // three colour channels likewise. Their steps along a row, in every lane.
    const __m128 uv_ref = _mm_setr_ps(planes.ref.u, planes.ref.v, 0.0f, 0.0f);
    const __m128 uv_dy = _mm_setr_ps(planes.dy.u, planes.dy.v, 0.0f, 0.0f);
#if defined(CORVALITH_SW_WIDE_FETCH)
    const __m256 duw = _mm256_set1_ps(planes.dx.u), dvw = _mm256_set1_ps(planes.dx.v);
#else
    const __m128 du = _mm_set1_ps(planes.dx.u), dv = _mm_set1_ps(planes.dx.v);
#endif
    __m128 c_ref = _mm_setzero_ps(), c_dy = c_ref, dc[3] = {c_ref, c_ref, c_ref};
    if constexpr (kShaded) {
        c_ref = _mm_setr_ps(planes.ref.c[0], planes.ref.c[1], planes.ref.c[2], 0.0f);
        c_dy = _mm_setr_ps(planes.dy.c[0], planes.dy.c[1], planes.dy.c[2], 0.0f);
        for (int i = 0; i < 3; ++i) dc[i] = _mm_set1_ps(planes.dx.c[i]);
    }

    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    // The pixel rule of spans that are not plain, for every lane.
    const __m128i check_mask = _mm_set1_epi16(g_mask_check_bit ? -1 : 0);
    const __m128i semi_on = _mm_set1_epi16(g_semi_trans_enabled ? -1 : 0);
    const int blend_mode = g_semi_trans_mode & 3;
    // blend_pixels on one 5-bit channel of each lane: pixel b, incoming f.
    const auto blend_channel = [blend_mode](__m128i b, __m128i f) __attribute__((always_inline)) {
        const __m128i max = _mm_set1_epi16(0x1F);
        switch (blend_mode) {
        case 0: return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
        case 1: return _mm_min_epi16(_mm_add_epi16(b, f), max);
        case 2: return _mm_max_epi16(_mm_sub_epi16(b, f), _mm_setzero_si128());
        default: return _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), max);
        }
    };
    const __m128i and_u = e.v_and_u, or_u = e.v_or_u, and_v = e.v_and_v, or_v = e.v_or_v;
    // The page's first column, for 8-bit pages counted in bytes: an index
    // byte's offset from the page row is then (iv << 11) + ((2 * page_x +
    // iu) & 0x7FF), the word's ((page_x + (iu >> 1)) & 0x3FF) doubled with
    // iu's low bit added, which never carries.
    const __m128i page_x = Depth == 1 ? _mm_add_epi32(e.v_page_x, e.v_page_x) : e.v_page_x;
    // The vector stores below may alias anything, so what the rows read
    // of the target is kept in locals.
    uint16_t* const pixels = t.pixels;
    const int width = t.width;
    const int clip_left = b.x1, clip_end = b.x2 + 1;
    // Whether the rows can skip the tests at a span's ends: every span lies
    // inside the clip rectangle's sides, every group's pixels inside the
    // image, and no span draws over what the triangle reads. An edge's x on
    // a row is its exact position plus 1 - 2^-21, floored, and its steps are
    // rounded away from zero by less than one unit each: it stays within
    // the corners' columns, or one column past them on the right for the
    // edges of the divided slopes, so a margin of one column on the right
    // keeps every span's right end before clip_end.
    const int x_min = std::min({T.x, M.x, B.x}), x_max = std::max({T.x, M.x, B.x});
    // Every span lies in these columns (as above) and within the clip
    // rectangle, which lies in VRAM.
    const bool may_alias =
        sw::is_vram(t) && triangle_may_alias(e, tr.y_first, tr.y_last, x_min, x_max + 1, clip_left, clip_end);
    const bool inside = x_min >= clip_left && x_max + 2 <= clip_end && x_max + kGroup <= width && !may_alias;
    const RowConstants* kc = &kRowConstants;
    asm("" : "+r"(kc));
    const auto c128 = [](const uint16_t* v) __attribute__((always_inline)) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
    };
    const __m128i five = c128(kc->channel), top_bit = c128(kc->top_bit);
    const __m128i set_bit = e.v_set_bit;
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* const texels = reinterpret_cast<const uint8_t*>(e.texel_base);
    const uint16_t* const clut = e.clut_base;
    __m128i mul[3] = {e.v_mul[0], e.v_mul[1], e.v_mul[2]};
    alignas(32) int32_t key[8];
    alignas(16) uint16_t texel[8] = {}, colour[8] = {};
#if defined(CORVALITH_SW_WIDE_FETCH)
    const __m256i and_u8 = _mm256_broadcastsi128_si256(and_u), or_u8 = _mm256_broadcastsi128_si256(or_u);
    const __m256i and_v8 = _mm256_broadcastsi128_si256(and_v), or_v8 = _mm256_broadcastsi128_si256(or_v);
    const __m256i page_x8 = _mm256_broadcastsi128_si256(page_x);
    // A 4-bit page's sixteen CLUT entries as their low and their high bytes,
    // for byte shuffles. The triangle's own spans may draw over them: the
    // spans that can run pixel by pixel, and the entries are read again after.
    alignas(16) uint8_t clut_bytes[2][16] = {};
    const auto load_clut = [&] {
        if constexpr (Depth == 0) {
            const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clut));
            const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clut + 8));
            const __m128i low = c128(kc->low_byte);
            _mm_store_si128(reinterpret_cast<__m128i*>(clut_bytes[0]),
                            _mm_packus_epi16(_mm_and_si128(c0, low), _mm_and_si128(c1, low)));
            _mm_store_si128(reinterpret_cast<__m128i*>(clut_bytes[1]),
                            _mm_packus_epi16(_mm_srli_epi16(c0, 8), _mm_srli_epi16(c1, 8)));
            // Kept in memory, not in registers copied from row to row.
            asm("" : "+m"(clut_bytes));
        }
    };
    load_clut();
#endif

#if !defined(CORVALITH_SW_WIDE_FETCH)
    // One texel by its key: for 15-bit pages the word's index from
    // texel_base; for 8-bit pages the index byte's offset (VRAM words are
    // little-endian, the low byte first); for 4-bit pages the word's index
    // times 32 plus the nibble's shift.
    const auto fetch = [&](int32_t k) -> int {
        if constexpr (Depth == 2) {
            return reinterpret_cast<const uint16_t*>(texels)[uint32_t(k)];
        } else if constexpr (Depth == 1) {
            return clut[texels[uint32_t(k)]];
        } else {
            const unsigned w = reinterpret_cast<const uint16_t*>(texels)[uint32_t(k) >> 5];
            return clut[(w >> (k & 31)) & 0xF];
        }
    };
#endif

    for (int part = 0; part < 2; ++part) {
        // Rows above M.y run between the long edge and T->M, the rest
        // between the long edge and M->B.
        const bool upper = part == 0;
        const int y_begin = upper ? tr.y_first : std::max(M.y, tr.y_first);
        const int y_end = upper ? std::min(M.y, tr.y_last + 1) : tr.y_last + 1;
        if (y_begin >= y_end) continue;
        const Vert& S0 = upper ? T : M;
        const Edge& e_short = upper ? e_top : e_bottom;
        // An edge's x on the part's first row. Most parts start on their
        // short edge's first vertex, and the upper part on the long edge's
        // too: there the row needs no step, and a branch, not a select,
        // keeps it from waiting for the step's division.
        const auto first_x = [](const Edge& edge, int rows_below) {
            int64_t fx = edge.base;
            if (rows_below != 0) {
                fx += edge.step * int64_t(rows_below);
                asm volatile("" : "+r"(fx));
            }
            return fx;
        };
        int64_t fx_long = first_x(e_long, y_begin - T.y);
        int64_t fx_short = first_x(e_short, y_begin - S0.y);
        const int64_t step_long = e_long.step, step_short = e_short.step;
        uint16_t* row = pixels + size_t(y_begin) * size_t(width);
        // The rows, for a triangle that needs the tests at a span's ends and
        // for one that does not (Inside).
        const auto rows = [&](auto inside) __attribute__((always_inline)) {
            constexpr bool Inside = decltype(inside)::value;
            for (int y = y_begin; y < y_end; ++y, fx_long += step_long, fx_short += step_short, row += width) {
                const int x_long = int(fx_long >> 32);
                const int x_short = int(fx_short >> 32);
                // When both edges meet, the long edge counts as the left one.
                const bool short_left = x_short < x_long;
                const int xl = short_left ? x_short : x_long;
                const int xr = short_left ? x_long : x_short;
                const int xa = Inside ? xl : std::max(xl, clip_left);
                const int xb = (Inside ? xr : std::min(xr, clip_end)) - 1;
                if (xa > xb) continue;

                // The row's values at planes.x0, as plane_row gives them.
                const __m128 n = _mm_set1_ps(float(y - planes.y0));
                const __m128 uv_row = _mm_add_ps(uv_ref, _mm_mul_ps(uv_dy, n));
                __m128 c_row = _mm_setzero_ps();
                if constexpr (kShaded) c_row = _mm_add_ps(c_ref, _mm_mul_ps(c_dy, n));

                if (!Inside && may_alias && span_reads_own_writes(e, y, xa, xb)) {
                    Attr at{};
                    alignas(16) float lv[4], lc[4];
                    _mm_store_ps(lv, uv_row);
                    _mm_store_ps(lc, c_row);
                    at.u = lv[0];
                    at.v = lv[1];
                    for (int i = 0; i < 3; ++i) at.c[i] = lc[i];
                    if (textured_span<K, false, Depth, Neutral, Plain>(row, xa, xb, planes.x0, at, planes.dx, e) &&
                        track_rows)
                        sw::mark_row(y);
#if defined(CORVALITH_SW_WIDE_FETCH)
                    load_clut();
#endif
                    continue;
                }

                const __m128 u0 = _mm_shuffle_ps(uv_row, uv_row, 0x00);
                const __m128 v0 = _mm_shuffle_ps(uv_row, uv_row, 0x55);
#if defined(CORVALITH_SW_WIDE_FETCH)
                const __m256 u0w = _mm256_broadcastss_ps(u0);
                const __m256 v0w = _mm256_broadcastss_ps(v0);
#endif
                __m128 c0[3];
                if constexpr (kShaded) {
                    c0[0] = _mm_shuffle_ps(c_row, c_row, 0x00);
                    c0[1] = _mm_shuffle_ps(c_row, c_row, 0x55);
                    c0[2] = _mm_shuffle_ps(c_row, c_row, 0xAA);
                }
                // Pixels x0 .. x0 + count - 1 (count 1..8; past the first
                // `count` lanes nothing is written). All eight texels are read
                // whatever the count, so that no branch depends on it: every key
                // stays inside VRAM and the CLUT, and a lane past the span's end
                // is then dropped as if transparent. Most spans fit one group.
                // Returns whether a pixel was written.
                const auto group = [&](int x0, __m128 f_lo, __m128 f_hi, int count) __attribute__((always_inline)) -> bool {
#if !defined(CORVALITH_SW_WIDE_FETCH)
                    // Texel keys of four lanes from their steps from planes.x0.
                    const auto keys = [&](__m128 f, int32_t* out) __attribute__((always_inline)) {
                        // int(coordinate) & 0xFF and the texture window, as one mask.
                        const __m128i iu =
                            _mm_or_si128(_mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(u0, _mm_mul_ps(f, du))), and_u), or_u);
                        const __m128i iv =
                            _mm_or_si128(_mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(v0, _mm_mul_ps(f, dv))), and_v), or_v);
                        // Rows never wrap: the page starts at row 0 or 256.
                        __m128i k;
                        if constexpr (Depth == 2) {
                            const __m128i col = _mm_and_si128(_mm_add_epi32(page_x, iu), _mm_set1_epi32(0x3FF));
                            k = _mm_add_epi32(_mm_slli_epi32(iv, 10), col);
                        } else if constexpr (Depth == 1) {
                            const __m128i col = _mm_and_si128(_mm_add_epi32(page_x, iu), _mm_set1_epi32(0x7FF));
                            k = _mm_add_epi32(_mm_slli_epi32(iv, 11), col);
                        } else {
                            const __m128i word = _mm_add_epi32(_mm_slli_epi32(iv, 10), _mm_srli_epi32(iu, 2));
                            const __m128i nibble = _mm_slli_epi32(_mm_and_si128(iu, _mm_set1_epi32(3)), 2);
                            k = _mm_or_si128(_mm_slli_epi32(word, 5), nibble);
                        }
                        _mm_store_si128(reinterpret_cast<__m128i*>(out), k);
                    };
#endif
                    __m128i texels8;
#if defined(CORVALITH_SW_WIDE_FETCH)
                    {
                        // The keys of all eight lanes at once, as keys() computes
                        // them, but the 4-bit word index and nibble apart.
                        const __m256 f = _mm256_set_m128(f_hi, f_lo);
                        const __m256i iu = _mm256_or_si256(
                            _mm256_and_si256(_mm256_cvttps_epi32(_mm256_add_ps(u0w, _mm256_mul_ps(f, duw))), and_u8), or_u8);
                        const __m256i iv = _mm256_or_si256(
                            _mm256_and_si256(_mm256_cvttps_epi32(_mm256_add_ps(v0w, _mm256_mul_ps(f, dvw))), and_v8), or_v8);
                        __m256i k;
                        if constexpr (Depth == 2) {
                            const __m256i col = _mm256_and_si256(_mm256_add_epi32(page_x8, iu), c256(kc->col_mask));
                            k = _mm256_add_epi32(_mm256_slli_epi32(iv, 10), col);
                        } else if constexpr (Depth == 1) {
                            const __m256i col = _mm256_and_si256(_mm256_add_epi32(page_x8, iu), c256(kc->byte_col_mask));
                            k = _mm256_add_epi32(_mm256_slli_epi32(iv, 11), col);
                        } else {
                            k = _mm256_add_epi32(_mm256_slli_epi32(iv, 10), _mm256_srli_epi32(iu, 2));
                        }
                        _mm256_store_si256(reinterpret_cast<__m256i*>(key), k);
                        const auto word_at = [&](int lane) {
                            return int16_t(reinterpret_cast<const uint16_t*>(texels)[uint32_t(key[lane])]);
                        };
                        // Lane by lane into one register, each texel loaded
                        // straight into its lane.
                        const auto texel_at = [&](int lane) {
                            if constexpr (Depth == 1)
                                return int16_t(clut[texels[uint32_t(key[lane])]]);
                            else
                                return word_at(lane);
                        };
                        // The upper four only where the group reaches them
                        // (they are zero, and dropped, otherwise): most spans of
                        // small triangles are four pixels or fewer.
                        texels8 = _mm_cvtsi32_si128(uint16_t(texel_at(0)));
                        texels8 = _mm_insert_epi16(texels8, texel_at(1), 1);
                        texels8 = _mm_insert_epi16(texels8, texel_at(2), 2);
                        texels8 = _mm_insert_epi16(texels8, texel_at(3), 3);
                        if (count > 4) {
                            texels8 = _mm_insert_epi16(texels8, texel_at(4), 4);
                            texels8 = _mm_insert_epi16(texels8, texel_at(5), 5);
                            texels8 = _mm_insert_epi16(texels8, texel_at(6), 6);
                            texels8 = _mm_insert_epi16(texels8, texel_at(7), 7);
                        }
                        if constexpr (Depth == 0) {
                            // Each lane's nibble, then its CLUT entry's two bytes.
                            const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(iu, c256(kc->low2)), 2);
                            const __m256i index = _mm256_and_si256(
                                _mm256_srlv_epi32(_mm256_cvtepu16_epi32(texels8), shift), c256(kc->nibble));
                            const __m128i index16 =
                                _mm_packus_epi32(_mm256_castsi256_si128(index), _mm256_extracti128_si256(index, 1));
                            texels8 = _mm_or_si128(
                                _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(clut_bytes[0])),
                                                 _mm_or_si128(index16, c128(kc->high_byte_off))),
                                _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(clut_bytes[1])),
                                                 _mm_or_si128(_mm_slli_epi16(index16, 8), c128(kc->low_byte_off))));
                        }
                    }
#else
                    keys(f_lo, key);
                    if constexpr (kGroup == 8) {
                        keys(f_hi, key + 4);
                        texels8 = _mm_setr_epi16(int16_t(fetch(key[0])), int16_t(fetch(key[1])), int16_t(fetch(key[2])),
                                                 int16_t(fetch(key[3])), int16_t(fetch(key[4])), int16_t(fetch(key[5])),
                                                 int16_t(fetch(key[6])), int16_t(fetch(key[7])));
                    } else {
                        (void)f_hi;
                        texels8 = _mm_setr_epi16(int16_t(fetch(key[0])), int16_t(fetch(key[1])), int16_t(fetch(key[2])),
                                                 int16_t(fetch(key[3])), 0, 0, 0, 0);
                    }
#endif
                    const __m128i tx =
                        _mm_and_si128(texels8, _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstLanes.v[count])));
                    // The lanes not drawn: transparent, or not read.
                    const __m128i kept = _mm_cmpeq_epi16(tx, zero);
                    if (_mm_movemask_epi8(kept) == 0xFFFF) return false;
                    __m128i c;
                    if constexpr (Neutral) {
                        c = _mm_or_si128(tx, set_bit);
                    } else {
                        if constexpr (kShaded) {
                            // int(c0 + f * dc), clamped to 0..31, in 16-bit lanes.
                            __m128i m[3];
                            for (int i = 0; i < 3; ++i) {
                                const __m128i w_lo = _mm_cvttps_epi32(_mm_add_ps(c0[i], _mm_mul_ps(f_lo, dc[i])));
                                const __m128i w_hi = _mm_cvttps_epi32(_mm_add_ps(c0[i], _mm_mul_ps(f_hi, dc[i])));
                                m[i] = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(w_lo, w_hi), five), zero);
                            }
                            mul[0] = _mm_slli_epi16(m[0], 1);
                            mul[1] = _mm_slli_epi16(m[1], 7);
                            mul[2] = _mm_slli_epi16(m[2], 2);
                        } else {
                            (void)f_lo;
                            (void)f_hi;
                        }
                        // Each channel times its modulation over 16, through the
                        // high half of a 16 x 16-bit product: channel << k times
                        // modulation << (12 - k).
                        const __m128i r = _mm_min_epi16(_mm_mulhi_epu16(_mm_slli_epi16(tx, 11), mul[0]), five);
                        const __m128i g =
                            _mm_min_epi16(_mm_mulhi_epu16(_mm_and_si128(tx, c128(kc->green)), mul[1]), five);
                        const __m128i bl =
                            _mm_min_epi16(_mm_mulhi_epu16(_mm_and_si128(tx, c128(kc->blue)), mul[2]), five);
                        c = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(bl, 10));
                        if constexpr (Plain) c = _mm_or_si128(c, _mm_or_si128(_mm_and_si128(tx, top_bit), set_bit));
                    }
                    uint16_t* out = row + x0;
                    if constexpr (Plain) {
                        // The last group of a row may not lie inside the image.
                        if (Inside || x0 + kGroup <= width) {
                            // Lanes not drawn get their own pixels back.
                            const __m128i old = load_pixels(out);
                            store_pixels(out, select(kept, old, c));
                            return true;
                        }
                    } else if (Inside || x0 + kGroup <= width) {
                        // write_texel_colour lane by lane: the mask check keeps
                        // pixels with bit 15 set, semi-transparent texels blend
                        // with the pixel, the texel's bit 15 and the mask-set bit
                        // go on into it.
                        const __m128i old = load_pixels(out);
                        const __m128i keep = _mm_or_si128(
                            kept, _mm_and_si128(check_mask, _mm_cmpeq_epi16(_mm_and_si128(old, top_bit), top_bit)));
                        if (_mm_movemask_epi8(keep) == 0xFFFF) return false;
                        const __m128i in = _mm_andnot_si128(top_bit, c);
                        const __m128i t_top = _mm_and_si128(tx, top_bit);
                        const __m128i semi = _mm_and_si128(semi_on, _mm_cmpeq_epi16(t_top, top_bit));
                        const __m128i mixed =
                            _mm_or_si128(_mm_or_si128(blend_channel(_mm_and_si128(old, five), _mm_and_si128(in, five)),
                                                      _mm_slli_epi16(blend_channel(_mm_and_si128(_mm_srli_epi16(old, 5), five),
                                                                                   _mm_and_si128(_mm_srli_epi16(in, 5), five)),
                                                                     5)),
                                         _mm_slli_epi16(blend_channel(_mm_and_si128(_mm_srli_epi16(old, 10), five),
                                                                      _mm_and_si128(_mm_srli_epi16(in, 10), five)),
                                                        10));
                        const __m128i res = _mm_or_si128(
                            _mm_or_si128(_mm_andnot_si128(semi, in), _mm_and_si128(semi, mixed)), _mm_or_si128(t_top, set_bit));
                        store_pixels(out, select(keep, old, res));
                        return true;
                    }
                    _mm_store_si128(reinterpret_cast<__m128i*>(colour), c);
                    _mm_store_si128(reinterpret_cast<__m128i*>(texel), tx);
                    bool wrote = Plain;
                    for (int k = 0; k < count; ++k) {
                        if (texel[k] == 0) continue;
                        if constexpr (Plain) {
                            out[k] = colour[k];
                        } else {
                            // A pixel the mask check keeps is not a write.
                            wrote |= sw::write_texel_colour(out + k, uint16_t(colour[k] & 0x7FFF), texel[k]);
                        }
                    }
                    return wrote;
                };
                bool wrote = false;
                // Pixels x .. x + 3 as steps from planes.x0.
                const auto steps = [&](int x) __attribute__((always_inline)) {
                    return _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x - planes.x0), lanes));
                };
                for (int x0 = xa; x0 <= xb; x0 += kGroup)
                    wrote |= group(x0, steps(x0), kGroup == 8 ? steps(x0 + 4) : _mm_setzero_ps(),
                                   std::min(kGroup, xb - x0 + 1));
                if (wrote && track_rows) sw::mark_row(y);
            }
        };
        if (inside)
            rows(std::true_type{});
        else
            rows(std::false_type{});
    }
}

// affine_rows by colour depth, neutral and plain.
template <Kind K>
constexpr AffineTable<K> make_affine_table() {
    return AffineTable<K>{{
        {{affine_rows<K, 0, false, false>, affine_rows<K, 0, false, true>},
         {affine_rows<K, 0, true, false>, affine_rows<K, 0, true, true>}},
        {{affine_rows<K, 1, false, false>, affine_rows<K, 1, false, true>},
         {affine_rows<K, 1, true, false>, affine_rows<K, 1, true, true>}},
        {{affine_rows<K, 2, false, false>, affine_rows<K, 2, false, true>},
         {affine_rows<K, 2, true, false>, affine_rows<K, 2, true, true>}},
    }};
}
template <Kind K>
inline constexpr AffineTable<K> kAffineTable = make_affine_table<K>();
