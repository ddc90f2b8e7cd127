// The operators' arithmetic against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/voice/onnx/kernels.h"

namespace orlavine::core::onnx {
namespace {

// Reflection leaves out the edge sample itself. With 2 before and 3 after, the row 1 2 3 4 becomes
// 3 2, 1 2 3 4, 3 2 1, and each of the two rows is padded on its own.
TEST(Kernels, ReflectPadMirrorsAboutTheEdgeSamples) {
    const std::vector<float> in{1, 2, 3, 4, 10, 20, 30, 40};
    std::vector<float> out(2 * 9);
    pad_reflect(in.data(), 2, 4, 2, 3, out.data());
    EXPECT_EQ(out, (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2, 1, 30, 20, 10, 20, 30, 40, 30, 20, 10}));
}

// Taps are applied without flipping. Window 0 1 2 gives 0 * 1 + 1 * 0 + 2 * -1 + 0.5 = -1.5, and
// the last window 4 5 0 gives 4 + 0.5 = 4.5.
TEST(Kernels, StridedConvWithPaddingAndBias) {
    // Padded signal 0 1 2 3 4 5 0, kernel 1 0 -1, stride 2: windows at 0, 2, 4.
    Conv1dShape s{.batch = 1, .in_channels = 1, .in_length = 5, .out_channels = 1, .kernel = 3, .stride = 2,
                  .pad_begin = 1, .dilation = 1, .groups = 1, .out_length = 3};
    const std::vector<float> in{1, 2, 3, 4, 5};
    const std::vector<float> w{1, 0, -1};
    const float bias = 0.5F;
    // conv1d_scratch gives the scratch size for this shape, and the buffer is handed to conv1d.
    std::vector<float> scratch(conv1d_scratch(s));
    std::vector<float> out(3);
    conv1d(s, in.data(), w.data(), &bias, scratch.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-1.5F, -1.5F, 4.5F}));
}

TEST(Kernels, ConvSumsOverInputChannelsAndKeepsOutputChannelsApart) {
    // Two input channels, two output channels, kernel 2, stride 2, no padding.
    Conv1dShape s{.batch = 1, .in_channels = 2, .in_length = 4, .out_channels = 2, .kernel = 2, .stride = 2,
                  .pad_begin = 0, .dilation = 1, .groups = 1, .out_length = 2};
    const std::vector<float> in{1, 2, 3, 4, 10, 20, 30, 40};
    // Weights are laid out as [out channel][in channel][tap], and the output as [channel][time].
    // Out 0 at time 0 is 1 + 2 + 0.5 * 10 - 20 = -12.
    const std::vector<float> w{1, 1, 0.5F, -1,   // out 0: in0 taps, in1 taps
                               0, 1, 0, 0};      // out 1: second sample of in0 only
    std::vector<float> scratch(conv1d_scratch(s));
    std::vector<float> out(4);
    conv1d(s, in.data(), w.data(), nullptr, scratch.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-12, -18, 2, 4}));
}

// With groups equal to channels, each output channel reads one input channel through a single
// weight. So out 0 is 2 * (1 2 3), and out 1 is -1 * (10 20 30).
TEST(Kernels, GroupedConvSeesOnlyItsGroup) {
    Conv1dShape s{.batch = 1, .in_channels = 2, .in_length = 3, .out_channels = 2, .kernel = 1, .stride = 1,
                  .pad_begin = 0, .dilation = 1, .groups = 2, .out_length = 3};
    const std::vector<float> in{1, 2, 3, 10, 20, 30};
    const std::vector<float> w{2, -1};
    std::vector<float> scratch(conv1d_scratch(s));
    std::vector<float> out(6);
    conv1d(s, in.data(), w.data(), nullptr, scratch.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{2, 4, 6, -10, -20, -30}));
}

TEST(Kernels, OneLstmStepUsesTheInputOutputForgetCellGateOrder) {
    // hidden 1, input 1; x = 1, h0 = 0.5, c0 = 0.25. Gate pre-activations:
    // i = 0.5 + 0.5 + 0.5 = 1.5, o = 1, f = -1 + 1 = 0, cell = 2 - 0.5 = 1.5.
    // c = 0.5 * 0.25 + sigmoid(1.5) * tanh(1.5) = 0.865026109
    // h = sigmoid(1) * tanh(c) = 0.510891660
    LstmShape s{.seq = 1, .batch = 1, .input = 1, .hidden = 1};
    const std::vector<float> x{1}, w{0.5F, 1, -1, 2}, r{1, 0, 2, -1};
    // The first four biases are the input biases and the last four the recurrent biases, both in
    // i, o, f, c order. Only the recurrent input-gate bias is set, which supplies the third 0.5 in
    // i.
    const std::vector<float> bias{0, 0, 0, 0, 0.5F, 0, 0, 0};
    const float h0 = 0.5F, c0 = 0.25F;
    float y = 0, h = 0, c = 0;
    std::vector<float> scratch(lstm_scratch(s));
    lstm(s, x.data(), w.data(), r.data(), bias.data(), &h0, &c0, &y, &h, &c, scratch.data());
    EXPECT_NEAR(c, 0.865026109F, 1e-6);
    EXPECT_NEAR(h, 0.510891660F, 1e-6);
    // With a single step, y holds that step's hidden state, the same as the final h.
    EXPECT_EQ(y, h);
}

TEST(Kernels, LstmWithoutInitialStateStartsFromZeros) {
    // Pre-activations are the biases alone: i = o = 0, cell = 1, f anything.
    LstmShape s{.seq = 1, .batch = 1, .input = 1, .hidden = 1};
    const std::vector<float> x{0}, w{0, 0, 0, 0}, r{0, 0, 0, 0}, bias{0, 0, 5, 1, 0, 0, 0, 0};
    // h and c start at 9, so a result that kept the old values would fail. Null initial states
    // mean zeros, and a null y skips the sequence output.
    float h = 9, c = 9;
    std::vector<float> scratch(lstm_scratch(s));
    lstm(s, x.data(), w.data(), r.data(), bias.data(), nullptr, nullptr, nullptr, &h, &c, scratch.data());
    EXPECT_NEAR(c, 0.5F * 0.761594156F, 1e-6);
    EXPECT_NEAR(h, 0.5F * std::tanh(0.5F * 0.761594156F), 1e-6);
}

TEST(Kernels, DotProductsHandleEveryTailLength) {
    // The lengths sit at zero and just below, at and just above 4 and 16, so every leftover count
    // after full groups is covered. Sums of these small values are exact in float; for n = 3 the
    // sum is 1 - 1 + 3 = 3.
    for (std::size_t n : {0U, 1U, 3U, 4U, 15U, 16U, 17U, 35U}) {
        std::vector<float> a(n), b(n);
        float expect = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<float>(i + 1);
            b[i] = i % 2 == 0 ? 1.0F : -0.5F;
            expect += a[i] * b[i];
        }
        EXPECT_FLOAT_EQ(dot(a.data(), b.data(), n), expect) << n;
        // Four rows at once: b against a, a reversed, zeros and b itself.
        std::vector<float> reversed(a.rbegin(), a.rend()), zeros(n, 0.0F);
        const float* rows[4] = {a.data(), reversed.data(), zeros.data(), b.data()};
        float out[4];
        // dot4 multiplies one shared vector by four row pointers and writes four results. The zero
        // row must come out exactly 0.
        dot4(b.data(), rows, n, out);
        float expect_reversed = 0, expect_self = 0;
        for (std::size_t i = 0; i < n; ++i) {
            expect_reversed += reversed[i] * b[i];
            expect_self += b[i] * b[i];
        }
        EXPECT_FLOAT_EQ(out[0], expect) << n;
        EXPECT_FLOAT_EQ(out[1], expect_reversed) << n;
        EXPECT_EQ(out[2], 0.0F) << n;
        EXPECT_FLOAT_EQ(out[3], expect_self) << n;
    }
}

TEST(Kernels, BroadcastAddAlongRowsAndColumns) {
    // [2, 3] + [3] and [2, 1] * [1, 3].
    BroadcastShape rows{.out_dims = {2, 3}, .a_strides = {3, 1}, .b_strides = {0, 1}, .same = false};
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{10, 20, 30};
    std::vector<float> out(6);
    binary(Binary::add, rows, a.data(), b.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{11, 22, 33, 14, 25, 36}));
    // Strides {1, 0} step through col once per row and hold it across columns, so out[1][2] = 3 *
    // 30 = 90.
    BroadcastShape outer{.out_dims = {2, 3}, .a_strides = {1, 0}, .b_strides = {0, 1}, .same = false};
    const std::vector<float> col{2, 3};
    binary(Binary::mul, outer, col.data(), b.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{20, 40, 60, 30, 60, 90}));
}

TEST(Kernels, StridedCopyTransposes) {
    // [2, 3] -> [3, 2].
    StridedCopy t{.out_dims = {3, 2}, .in_strides = {1, 3}, .base = 0};
    const std::vector<float> in{1, 2, 3, 4, 5, 6};
    std::vector<float> out(6);
    strided_copy(t, in.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

}  // namespace
}  // namespace orlavine::core::onnx
