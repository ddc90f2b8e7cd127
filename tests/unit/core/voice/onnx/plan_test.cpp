// Building and running plans from small hand-written graphs, and refusing
// models the engine cannot run with a description instead of a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/voice/onnx/plan.h"
#include "tests/unit/core/voice/onnx/model_writer.h"

namespace orlavine::core::onnx {
namespace {

using namespace test;

// Passed as a Slice end meaning the end of the axis, so the engine must clamp it to the axis
// length.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Runs the plan on a single input and copies out the output numbered output. The copy is needed
// because plan.output returns a view into scratch, which is freed on return. EXPECT rather than
// ASSERT lets the caller still get a result after a failed run, and the error text is read only
// when ok is false.
std::vector<float> run_one(const Plan& plan, std::vector<float> input, std::size_t output = 0) {
    std::vector<float> scratch(plan.scratch_size());
    const std::span<const float> inputs[] = {input};
    auto ok = plan.run(scratch, inputs);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    auto out = plan.output(scratch, output);
    return {out.begin(), out.end()};
}

// Every test passes this fact: input x has shape [1, 4]. A graph that declares x differently, or
// declares an input not named here, is refused.
const InputFact x_fact[] = {{"x", {1, 4}}};

TEST(Plan, RunsAChainAndFoldsItsConstantPart) {
    GraphDecl g;
    g.inputs = {value("x", {1, 4})};
    g.outputs = {value("y", {2, 2})};
    g.weights = {int_tensor("pads", {0, 2, 0, 1}), int_tensor("zero", {0}), int_tensor("end", {int64_max}),
                 int_tensor("axis1", {1}),         int_tensor("two", {2}),  int_tensor("shape", {2, -1}),
                 float_tensor("k", {1}, {2}),      float_tensor("w1", {4}, {1, 2, 3, 4}),
                 float_tensor("w2", {1}, {0.5F})};
    // Traced on 1 2 3 4. The pads [0, 2, 0, 1] list all begins and then all ends, so axis 1 gets 2
    // samples on the left and 1 on the right. The stride-2 slice keeps indices 0, 2, 4 and 6.
    // After the Add, Reshape [2, -1] gives the rows 6.5 3 and 7.5 8, and Transpose reads them out
    // by column as 6.5 7.5 3 8.
    g.nodes = {
        node("Pad", {"x", "pads"}, {"padded"}, {attr_string("mode", "reflect")}),  // 3 2 1 2 3 4 3
        node("Slice", {"padded", "zero", "end", "axis1", "two"}, {"every2"}),       // 3 1 3 3
        node("Mul", {"every2", "k"}, {"doubled"}),                                  // 6 2 6 6
        node("Mul", {"w1", "w2"}, {"offsets"}),                                     // constant .5 1 1.5 2
        node("Add", {"doubled", "offsets"}, {"sum"}),                               // 6.5 3 7.5 8
        node("Reshape", {"sum", "shape"}, {"square"}),
        node("Transpose", {"square"}, {"y"}),
        node("Sqrt", {"x"}, {"unused"}),
    };
    auto plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}), (std::vector<float>{6.5F, 7.5F, 3, 8}));
    EXPECT_EQ(plan->output_shape(0), (std::vector<std::int64_t>{2, 2}));
    // Pad, Slice, Mul, Add, Transpose: the constant Mul was computed while
    // building, the Reshape costs nothing and the unused Sqrt is gone.
    EXPECT_EQ(plan->step_count(), 5U);

    // The file's node order does not matter, only what each node reads.
    std::reverse(g.nodes.begin(), g.nodes.end());
    // After the reversal, every node comes before the nodes it reads, so the build must order
    // steps by data dependency.
    auto reversed = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(reversed) << reversed.error();
    EXPECT_EQ(run_one(*reversed, {1, 2, 3, 4}), (std::vector<float>{6.5F, 7.5F, 3, 8}));
}

TEST(Plan, UnaryOperatorsAndShapeOnlyOperators) {
    GraphDecl g;
    g.inputs = {value("x", {1, 4})};
    // relu is declared with one symbolic dimension and root with a fixed [4], so both kinds of
    // output declaration are checked.
    g.outputs = {value("relu", {-1}), value("root", {4}), value("sig", {1, 4, 1})};
    g.weights = {int_tensor("axes0", {0}), int_tensor("axes2", {2})};
    g.nodes = {
        node("Relu", {"x"}, {"r"}),
        node("Squeeze", {"r", "axes0"}, {"relu"}),
        node("Sqrt", {"relu"}, {"root0"}),
        node("Identity", {"root0"}, {"root"}),
        node("Sigmoid", {"x"}, {"s"}),
        node("Unsqueeze", {"s", "axes2"}, {"sig"}),
    };
    auto plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    // Relu gives 0 0 4 9 and Squeeze drops the leading 1; Sqrt then gives 0 0 2 3. Sigmoid of -1
    // is 1 / (1 + e), and sigmoid of 0 is exactly 0.5.
    EXPECT_EQ(run_one(*plan, {-1, 0, 4, 9}, 0), (std::vector<float>{0, 0, 4, 9}));
    EXPECT_EQ(run_one(*plan, {-1, 0, 4, 9}, 1), (std::vector<float>{0, 0, 2, 3}));
    auto sig = run_one(*plan, {-1, 0, 4, 9}, 2);
    ASSERT_EQ(sig.size(), 4U);
    EXPECT_NEAR(sig[0], 1 / (1 + std::exp(1.0)), 1e-7);
    EXPECT_EQ(sig[1], 0.5F);
    EXPECT_EQ(plan->output_shape(2), (std::vector<std::int64_t>{1, 4, 1}));
}

TEST(Plan, ASliceAlongTimeOfAConvolutionComputesOnlyThosePositions) {
    GraphDecl g;
    g.inputs = {value("x", {1, 4})};
    g.outputs = {value("y", {1, 1, 2})};
    g.weights = {int_tensor("axis1", {1}), int_tensor("axis2", {2}), int_tensor("one", {1}), int_tensor("three", {3}),
                 float_tensor("w", {1, 1, 2}, {1, 10})};
    // Unsqueeze turns [1, 4] into [1, 1, 4]. With one zero of left padding the row is 0 1 2 3 4,
    // and each output is 1 times a sample plus 10 times the next one: 0 + 10, 1 + 20, 2 + 30, 3 +
    // 40.
    g.nodes = {
        node("Unsqueeze", {"x", "axis1"}, {"x3"}),
        node("Conv", {"x3", "w"}, {"conv"}, {attr_ints("pads", {1, 0})}),   // 10, 21, 32, 43
        node("Slice", {"conv", "one", "three", "axis2"}, {"y"}),
    };
    auto plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}), (std::vector<float>{21, 32}));
    // The Slice is the convolution's only reader, so the whole convolution result is never kept.
    EXPECT_EQ(plan->step_count(), 1U);

    // With a second reader of the whole convolution, the slice is a copy.
    g.outputs.push_back(value("conv", {1, 1, 4}));
    plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}, 0), (std::vector<float>{21, 32}));
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}, 1), (std::vector<float>{10, 21, 32, 43}));
    EXPECT_EQ(plan->step_count(), 2U);

    // The same when the whole convolution is still read under another name:
    // the slice reads an alias, and its only reader is not the only reader.
    g.nodes.insert(g.nodes.begin() + 2, node("Identity", {"conv"}, {"alias"}));
    g.nodes.back() = node("Slice", {"alias", "one", "three", "axis2"}, {"y"});
    plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}, 0), (std::vector<float>{21, 32}));
    EXPECT_EQ(run_one(*plan, {1, 2, 3, 4}, 1), (std::vector<float>{10, 21, 32, 43}));
}

TEST(Plan, RunRefusesInputsOfTheWrongSize) {
    GraphDecl g;
    g.inputs = {value("x", {1, 4})};
    g.outputs = {value("y", {1, 4})};
    g.nodes = {node("Relu", {"x"}, {"y"})};
    auto plan = build_plan(*decode_model(to_file(model(g))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    std::vector<float> scratch(plan->scratch_size());
    std::vector<float> three{1, 2, 3};
    const std::span<const float> inputs[] = {three};
    auto ok = plan->run(scratch, inputs);
    ASSERT_FALSE(ok);
    // The message names the input, the count its fact implies (1 * 4) and the count that was
    // given.
    EXPECT_EQ(ok.error(), "input \"x\" needs 4 values, not 3");
}

// A one-node graph x [1, 4] -> y around the node under test.
GraphDecl around(Bytes n, std::vector<Bytes> weights = {}) {
    GraphDecl g;
    g.inputs = {value("x", {1, 4})};
    g.outputs = {value("y", {})};
    g.weights = std::move(weights);
    g.nodes = {std::move(n)};
    return g;
}

// A graph that must be refused, a substring its error must contain, and what, which labels the
// case in the failure output.
struct Refusal {
    const char* what;
    GraphDecl graph;
    const char* message;   // a part of the description
};

TEST(Plan, RefusesWhatItCannotRun) {
    // The LSTM weights are laid out as the ONNX operator expects for hidden_size 1 and an input
    // size of 4: W is [1, 4 * 1, 4] and R is [1, 4 * 1, 1], all zeros.
    Bytes lstm_w = float_tensor("W", {1, 4, 4}, std::vector<float>(16));
    Bytes lstm_r = float_tensor("R", {1, 4, 1}, std::vector<float>(4));
    // a and b each read the other, so neither one can be computed; the x-to-y node still supplies
    // the declared output.
    GraphDecl cycle = around(node("Relu", {"b"}, {"a"}));
    cycle.nodes.push_back(node("Relu", {"a"}, {"b"}));
    cycle.nodes.push_back(node("Relu", {"x"}, {"y"}));
    GraphDecl twice = around(node("Relu", {"x"}, {"y"}));
    twice.nodes.push_back(node("Sqrt", {"x"}, {"y"}));
    GraphDecl opset19 = around(node("Relu", {"x"}, {"y"}));
    opset19.opset = 19;
    GraphDecl ir11 = around(node("Relu", {"x"}, {"y"}));
    ir11.ir_version = 11;
    GraphDecl declared = around(node("Relu", {"x"}, {"y"}));
    declared.inputs = {value("x", {1, 5})};
    GraphDecl extra_input = around(node("Relu", {"x"}, {"y"}));
    extra_input.inputs.push_back(value("z", {1}));
    GraphDecl no_output = around(node("Relu", {"x"}, {"r"}));
    // Relu gives one result, so its second output name, extra, is never produced, and node 1,
    // which reads it, is refused.
    GraphDecl extra_result = around(node("Relu", {"x"}, {"r", "extra"}));
    extra_result.nodes.push_back(node("Relu", {"extra"}, {"y"}));
    // A float weight with dims [4], whose raw data holds 12 bytes instead of the 16 that four
    // floats need.
    Bytes raw_short;
    put_int(raw_short, 1, 4);
    put_int(raw_short, 2, 1);
    put_bytes(raw_short, 8, "w");
    put_bytes(raw_short, 9, std::string(12, '\0'));
    // Element type 11, which neither float_tensor nor int_tensor writes, with eight bytes of raw
    // data.
    Bytes doubles;
    put_int(doubles, 1, 1);
    put_int(doubles, 2, 11);
    put_bytes(doubles, 8, "w");
    put_bytes(doubles, 9, std::string(8, '\0'));
    // Field 14 is set to 1 and there is no raw data at all; the expected message shows the loader
    // treats this as data stored outside the file.
    Bytes external;
    put_int(external, 1, 1);
    put_int(external, 2, 1);
    put_bytes(external, 8, "w");
    put_int(external, 14, 1);

    std::vector<Refusal> cases = {
        {"unknown operator", around(node("Softmax", {"x"}, {"y"})), "node 0 (Softmax): operator \"Softmax\" is not supported"},
        {"operator set", opset19, "operator set 19 is not supported"},
        {"IR version", ir11, "IR version 11 is not supported"},
        {"constant padding", around(node("Pad", {"x", "p"}, {"y"}), {int_tensor("p", {0, 1, 0, 1})}),
         "only reflect padding"},
        {"reflect beyond the row", around(node("Pad", {"x", "p"}, {"y"}, {attr_string("mode", "reflect")}),
                                          {int_tensor("p", {0, 4, 0, 0})}),
         "reflect padding of 4 needs more than 4 samples"},
        {"padding another axis", around(node("Pad", {"x", "p"}, {"y"}, {attr_string("mode", "reflect")}),
                                        {int_tensor("p", {1, 0, 0, 0})}),
         "only the last axis"},
        {"2-D convolution", around(node("Conv", {"x", "w"}, {"y"}, {attr_ints("kernel_shape", {1, 1})}),
                                   {float_tensor("w", {1, 1, 1}, {1})}),
         "input 0 must have 3 dimensions"},
        {"convolution channels", around(node("Conv", {"x3", "w"}, {"y"}), {float_tensor("w", {1, 2, 1}, {1, 1})}),
         "does not fit"},
        {"backward LSTM", around(node("LSTM", {"x", "W", "R"}, {"y"}, {attr_int("hidden_size", 1),
                                                                       attr_string("direction", "reverse")}),
                                 {lstm_w, lstm_r}),
         "only forward direction"},
        {"clipped LSTM", around(node("LSTM", {"x", "W", "R"}, {"y"}, {attr_int("hidden_size", 1),
                                                                      attr_float("clip", 3)}),
                                {lstm_w, lstm_r}),
         "attribute \"clip\" is not supported"},
        {"shapes that do not broadcast", around(node("Add", {"x", "w"}, {"y"}), {float_tensor("w", {3}, {1, 2, 3})}),
         "shapes [1, 4] and [3] do not broadcast"},
        {"impossible reshape", around(node("Reshape", {"x", "s"}, {"y"}), {int_tensor("s", {3, -1})}),
         "cannot infer the -1 dimension"},
        {"cycle", cycle, "which nothing defines or which depends on itself"},
        {"value defined twice", twice, "value \"y\" is defined more than once"},
        {"declared shape", declared, "input \"x\" is declared [1, 5], not [1, 4]"},
        {"input without a shape", extra_input, "input \"z\" is given no shape"},
        {"missing output", no_output, "output \"y\" is never computed"},
        {"result the operator does not give", extra_result, "node 1 (Relu): input 0 (\"extra\") is never computed"},
        {"short weight", around(node("Relu", {"x"}, {"y"}), {raw_short}), "tensor \"w\" holds 12 bytes for 4 floats"},
        {"double weight", around(node("Relu", {"x"}, {"y"}), {doubles}), "has element type 11"},
        {"external weight", around(node("Relu", {"x"}, {"y"}), {external}), "keeps its data outside the model file"},
    };
    // The convolution case reads a [1, 4] input as if it were 3-D.
    cases[7].graph.nodes.insert(cases[7].graph.nodes.begin(),
                                node("Unsqueeze", {"x", "a"}, {"x3"}));
    // The axes weight for the inserted Unsqueeze: axis 0 turns x into x3 of shape [1, 1, 4], whose
    // single channel does not match w's second dimension of 2.
    cases[7].graph.weights.push_back(int_tensor("a", {0}));
    for (const Refusal& c : cases) {
        // load_plan takes the file bytes directly, so each case is checked from raw bytes to error
        // string.
        auto plan = load_plan(to_file(model(c.graph)), x_fact);
        // ASSERT stops the loop here, because calling error() on a plan that was accepted would be
        // invalid for std::expected.
        ASSERT_FALSE(plan) << c.what;
        EXPECT_NE(plan.error().find(c.message), std::string::npos) << c.what << ": " << plan.error();
    }
}

// Reflect padding of 2 on each side of four samples, which the line below shows loads.
TEST(Plan, EveryTruncationOrFlippedByteOfAModelIsRefusedOrRunsCleanly) {
    GraphDecl g = around(node("Pad", {"x", "p"}, {"y"}, {attr_string("mode", "reflect")}),
                         {int_tensor("p", {0, 2, 0, 2})});
    const auto file = to_file(model(g));
    ASSERT_TRUE(load_plan(file, x_fact));
    // Every strict prefix, from empty up to one byte short, must be refused.
    for (std::size_t n = 0; n < file.size(); ++n) {
        auto cut = load_plan(std::span(file).first(n), x_fact);
        EXPECT_FALSE(cut) << "truncated to " << n;
    }
    for (std::size_t i = 0; i < file.size(); ++i) {
        // Three masks per byte: the low bit, the varint continuation bit, and all bits. A damaged
        // file may still load; if it does, it must also run, since run_one expects success.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto damaged = file;
            damaged[i] ^= flip;
            auto plan = load_plan(damaged, x_fact);
            if (plan) (void)run_one(*plan, {1, 2, 3, 4});
        }
    }
}

// A dims [0] weight whose float_data field is present but zero bytes long must load as an empty
// weight. The Relu, which does not read it, still turns -1 2 -3 4 into 0 2 0 4.
TEST(Plan, AnEmptyPackedListOfFloatsIsAnEmptyWeight) {
    Bytes empty;
    put_int(empty, 1, 0);
    put_int(empty, 2, 1);
    put_bytes(empty, 8, "w");
    put_bytes(empty, 4, "");   // float_data, packed, no values
    auto plan = load_plan(to_file(model(around(node("Relu", {"x"}, {"y"}), {empty}))), x_fact);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(run_one(*plan, {-1, 2, -3, 4}), (std::vector<float>{0, 2, 0, 4}));
}

// An empty tensor's element count does not bound its dimensions: a file of a
// few hundred bytes can declare [0, 2^40, 2^40]. Strides, padded lengths and
// group sizes computed from such shapes must be refused before they overflow
// (the sanitizer build stops at the first signed overflow).
TEST(Plan, RefusesEmptyTensorsWithDimensionsBeyondReach) {
    // 2^40 squared is 2^80, beyond the signed 64-bit limit just under 2^63. 2^62 fits on its own,
    // but not with two more near-equal terms added.
    constexpr std::int64_t big = std::int64_t{1} << 40;
    constexpr std::int64_t huge = std::int64_t{1} << 62;
    // Transpose and slice need a stride of 2^80. Pad asks for a length of 2^62 plus twice (2^62 -
    // 1). The dilated kernel spans (2^62 - 1) times 2^20. Group 2^40 times w's 2^32 channels per
    // group is 2^72.
    const std::vector<Refusal> cases = {
        {"transpose", around(node("Transpose", {"z"}, {"y"}), {float_tensor("z", {0, big, big}, {})}), "too large"},
        {"slice", around(node("Slice", {"z", "s", "e", "a"}, {"y"}),
                         {float_tensor("z", {0, big, big}, {}), int_tensor("s", {0}), int_tensor("e", {1}),
                          int_tensor("a", {0})}),
         "too large"},
        {"pad", around(node("Pad", {"z", "p"}, {"y"}, {attr_string("mode", "reflect")}),
                       {float_tensor("z", {0, huge}, {}), int_tensor("p", {0, huge - 1, 0, huge - 1})}),
         "too large"},
        {"dilated kernel", around(node("Conv", {"z", "w"}, {"y"}, {attr_ints("dilations", {1 << 20})}),
                                  {float_tensor("z", {0, 1, 4}, {}), float_tensor("w", {0, 1, huge}, {})}),
         "too large"},
        {"reshaped", around(node("Reshape", {"z", "s"}, {"y"}, {attr_int("allowzero", 1)}),
                            {float_tensor("z", {0}, {}), int_tensor("s", {0, big, big})}),
         "too large"},
        {"group", around(node("Conv", {"z", "w"}, {"y"}, {attr_int("group", big)}),
                         {float_tensor("z", {1, 0, 4}, {}), float_tensor("w", {0, std::int64_t{1} << 32, 1}, {})}),
         "does not fit"},
    };
    for (const Refusal& c : cases) {
        auto plan = load_plan(to_file(model(c.graph)), x_fact);
        ASSERT_FALSE(plan) << c.what;
        EXPECT_NE(plan.error().find(c.message), std::string::npos) << c.what << ": " << plan.error();
    }
}

}  // namespace
}  // namespace orlavine::core::onnx
