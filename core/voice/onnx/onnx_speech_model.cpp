/*
 * Runs the voice gate's speech model through a Plan built from an ONNX file.
 * load_onnx_speech_model fixes the three input shapes, builds the plan and finds the three
 * outputs' indices once. Each run copies the audio block and the recurrent state into a caller's
 * PlanScratch arena, executes the plan there, and reads the probability and next state back out.
 * The model object is const; everything a run writes lives in the scratch from new_scratch.
 */
#include "core/voice/onnx/onnx_speech_model.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/voice/onnx/plan.h"

namespace orlavine::core::onnx {

namespace {

constexpr auto samples = static_cast<std::int64_t>(speech_input_samples);
constexpr auto state = static_cast<std::int64_t>(speech_state_size);

// Holds the arena for one run at a time; its size comes from the plan, so a scratch fits the model
// that made it.
class PlanScratch final : public SpeechScratch {
public:
    explicit PlanScratch(std::size_t size) : arena(size) {}
    std::vector<float> arena;
};

class PlanSpeechModel final : public SpeechModel {
public:
    PlanSpeechModel(Plan plan, std::size_t probs, std::size_t hn, std::size_t cn)
        : plan_(std::move(plan)), probs_(probs), hn_(hn), cn_(cn) {}

    std::unique_ptr<SpeechScratch> new_scratch() const override {
        return std::make_unique<PlanScratch>(plan_.scratch_size());
    }

    std::expected<SpeechStep, std::string> run(SpeechScratch* scratch,
                                               std::span<const float, speech_input_samples> input,
                                               const SpeechState& in_state) const override {
        // Only a PlanScratch is accepted; a scratch too small for this plan is refused by
        // Plan::run.
        auto* own = dynamic_cast<PlanScratch*>(scratch);
        if (own == nullptr) return std::unexpected(std::string("the run was given no working memory of this model"));
        // The order input, h, c must match the facts passed to load_plan, because Plan::run pairs
        // inputs with the plan's inputs by position.
        const std::array<std::span<const float>, 3> inputs{std::span<const float>(input), std::span(in_state.h),
                                                           std::span(in_state.c)};
        if (auto ok = plan_.run(own->arena, inputs); !ok) return std::unexpected(ok.error());
        auto probs = plan_.output(own->arena, probs_);
        if (probs.empty()) return std::unexpected(std::string("the model gave no speech probability"));
        SpeechStep step;
        // Only the first value of speech_probs is used; the load check only ensures it holds at
        // least one.
        step.probability = probs.front();
        auto hn = plan_.output(own->arena, hn_);
        auto cn = plan_.output(own->arena, cn_);
        // At load, hn and cn were checked to hold exactly speech_state_size values each, which
        // fixes how many floats these copies write.
        std::copy(hn.begin(), hn.end(), step.next.h.begin());
        std::copy(cn.begin(), cn.end(), step.next.c.begin());
        return step;
    }

private:
    Plan plan_;
    std::size_t probs_;
    std::size_t hn_;
    std::size_t cn_;
};

}  // namespace

std::expected<std::shared_ptr<const SpeechModel>, std::string> load_onnx_speech_model(
    std::span<const std::uint8_t> file) {
    // The order here fixes the input order expected by run.
    const std::array<InputFact, 3> facts{InputFact{"input", {1, samples}}, InputFact{"h", {1, 1, state}},
                                         InputFact{"c", {1, 1, state}}};
    auto plan = load_plan(file, facts);
    if (!plan) return std::unexpected(plan.error());
    auto find = [&](std::string_view name, std::size_t count) -> std::expected<std::size_t, std::string> {
        auto at = plan->find_output(name);
        if (!at) return std::unexpected("the model has no output \"" + std::string(name) + "\"");
        std::size_t n = 1;
        for (std::int64_t d : plan->output_shape(*at)) n *= static_cast<std::size_t>(d);
        // A count of 0 accepts any non-empty output; any other count must match exactly. Example:
        // speech_probs of shape [1, 1] gives n = 1 and passes, while an hn of [2, 1, 128] gives
        // 256 and is refused.
        if (count == 0 ? n == 0 : n != count) {
            return std::unexpected("output \"" + std::string(name) + "\" holds " + std::to_string(n) + " values");
        }
        return *at;
    };
    auto probs = find("speech_probs", 0);
    if (!probs) return std::unexpected(probs.error());
    auto hn = find("hn", speech_state_size);
    if (!hn) return std::unexpected(hn.error());
    auto cn = find("cn", speech_state_size);
    if (!cn) return std::unexpected(cn.error());
    return std::make_shared<const PlanSpeechModel>(std::move(*plan), *probs, *hn, *cn);
}

}  // namespace orlavine::core::onnx
