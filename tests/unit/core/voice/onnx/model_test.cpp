// The embedded voice model run by our engine against the reference runtime's
// probabilities, window by window, and loading failures of damaged copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "core/voice/onnx/embedded_model.h"
#include "core/voice/onnx/onnx_speech_model.h"
#include "core/voice/onnx/plan.h"
#include "tests/unit/core/voice/onnx/golden_audio.h"

namespace orlavine::core::onnx {
namespace {

using test::golden_reference;
using test::golden_segments;

// Loads the embedded bytes and records the loader's message as a test failure. On failure it
// returns null, so callers can assert on the result.
std::shared_ptr<const SpeechModel> embedded_model() {
    auto model = load_onnx_speech_model(embedded_voice_model());
    if (!model) ADD_FAILURE() << model.error();
    return model ? *model : nullptr;
}

// Runs the model over a segment as the gate does: 512 new samples per window
// after the previous window's last 64, the state carried along.
std::vector<float> probabilities(const SpeechModel& model, const std::vector<float>& samples) {
    // Each call makes its own scratch, so two threads can share the model while each uses its own
    // scratch.
    auto scratch = model.new_scratch();
    SpeechState state;
    std::array<float, speech_input_samples> input{};
    std::vector<float> out;
    // Only whole windows run, and a tail shorter than speech_window_samples is dropped. The
    // leading context of the first window stays zero.
    for (std::size_t at = 0; at + speech_window_samples <= samples.size(); at += speech_window_samples) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), speech_window_samples,
                    input.begin() + speech_context_samples);
        auto step = model.run(scratch.get(), input, state);
        if (!step) {
            ADD_FAILURE() << step.error();
            break;
        }
        out.push_back(step->probability);
        state = step->next;
        // The last speech_context_samples of this window move to the front, and the next window's
        // new samples are copied in after them.
        std::copy(input.end() - speech_context_samples, input.end(), input.begin());
    }
    return out;
}

TEST(VoiceModelFile, EmbeddedBytesAreTheAssetFile) {
    std::ifstream in(ORLAVINE_VOICE_MODEL_FILE, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto embedded = embedded_voice_model();
    ASSERT_EQ(embedded.size(), file.size());
    EXPECT_EQ(std::memcmp(embedded.data(), file.data(), file.size()), 0);
}

TEST(VoiceModelFile, PlanRunsTwentyOneOperatorsPerWindow) {
    // 25 nodes: the two reshapes and the unsqueeze cost nothing, and the slice
    // that drops the first frame is folded into the transform.
    const std::array<InputFact, 3> facts{InputFact{"input", {1, 576}}, InputFact{"h", {1, 1, 128}},
                                         InputFact{"c", {1, 1, 128}}};
    auto plan = load_plan(embedded_voice_model(), facts);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->step_count(), 21U);
}

TEST(VoiceModelFile, MatchesTheReferenceRuntimeWindowByWindow) {
    auto model = embedded_model();
    ASSERT_TRUE(model);
    std::map<std::string, std::vector<float>> ours;
    for (const auto& segment : golden_segments()) ours[segment.name] = probabilities(*model, segment.samples);
    const auto reference = golden_reference();
    // Each of the 166 reference lines must name an existing window and match the source network's
    // probability within 1e-4.
    ASSERT_EQ(reference.size(), 166U);
    std::map<std::string, std::size_t> windows;
    for (const auto& w : reference) {
        ASSERT_LT(w.index, ours[w.segment].size()) << w.segment;
        EXPECT_NEAR(ours[w.segment][w.index], w.source, 1e-4) << w.segment << " window " << w.index;
        ++windows[w.segment];
    }
    // The number of reference lines per segment must equal the number of windows computed for that
    // segment.
    for (const auto& [name, probs] : ours) EXPECT_EQ(windows[name], probs.size()) << name;

    const auto& speech = ours["speech"];
    // On top of the match, speech must reach 0.5 in at least 40 windows, and no quiet segment may
    // exceed 0.35.
    EXPECT_GE(*std::max_element(speech.begin(), speech.end()), 0.5F);
    EXPECT_GE(std::count_if(speech.begin(), speech.end(), [](float p) { return p >= 0.5F; }), 40);
    for (const char* quiet : {"silence", "white", "pink"}) {
        const auto& p = ours[quiet];
        EXPECT_LT(*std::max_element(p.begin(), p.end()), 0.35F) << quiet;
    }
}

TEST(VoiceModelFile, TwoThreadsSharingTheModelGetIdenticalResults) {
    auto model = embedded_model();
    ASSERT_TRUE(model);
    // front() is the speech segment, the first one golden_segments returns.
    const auto speech = golden_segments().front().samples;
    std::vector<float> a, b;
    std::thread first([&] { a = probabilities(*model, speech); });
    std::thread second([&] { b = probabilities(*model, speech); });
    first.join();
    second.join();
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// Position of the first occurrence of needle in the model file.
std::size_t find_bytes(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t> needle) {
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    // An absent needle fails the test, and the function then returns the file size.
    EXPECT_NE(at, file.end());
    return static_cast<std::size_t>(at - file.begin());
}

TEST(VoiceModelFile, DamagedCopiesFailToLoadWithADescription) {
    const auto good = embedded_voice_model();
    const std::vector<std::uint8_t> file(good.begin(), good.end());

    // Keeps the first half of the file.
    auto truncated = std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    // The LSTM's input weights: field 9 (raw data) of 512 * 128 * 4 = 262144
    // bytes, whose length varint is 80 80 10; one flipped bit claims 64 KiB more.
    auto long_tensor = file;
    long_tensor[find_bytes(file, {0x4A, 0x80, 0x80, 0x10}) + 3] ^= 0x01;
    auto unknown_op = file;
    const std::string sigmoid = "Sigmoid";
    // Index 6 of "Sigmoid" is its final 'd', so the operator name becomes "Sigmoix".
    unknown_op[find_bytes(file, {sigmoid.begin(), sigmoid.end()}) + 6] = 'x';

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    for (const Case& c : {Case{"truncated", truncated, "cannot read the model file"},
                          Case{"tensor length", long_tensor, "cannot read the model file: field"},
                          Case{"unknown op", unknown_op, "operator \"Sigmoix\" is not supported"},
                          Case{"empty", {}, "no graph"}}) {
        // Every damaged copy must be refused, and the error must contain the expected text. Empty
        // input reports that there is no graph.
        auto model = load_onnx_speech_model(c.bytes);
        ASSERT_FALSE(model) << c.what;
        EXPECT_NE(model.error().find(c.message), std::string::npos) << c.what << ": " << model.error();
    }
}

}  // namespace
}  // namespace orlavine::core::onnx
