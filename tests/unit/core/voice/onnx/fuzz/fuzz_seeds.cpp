// Writes the fuzzer's starting inputs: small models with the voice model's
// interface that use every operator the engine runs.
//
//   voice_model_fuzz_seeds DIR
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tests/unit/core/voice/onnx/model_writer.h"

using namespace orlavine::core::onnx::test;

namespace {

// Writes the bytes in binary mode. If the file cannot be opened, it prints the system error for
// the path and exits with status 1.
void write(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Builds a repeating seven-step pattern of (i % 7 - 3) * step, so the weights are small,
// deterministic and mostly nonzero. For example, step 0.1 gives -0.3, -0.2, -0.1, 0, 0.1, 0.2,
// 0.3, then -0.3 again at index 7.
std::vector<float> ramp(std::size_t n, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * step;
    return v;
}

// Builds the part both seeds share: the three declared inputs, the integer tensors that Pad, Slice
// and Reshape take as inputs, and the nodes from the input signal up to the encoder's ReLU output
// enc_relu.
GraphDecl front_end() {
    GraphDecl g;
    g.inputs = {value("input", {1, 576}), value("h", {1, 1, 128}), value("c", {1, 1, 128})};
    // end holds the int64 maximum, which ONNX Slice clamps to the dimension, so it means "to the
    // end". flat is -1, which lets Reshape infer the single dimension.
    g.weights = {int_tensor("pads", {0, 128, 0, 128}), int_tensor("axis_1", {1}), int_tensor("axis_2", {2}),
                 int_tensor("zero", {0}), int_tensor("one", {1}), int_tensor("two", {2}),
                 int_tensor("end", {std::numeric_limits<std::int64_t>::max()}), int_tensor("flat", {-1}),
                 float_tensor("basis", {4, 1, 256}, ramp(4 * 256, 0.01F)),
                 float_tensor("enc_w", {2, 2, 3}, ramp(12, 0.1F)), float_tensor("enc_b", {2}, {0.1F, -0.1F})};
    // Shapes trace as follows. [1, 576] padded by 128 on each side is [1, 832]. Unsqueeze makes
    // [1, 1, 832]. The 256-tap conv at stride 128 gives (832 - 256) / 128 + 1 = 5 frames of [1, 4,
    // 5]. Dropping frame 0 leaves [1, 4, 4]. Rows 0-1 and 2-3 give real and imag of [1, 2, 4]. The
    // 3-tap encoder with pads 1, 1 at stride 4 gives floor(3 / 4) + 1 = 1, so [1, 2, 1].
    g.nodes = {
        node("Pad", {"input", "pads"}, {"padded"}, {attr_string("mode", "reflect")}),
        node("Unsqueeze", {"padded", "axis_1"}, {"signal"}),
        node("Conv", {"signal", "basis"}, {"stft"}, {attr_ints("kernel_shape", {256}), attr_ints("strides", {128}),
                                                      attr_ints("pads", {0, 0})}),
        node("Slice", {"stft", "one", "end", "axis_2"}, {"frames"}),
        node("Slice", {"frames", "zero", "two", "axis_1"}, {"real"}),
        node("Slice", {"frames", "two", "end", "axis_1"}, {"imag"}),
        node("Mul", {"real", "real"}, {"rr"}),
        node("Mul", {"imag", "imag"}, {"ii"}),
        node("Add", {"rr", "ii"}, {"power"}),
        node("Sqrt", {"power"}, {"mag"}),
        node("Conv", {"mag", "enc_w", "enc_b"}, {"enc"}, {attr_ints("kernel_shape", {3}), attr_ints("strides", {4}),
                                                          attr_ints("pads", {1, 1})}),
        node("Relu", {"enc"}, {"enc_relu"}),
    };
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // Everything up to the encoder, then straight to a probability.
    GraphDecl small = front_end();
    small.weights.push_back(float_tensor("dec_w", {1, 2, 1}, {0.5F, -0.5F}));
    // dec_w is [1, 2, 1]: one output channel over the encoder's two channels with kernel 1, so [1,
    // 2, 1] becomes one logit of [1, 1, 1].
    small.nodes.push_back(node("Conv", {"enc_relu", "dec_w"}, {"logit"}, {attr_ints("kernel_shape", {1})}));
    small.nodes.push_back(node("Sigmoid", {"logit"}, {"probs"}));
    small.nodes.push_back(node("Reshape", {"probs", "flat"}, {"speech_probs"}));
    // Identity passes h and c through, so the small seed has the same three outputs as the full
    // one without running an LSTM.
    small.nodes.push_back(node("Identity", {"h"}, {"hn"}));
    small.nodes.push_back(node("Identity", {"c"}, {"cn"}));
    small.outputs = {value("speech_probs", {1}), value("hn", {1, 1, 128}), value("cn", {1, 1, 128})};
    write(dir + "/small.onnx", model(small));

    // The whole outline with the real state size and small weights.
    GraphDecl full = front_end();
    // The shapes follow the ONNX LSTM layout. W is [directions, 4 * hidden, input] = [1, 512, 2]
    // for the two encoder channels. R is [1, 512, 128]. B is [1, 8 * hidden] = [1, 1024].
    full.weights.push_back(float_tensor("lstm_w", {1, 512, 2}, ramp(1024, 0.05F)));
    full.weights.push_back(float_tensor("lstm_r", {1, 512, 128}, ramp(512 * 128, 0.001F)));
    full.weights.push_back(float_tensor("lstm_b", {1, 1024}, ramp(1024, 0.01F)));
    full.weights.push_back(float_tensor("dec_w", {1, 128, 1}, ramp(128, 0.02F)));
    full.weights.push_back(int_tensor("dec_shape", {-1, 128, 1}));
    // perm {2, 0, 1} turns [batch, channels, time] = [1, 2, 1] into [time, batch, channels] = [1,
    // 1, 2], the sequence-first layout LSTM reads.
    full.nodes.push_back(node("Transpose", {"enc_relu"}, {"seq"}, {attr_ints("perm", {2, 0, 1})}));
    // The empty fifth input leaves out sequence lengths. h and c are the initial state, and hn and
    // cn are the state after the step.
    full.nodes.push_back(node("LSTM", {"seq", "lstm_w", "lstm_r", "lstm_b", "", "h", "c"}, {"y", "hn", "cn"},
                              {attr_int("hidden_size", 128)}));
    // y is [seq, directions, batch, hidden] = [1, 1, 1, 128]. Reshaping it to [-1, 128, 1] gives
    // [1, 128, 1] for the 128-channel decoder conv.
    full.nodes.push_back(node("Reshape", {"y", "dec_shape"}, {"features"}));
    full.nodes.push_back(node("Relu", {"features"}, {"features_relu"}));
    full.nodes.push_back(node("Conv", {"features_relu", "dec_w"}, {"logit"}, {attr_ints("kernel_shape", {1})}));
    full.nodes.push_back(node("Sigmoid", {"logit"}, {"probs"}));
    full.nodes.push_back(node("Reshape", {"probs", "flat"}, {"speech_probs"}));
    full.outputs = {value("speech_probs", {1}), value("hn", {1, 1, 128}), value("cn", {1, 1, 128})};
    write(dir + "/full.onnx", model(full));
    return 0;
}
