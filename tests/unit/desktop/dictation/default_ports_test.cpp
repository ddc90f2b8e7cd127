#include "desktop/dictation/dictation_ports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/look.h"
#include "desktop/shortcuts/shortcuts.h"
#include "platform/fake/fake_clock.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::AudioDevice;
using platform::fake::FakeDevice;

FakeDevice working_mic() {
    FakeDevice mic;
    mic.device = AudioDevice{.id = "usb-mic", .name = "USB Mic"};
    return mic;
}

// The program's ports with the real microphone behind them. What else a
// recording starts (the worker's uploads, the warm-up request, the cue) would
// outlive the test on threads of its own, so those are replaced: the worker by
// one the test waits for, which reads the blocks to their end and answers a
// stop with finished.
class DefaultPorts : public test_support::DesktopFixture {
protected:
    ~DefaultPorts() override {
        for (auto& worker : workers_) worker.join();
    }

    // One working microphone, the default.
    void install_working_mic() {
        FakeDevice mic = working_mic();
        fakes.audio->set_devices({mic});
        fakes.audio->set_default(mic);
    }

    DictationPorts ports() {
        auto ports = default_dictation_ports();
        ports.start_warm_up = [] {};
        ports.play_cue = [](Cue) {};
        ports.start_worker = [this](WorkerInputs inputs) {
            workers_.emplace_back([inputs = std::move(inputs)]() mutable {
                while (inputs.blocks.recv()) {
                }
                auto stop = inputs.stop.recv();
                if (stop && *stop) send_dictation_command(DictationCommand::Finished);
            });
        };
        return ports;
    }

private:
    std::vector<std::thread> workers_;
};

// Without any microphone a toggle must not vanish: it ends in the
// microphone-error event and notification, and the controller stays idle.
TEST_F(DefaultPorts, AToggleWithoutAMicrophoneEndsInTheMicrophoneError) {
    reset_dictation_values_for_tests();
    platform::fake::FakeClock clock;
    DictationController controller(ports(), clock, clock.now());

    controller.handle(DictationCommand::Toggle);
    fakes.shell->run_pending();

    EXPECT_EQ(controller.phase(), DictationPhase::Idle);
    EXPECT_EQ(fakes.shell->emitted(),
              (std::vector<platform::fake::EmittedEvent>{{"mic-error", "No microphone was found."}}));
    auto shown = fakes.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Microphone not available");
    EXPECT_EQ(shown[0].body, "No microphone was found.");
    EXPECT_EQ(current_look(), Look::Idle) << "the look is left alone";
    EXPECT_EQ(look_generation(), 0u);
    EXPECT_EQ(fakes.audio->stream_count(), 0u);
}

// A working microphone opens; the stop closes it and waits for it, so every
// block it delivered reaches the worker before the stop does.
TEST_F(DefaultPorts, AWorkingMicrophoneRecordsUntilTheStop) {
    reset_dictation_values_for_tests();
    auto commands = open_dictation_channel();
    install_working_mic();
    platform::fake::FakeClock clock;
    DictationController controller(ports(), clock, clock.now());

    ::testing::internal::CaptureStderr();
    controller.handle(DictationCommand::Toggle);
    ASSERT_EQ(controller.phase(), DictationPhase::Recording);
    ASSERT_EQ(fakes.audio->stream_count(), 1u);
    EXPECT_TRUE(fakes.audio->stream(0).started);
    float sample = 0.25f;
    std::byte data[sizeof sample];
    std::memcpy(data, &sample, sizeof sample);
    EXPECT_TRUE(fakes.audio->deliver(0, data));

    clock.advance(1s);
    controller.handle(DictationCommand::Toggle);
    EXPECT_EQ(controller.phase(), DictationPhase::Sending);
    EXPECT_TRUE(fakes.audio->stream(0).released) << "the stop waited for the capture to end";
    EXPECT_FALSE(fakes.audio->deliver(0, data));

    // The worker answers the stop with finished.
    auto finished = commands.recv_timeout(30s);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, DictationCommand::Finished);
    controller.handle(*finished);
    EXPECT_EQ(controller.phase(), DictationPhase::Idle);
    fakes.shell->run_pending();
}

// A microphone dropped without a stop (a cancel) ends its capture too.
TEST_F(DefaultPorts, ACancelReleasesTheMicrophone) {
    reset_dictation_values_for_tests();
    auto commands = open_dictation_channel();
    install_working_mic();
    platform::fake::FakeClock clock;
    DictationController controller(ports(), clock, clock.now());

    ::testing::internal::CaptureStderr();
    controller.handle(DictationCommand::Toggle);
    ASSERT_EQ(controller.phase(), DictationPhase::Recording);
    controller.handle(DictationCommand::Cancel);
    EXPECT_EQ(controller.phase(), DictationPhase::Idle);
    // Nobody waits for the capture thread on a cancel: it lets its stream go
    // on its own, soon after. The bound only keeps a broken build from hanging.
    for (int i = 0; i < 30000 && !fakes.audio->stream(0).released; ++i) std::this_thread::sleep_for(1ms);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fakes.audio->stream(0).released);
    fakes.shell->run_pending();
}

// The shortcut's presses come on the hotkey layer's thread and start and stop
// a recording while the event loop is busy with something else (here: it never
// runs); the cancel key's grab does not wait for it either.
TEST_F(DefaultPorts, ShortcutPressesRecordWhileTheEventLoopIsBusy) {
    reset_dictation_values_for_tests();
    reset_shortcut_values_for_tests();
    auto commands = open_dictation_channel();
    install_working_mic();
    platform::fake::FakeClock clock;
    DictationController controller(ports(), clock, clock.now());
    register_main_shortcut();
    const Hotkey main_key = parse_shortcut("Ctrl+Space").value();
    const Hotkey escape = escape_hotkey();

    // A tap, made at `time_ms` by the keyboard, on a thread of the hotkey layer's own.
    auto tap = [&](std::uint32_t time_ms) {
        std::thread keys([&] {
            fakes.hotkeys->press(main_key, time_ms);
            fakes.hotkeys->release(main_key, time_ms + 80);
        });
        keys.join();
    };
    auto handle_next = [&] {
        auto command = commands.recv_timeout(30s);
        ASSERT_TRUE(command.has_value());
        controller.handle(*command);
    };

    ::testing::internal::CaptureStderr();
    tap(5000);
    handle_next();
    ASSERT_EQ(controller.phase(), DictationPhase::Recording);
    ASSERT_EQ(fakes.audio->stream_count(), 1u);
    EXPECT_TRUE(fakes.audio->stream(0).started);
    EXPECT_TRUE(fakes.hotkeys->is_registered(escape));

    clock.advance(800ms);
    tap(5800);
    handle_next();
    EXPECT_EQ(controller.phase(), DictationPhase::Sending);
    EXPECT_TRUE(fakes.audio->stream(0).released);
    handle_next();  // the worker's finished
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller.phase(), DictationPhase::Idle);

    const auto main_id = std::to_string(main_key.id()), escape_id = std::to_string(escape.id());
    EXPECT_EQ(fakes.hotkeys->calls(),
              (std::vector<std::string>{"register " + main_id, "register " + escape_id, "unregister " + escape_id}));
    EXPECT_EQ(shortcut_values().cancel_hotkey_id.load(), 0u);
}

// Whatever watches the tray's look in the test below; the tray's hook is a
// plain function.
std::function<void(Look)>* look_watch = nullptr;
void watch_look(Look look) {
    if (look_watch) (*look_watch)(look);
}

// The person is told that a recording runs (the start cue, the look) only once
// the cancel key can end it, even while the event loop is busy (here it never
// runs): a press of the key before its grab would go to the focused
// application and be lost.
TEST_F(DefaultPorts, TheRecordingShowsOnlyOnceItsCancelKeyIsInPlace) {
    reset_dictation_values_for_tests();
    reset_shortcut_values_for_tests();
    auto commands = open_dictation_channel();
    install_working_mic();
    const Hotkey escape = escape_hotkey();
    std::vector<std::string> shown;
    auto grabbed = [&] { return fakes.hotkeys->is_registered(escape) ? " with the cancel key" : " without it"; };
    std::function<void(Look)> on_look = [&](Look look) { shown.push_back("look " + std::string(look_name(look)) + grabbed()); };
    look_watch = &on_look;
    install_tray_hooks(watch_look, nullptr);
    auto p = ports();
    p.sounds_enabled = [] { return true; };
    p.play_cue = [&](Cue cue) { shown.push_back("cue " + std::to_string(static_cast<int>(cue)) + grabbed()); };
    platform::fake::FakeClock clock;
    DictationController controller(std::move(p), clock, clock.now());

    ::testing::internal::CaptureStderr();
    controller.handle(DictationCommand::Toggle);
    EXPECT_EQ(controller.phase(), DictationPhase::Recording);
    controller.handle(DictationCommand::Cancel);
    ::testing::internal::GetCapturedStderr();
    install_tray_hooks(nullptr, nullptr);
    look_watch = nullptr;

    EXPECT_EQ(shown, (std::vector<std::string>{"cue 0 with the cancel key", "look recording with the cancel key",
                                               "cue 2 without it", "look idle without it"}));
    fakes.shell->run_pending();
}

}  // namespace
}  // namespace orlavine::desktop
