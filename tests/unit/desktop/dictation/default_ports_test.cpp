#include "desktop/dictation/dictation_ports.h"

#include <gtest/gtest.h>

#include "desktop/dictation/dictation_controller.h"
#include "platform/fake/fake_clock.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using DefaultPorts = test_support::DesktopFixture;

// Until the microphone capture is built, a toggle must not vanish: it says so
// on standard error and ends in the microphone-error event and notification.
TEST_F(DefaultPorts, ATogglePlainlyFailsWhileRecordingIsNotBuilt) {
    reset_dictation_values_for_tests();
    platform::fake::FakeClock clock;
    DictationController controller(default_dictation_ports(), clock, clock.now());

    ::testing::internal::CaptureStderr();
    controller.handle(DictationCommand::Toggle);
    std::string err = ::testing::internal::GetCapturedStderr();
    fakes.shell->run_pending();

    EXPECT_EQ(err, "[orlavine] microphone error: recording is not built in this version\n");
    EXPECT_EQ(controller.phase(), DictationPhase::Idle);
    EXPECT_EQ(fakes.shell->emitted(),
              (std::vector<platform::fake::EmittedEvent>{{"mic-error", "Recording is not built in this version."}}));
    auto shown = fakes.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Microphone not available");
    EXPECT_EQ(shown[0].body, "Recording is not built in this version.");
    EXPECT_EQ(current_look(), Look::Idle) << "the look is left alone";
    EXPECT_EQ(look_generation(), 0u);
}

}  // namespace
}  // namespace orlavine::desktop
