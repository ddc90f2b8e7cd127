/*
 * Checks VoiceModelCell, which builds a model from a loader function on first use. Concurrent
 * first calls to get run the loader once and all receive the same shared model. A loader that
 * yields null is remembered and never called again. Handles returned by get keep the model alive
 * after the cell is gone.
 */
#include "core/voice/voice_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orlavine::core {
namespace {

// A SpeechModel that does no work, so the tests watch only loading and sharing: it has no scratch
// and each run returns a default step.
struct NullModel : SpeechModel {
    std::unique_ptr<SpeechScratch> new_scratch() const override { return nullptr; }
    std::expected<SpeechStep, std::string> run(SpeechScratch*, std::span<const float, speech_input_samples>,
                                               const SpeechState&) const override {
        return SpeechStep{};
    }
};

TEST(VoiceModelCell, ConcurrentFirstCallersShareOneLoad) {
    // Atomic because all eight threads may reach the loader; a count of 1 afterwards shows they
    // shared one load.
    std::atomic<int> loads = 0;
    VoiceModelCell cell([&]() -> VoiceModel {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others arrive
        return std::make_shared<NullModel>();
    });
    std::vector<VoiceModel> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot t, so the vector needs no lock while the threads run.
    for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = cell.get(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(loads, 1);
    for (const VoiceModel& m : seen) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m, seen[0]) << "one shared model";
    }
}

TEST(VoiceModelCell, FailedLoadIsNeverRetried) {
    int loads = 0;
    VoiceModelCell cell([&]() -> VoiceModel {
        ++loads;
        return nullptr;
    });
    // The second get must also answer null without calling the loader, which the count of 1 below
    // confirms.
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(loads, 1);
}

TEST(VoiceModelCell, ModelOutlivesTheCellWhileHandlesRemain) {
    std::weak_ptr<const SpeechModel> watch;
    VoiceModel kept;
    {
        VoiceModelCell cell([] { return VoiceModel(std::make_shared<NullModel>()); });
        // Only the handle taken from get outlives the scope; the weak pointer shows when the model
        // itself is freed.
        kept = cell.get();
        watch = kept;
    }
    EXPECT_FALSE(watch.expired());
    kept.reset();
    EXPECT_TRUE(watch.expired()) << "released with the last handle";
}

}  // namespace
}  // namespace orlavine::core
