#pragma once
// The arithmetic of each operator the engine runs, on plain float buffers in
// row-major order. Shapes are checked when the plan is built; these functions
// trust them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orlavine::core::onnx {

// Tensors of higher rank are refused when the plan is built.
inline constexpr std::size_t max_rank = 8;

// Sum of a[i] * b[i].
float dot(const float* a, const float* b, std::size_t n);
// out[k] = sum of shared[i] * rows[k][i], for four rows at once.
void dot4(const float* shared, const float* const rows[4], std::size_t n, float out[4]);

// Reflect padding of the last axis: `rows` rows of `width` samples become rows
// of before + width + after, mirrored about the first and last sample
// (before and after are at most width - 1).
void pad_reflect(const float* in, std::size_t rows, std::size_t width, std::size_t before, std::size_t after,
                 float* out);

struct Conv1dShape {
    std::size_t batch = 1;
    std::size_t in_channels = 1;
    std::size_t in_length = 1;
    std::size_t out_channels = 1;
    std::size_t kernel = 1;
    std::size_t stride = 1;
    std::size_t pad_begin = 0;
    std::size_t dilation = 1;
    std::size_t groups = 1;
    std::size_t out_length = 1;
    std::size_t first = 0;   // outputs before this position are not computed
};

// Floats of working memory conv1d needs.
std::size_t conv1d_scratch(const Conv1dShape& s);

// in [batch, in_channels, in_length], weight [out_channels, in_channels / groups,
// kernel], bias [out_channels] or null, out [batch, out_channels, out_length]
// holding the positions first .. first + out_length - 1.
void conv1d(const Conv1dShape& s, const float* in, const float* weight, const float* bias, float* scratch, float* out);

struct LstmShape {
    std::size_t seq = 1;
    std::size_t batch = 1;
    std::size_t input = 1;
    std::size_t hidden = 1;
};

std::size_t lstm_scratch(const LstmShape& s);

// One forward layer with the default activations (sigmoid, tanh, tanh).
// x [seq, batch, input]; w [4 hidden, input] and r [4 hidden, hidden] with the
// gates in the order input, output, forget, cell; bias [8 hidden] (input
// biases then recurrent biases) or null; h0, c0 [batch, hidden] or null for
// zeros. y [seq, batch, hidden] or null; h and c [batch, hidden] receive the
// last state.
void lstm(const LstmShape& s, const float* x, const float* w, const float* r, const float* bias, const float* h0,
          const float* c0, float* y, float* h, float* c, float* scratch);

enum class Unary { sqrt, relu, sigmoid };
void unary(Unary op, const float* in, std::size_t n, float* out);

enum class Binary { add, mul };

// Element strides of an operand broadcast to the output shape (0 along
// broadcast axes).
struct BroadcastShape {
    std::vector<std::size_t> out_dims;
    std::vector<std::size_t> a_strides;
    std::vector<std::size_t> b_strides;
    bool same = false;   // both operands have the output's shape
};
void binary(Binary op, const BroadcastShape& s, const float* a, const float* b, float* out);

// General strided copy: out[i...] = in[sum(start[k] + i[k] * step[k]) * in_stride[k]].
// Serves Slice (steps and starts) and Transpose (permuted strides).
struct StridedCopy {
    std::vector<std::size_t> out_dims;
    std::vector<std::int64_t> in_strides;   // per output axis, in elements, may be 0
    std::int64_t base = 0;                  // element offset of the first copied value
};
void strided_copy(const StridedCopy& s, const float* in, float* out);

}  // namespace orlavine::core::onnx
