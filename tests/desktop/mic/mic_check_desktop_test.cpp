// The microphone test on the real sound server of the headless desktop:
// espeak-ng speech played into the sink that the virtual microphone hears is
// found good through the real capture, conditioning and voice model.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "desktop/mic/mic_check.h"
#include "tests/desktop/sound_server.h"
#include "tests/unit/desktop/mic/mic_test_support.h"
#include "tests/unit/desktop/mic/speech_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_test::env;

class MicCheckDesktopTest : public desktop_test::SoundServerTest {};

TEST_F(MicCheckDesktopTest, SpeechIntoTheVirtualMicrophoneIsGood) {
    const auto wav = std::filesystem::temp_directory_path() / ("orlavine-check-" + std::to_string(::getpid()) + ".wav");
    ASSERT_TRUE(test_support::speak(test_support::kSentence, wav));

    test_support::EventLog log;
    std::promise<void> checking;
    auto checking_seen = checking.get_future();
    bool told = false;
    auto ports = mic_check_ports();
    // Level following would change the shared default source for later tests.
    ports.apply_level = [](std::int32_t) {};
    // The virtual microphone gives exact zeros until paplay plays, and on a
    // busy machine paplay can take longer to start than the 1.5 s after which
    // zeros mean a silent microphone.
    ports.timing.silent_after = 20s;
    ports.emit = [&](std::string_view event, const nlohmann::json& payload) {
        log.add(0, event, payload);
        if (!told && event == "mic-check") {
            told = true;
            checking.set_value();
        }
    };
    auto run = std::async(std::launch::async, [&] { mic_test(begin_mic_check(), ports); });
    ASSERT_EQ(checking_seen.wait_for(20s), std::future_status::ready);
    const std::string play = "paplay --device='" + env("ORLAVINE_TEST_SINK") + "' '" + wav.string() + "'";
    EXPECT_EQ(std::system(play.c_str()), 0);
    // The test decides within 25 s of its start; this only keeps a broken run from hanging.
    ASSERT_EQ(run.wait_for(40s), std::future_status::ready);
    std::filesystem::remove(wav);

    std::vector<std::string> kinds;
    for (const auto& e : log.all()) {
        if (e.event == "mic-check") kinds.push_back(e.payload["phase"]);
        if (e.event == "mic-result") kinds.push_back(e.payload["kind"]);
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "good");
    EXPECT_EQ(kinds.front(), "checking");
    EXPECT_EQ(log.all().front().payload["mic"], "Virtual_Microphone");
    EXPECT_GT(log.count("mic-wave"), 10U);
}

}  // namespace
}  // namespace orlavine::desktop
