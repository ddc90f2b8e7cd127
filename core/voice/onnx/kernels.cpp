/*
 * Float kernels for running the voice model on the CPU, working on caller-owned flat arrays. dot
 * and dot4 are the inner products, vectorized with eight-lane GCC vectors, and conv1d and lstm
 * build every output value from them, using scratch that the caller sizes with conv1d_scratch and
 * lstm_scratch. pad_reflect and unary are plain element loops. binary and strided_copy walk an
 * n-dimensional index of at most max_rank dimensions with per-operand strides. No kernel allocates
 * memory.
 */
#include "core/voice/onnx/kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace orlavine::core::onnx {

namespace {

using v8 = float __attribute__((vector_size(32)));

// Adds a[0..8) * b[0..8) to sum; the copies are plain unaligned loads.
inline void mul_add8(v8& sum, const float* a, const float* b) {
    v8 x;
    v8 y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    sum += x * y;
}

// For x of -100, exp overflows to infinity and the result is 0, not NaN.
inline float sigmoid(float x) { return 1.0F / (1.0F + std::exp(-x)); }

}  // namespace

// The dot products are built twice, for AVX2 machines and for any x86-64,
// and picked when the program loads. Eight lanes per vector either way; the
// plain build splits them in two.
// Sanitized builds keep the plain one: the loader picks a clone before a
// sanitizer's runtime has started.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(ORLAVINE_SANITIZED)
#define ORLAVINE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORLAVINE_VECTOR_CLONES
#endif

// Four independent accumulators let the 32-float blocks proceed without waiting on one sum;
// leftovers go by eights into s0, then one at a time. For n = 45: one 32-block, one 8-block, then
// five scalar steps. The summation order differs from a straight loop, so results can differ from
// one in the last bits.
ORLAVINE_VECTOR_CLONES
float dot(const float* a, const float* b, std::size_t n) {
    v8 s0{}, s1{}, s2{}, s3{};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        mul_add8(s0, a + i, b + i);
        mul_add8(s1, a + i + 8, b + i + 8);
        mul_add8(s2, a + i + 16, b + i + 16);
        mul_add8(s3, a + i + 24, b + i + 24);
    }
    for (; i + 8 <= n; i += 8) mul_add8(s0, a + i, b + i);
    v8 s = (s0 + s1) + (s2 + s3);
    float sum = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Four rows against one shared vector, loading each shared block once for all four. out needs no
// initial value, because the vector sums are stored into it before the scalar tail adds on. For n
// = 20: one 16-block, no 8-block, then four scalar steps.
ORLAVINE_VECTOR_CLONES
void dot4(const float* shared, const float* const rows[4], std::size_t n, float out[4]) {
    v8 s[8] = {};
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const float* r3 = rows[3];
    std::size_t i = 0;
    // Two independent sums per row keep the adders busy.
    for (; i + 16 <= n; i += 16) {
        mul_add8(s[0], r0 + i, shared + i);
        mul_add8(s[1], r1 + i, shared + i);
        mul_add8(s[2], r2 + i, shared + i);
        mul_add8(s[3], r3 + i, shared + i);
        mul_add8(s[4], r0 + i + 8, shared + i + 8);
        mul_add8(s[5], r1 + i + 8, shared + i + 8);
        mul_add8(s[6], r2 + i + 8, shared + i + 8);
        mul_add8(s[7], r3 + i + 8, shared + i + 8);
    }
    for (; i + 8 <= n; i += 8) {
        mul_add8(s[0], r0 + i, shared + i);
        mul_add8(s[1], r1 + i, shared + i);
        mul_add8(s[2], r2 + i, shared + i);
        mul_add8(s[3], r3 + i, shared + i);
    }
    for (int k = 0; k < 4; ++k) {
        const v8 v = s[k] + s[k + 4];
        out[k] = ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
    }
    for (; i < n; ++i) {
        out[0] += r0[i] * shared[i];
        out[1] += r1[i] * shared[i];
        out[2] += r2[i] * shared[i];
        out[3] += r3[i] * shared[i];
    }
}

// Reflects without repeating the edge: with before = 2, after = 2 and a row a b c d e, the output
// row is c b a b c d e d c. Reads stay inside the row only while before and after are both below
// width.
void pad_reflect(const float* in, std::size_t rows, std::size_t width, std::size_t before, std::size_t after,
                 float* out) {
    const std::size_t out_width = before + width + after;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* src = in + r * width;
        float* dst = out + r * out_width;
        for (std::size_t i = 0; i < before; ++i) dst[i] = src[before - i];
        std::memcpy(dst + before, src, width * sizeof(float));
        for (std::size_t i = 0; i < after; ++i) dst[before + width + i] = src[width - 2 - i];
    }
}

// Scratch for one group's gathered matrix: out_length rows of taps each, reused by conv1d for
// every group and batch item.
std::size_t conv1d_scratch(const Conv1dShape& s) {
    return s.out_length * (s.in_channels / s.groups) * s.kernel;
}

void conv1d(const Conv1dShape& s, const float* in, const float* weight, const float* bias, float* scratch,
            float* out) {
    const std::size_t group_in = s.in_channels / s.groups;
    const std::size_t group_out = s.out_channels / s.groups;
    const std::size_t taps = group_in * s.kernel;
    for (std::size_t n = 0; n < s.batch; ++n) {
        for (std::size_t g = 0; g < s.groups; ++g) {
            // Gather each output position's receptive field into one row
            // (zeros where it reaches into the padding), so every output value
            // is a single dot product with a row of the weight.
            for (std::size_t t = 0; t < s.out_length; ++t) {
                float* row = scratch + t * taps;
                for (std::size_t ci = 0; ci < group_in; ++ci) {
                    const float* src = in + (n * s.in_channels + g * group_in + ci) * s.in_length;
                    for (std::size_t k = 0; k < s.kernel; ++k) {
                        // first shifts which output positions are made, so dst[t] is the output at
                        // position first + t.
                        const std::size_t pos = (s.first + t) * s.stride + k * s.dilation;  // padded coordinates
                        // The test order matters: with unsigned sizes, pos - pad_begin wraps when
                        // pos is below pad_begin. With stride 1, dilation 1, pad_begin 2, kernel
                        // 3, first 0 and t 0, pos runs 0, 1, 2 and the row gets 0, 0, src[0].
                        const bool inside = pos >= s.pad_begin && pos - s.pad_begin < s.in_length;
                        row[ci * s.kernel + k] = inside ? src[pos - s.pad_begin] : 0.0F;
                    }
                }
            }
            for (std::size_t m = 0; m < group_out; ++m) {
                const std::size_t co = g * group_out + m;
                const float* w = weight + co * taps;
                const float b = bias != nullptr ? bias[co] : 0.0F;
                float* dst = out + (n * s.out_channels + co) * s.out_length;
                std::size_t t = 0;
                for (; t + 4 <= s.out_length; t += 4) {
                    const float* cols[4] = {scratch + t * taps, scratch + (t + 1) * taps, scratch + (t + 2) * taps,
                                            scratch + (t + 3) * taps};
                    // dot4 overwrites four neighbouring outputs of one channel, so the bias is
                    // added afterwards.
                    dot4(w, cols, taps, dst + t);
                    for (std::size_t k = 0; k < 4; ++k) dst[t + k] += b;
                }
                for (; t < s.out_length; ++t) dst[t] = dot(w, scratch + t * taps, taps) + b;
            }
        }
    }
}

// Room for one step's four gate blocks of hidden values each.
std::size_t lstm_scratch(const LstmShape& s) { return 4 * s.hidden; }

void lstm(const LstmShape& s, const float* x, const float* w, const float* r, const float* bias, const float* h0,
          const float* c0, float* y, float* h, float* c, float* scratch) {
    const std::size_t hs = s.hidden;
    // memmove rather than memcpy, so h0 may be the same array as h.
    if (h0 != nullptr) std::memmove(h, h0, s.batch * hs * sizeof(float));
    else std::fill(h, h + s.batch * hs, 0.0F);
    if (c0 != nullptr) std::memmove(c, c0, s.batch * hs * sizeof(float));
    else std::fill(c, c + s.batch * hs, 0.0F);
    float* gates = scratch;
    for (std::size_t t = 0; t < s.seq; ++t) {
        for (std::size_t n = 0; n < s.batch; ++n) {
            const float* xt = x + (t * s.batch + n) * s.input;
            float* hn = h + n * hs;
            float* cn = c + n * hs;
            std::size_t j = 0;
            for (; j + 4 <= 4 * hs; j += 4) {
                const float* w_rows[4] = {w + j * s.input, w + (j + 1) * s.input, w + (j + 2) * s.input,
                                          w + (j + 3) * s.input};
                const float* r_rows[4] = {r + j * hs, r + (j + 1) * hs, r + (j + 2) * hs, r + (j + 3) * hs};
                float from_x[4];
                float from_h[4];
                dot4(xt, w_rows, s.input, from_x);
                dot4(hn, r_rows, hs, from_h);
                for (std::size_t k = 0; k < 4; ++k) gates[j + k] = from_x[k] + from_h[k];
            }
            for (; j < 4 * hs; ++j) gates[j] = dot(w + j * s.input, xt, s.input) + dot(r + j * hs, hn, hs);
            if (bias != nullptr) {
                // bias holds the input biases for all 4 × hidden gates followed by the recurrent
                // ones; both are added.
                for (std::size_t k = 0; k < 4 * hs; ++k) gates[k] += bias[k] + bias[4 * hs + k];
            }
            // Gate blocks follow the order input, output, forget, cell, each hidden values long.
            const float* gi = gates;
            const float* go = gates + hs;
            const float* gf = gates + 2 * hs;
            const float* gc = gates + 3 * hs;
            // All gates for this batch item are computed before hn changes, so h and c can be
            // overwritten in place.
            for (std::size_t k = 0; k < hs; ++k) {
                const float cell = sigmoid(gf[k]) * cn[k] + sigmoid(gi[k]) * std::tanh(gc[k]);
                cn[k] = cell;
                hn[k] = sigmoid(go[k]) * std::tanh(cell);
            }
            // y, when given, gets every step's hidden state at [t][n]; h and c end up holding the
            // last step's state.
            if (y != nullptr) std::memcpy(y + (t * s.batch + n) * hs, hn, hs * sizeof(float));
        }
    }
}

void unary(Unary op, const float* in, std::size_t n, float* out) {
    switch (op) {
        case Unary::sqrt:
            for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(in[i]);
            return;
        case Unary::relu:
            for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0F ? in[i] : 0.0F;
            return;
        case Unary::sigmoid:
            for (std::size_t i = 0; i < n; ++i) out[i] = sigmoid(in[i]);
            return;
    }
}

void binary(Binary op, const BroadcastShape& s, const float* a, const float* b, float* out) {
    std::size_t total = 1;
    for (std::size_t d : s.out_dims) total *= d;
    // same means both operands already have the output's shape, so one flat loop is enough.
    if (s.same) {
        if (op == Binary::add) {
            for (std::size_t i = 0; i < total; ++i) out[i] = a[i] + b[i];
        } else {
            for (std::size_t i = 0; i < total; ++i) out[i] = a[i] * b[i];
        }
        return;
    }
    const std::size_t rank = s.out_dims.size();
    std::array<std::size_t, max_rank> index{};
    std::size_t ia = 0;
    std::size_t ib = 0;
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = op == Binary::add ? a[ia] + b[ib] : a[ia] * b[ib];
        // Step the multi-index like an odometer, keeping both operand offsets.
        for (std::size_t k = rank; k-- > 0;) {
            ia += s.a_strides[k];
            ib += s.b_strides[k];
            if (++index[k] < s.out_dims[k]) break;
            ia -= s.a_strides[k] * s.out_dims[k];
            ib -= s.b_strides[k] * s.out_dims[k];
            index[k] = 0;
        }
    }
}

void strided_copy(const StridedCopy& s, const float* in, float* out) {
    std::size_t total = 1;
    for (std::size_t d : s.out_dims) total *= d;
    const std::size_t rank = s.out_dims.size();
    std::array<std::size_t, max_rank> index{};
    // at is signed and starts at base, so a stride may step it backwards; each wrap takes back
    // stride × length for that dimension.
    std::int64_t at = s.base;
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = in[at];
        for (std::size_t k = rank; k-- > 0;) {
            at += s.in_strides[k];
            if (++index[k] < s.out_dims[k]) break;
            at -= s.in_strides[k] * static_cast<std::int64_t>(s.out_dims[k]);
            index[k] = 0;
        }
    }
}

}  // namespace orlavine::core::onnx
