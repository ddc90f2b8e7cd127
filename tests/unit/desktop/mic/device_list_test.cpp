// The device list, the stored choice and opening the chosen microphone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/mic/device_list.h"
#include "tests/unit/desktop/mic/mic_fixture.h"

namespace orlavine::desktop {
namespace {

using platform::fake::FakeDevice;

// List tests run against MicFixture's scripted host; in each MicEntry, the listed id is the
// device's id with pulse: in front.
class DeviceListTest : public test_support::MicFixture {};

TEST_F(DeviceListTest, DefaultFirstOthersInSystemOrder) {
    std::vector<FakeDevice> devices = {device("a", "A"), device("b", "B"), device("c", "C"), device("d", "D"),
                                       device("e", "E")};
    audio().set_devices(devices);
    // The default is the third device. It moves to the front and is not repeated among the others,
    // which keep their enumeration order.
    audio().set_default(devices[2]);
    EXPECT_EQ(list_input_devices(), (std::vector<MicEntry>{{"pulse:c", "C", true},
                                                           {"pulse:a", "A", false},
                                                           {"pulse:b", "B", false},
                                                           {"pulse:d", "D", false},
                                                           {"pulse:e", "E", false}}));
}

// A repeated id keeps its first entry, and unreadable ids are skipped. The default is still listed
// when enumeration misses it or fails. It is also listed when its id is unreadable, in which case
// its id is empty. A default that is a monitor is neither marked nor listed, so a host with only
// monitors lists nothing.
TEST_F(DeviceListTest, ListShapes) {
    struct Case {
        std::string name;
        std::vector<FakeDevice> devices;
        std::optional<FakeDevice> default_device;
        // When set, enumeration fails after the devices and the default have been installed.
        bool enumeration_fails = false;
        std::vector<MicEntry> expected;
    };
    // Monitors are hidden by id (out.monitor, although its name is Speaker) or by a name that
    // starts with Monitor of plus a space, even when nothing follows the space. Monitor of without
    // the space and Monitor ofSpeaker stay in the list.
    const std::vector<Case> cases = {
        {"monitors_hidden",
         {device("out.monitor", "Speaker"), device("mic", "Mic"), device("loop", "Monitor of Speaker"),
          device("exact", "Monitor of "), device("short", "Monitor of"), device("close", "Monitor ofSpeaker")},
         std::nullopt,
         false,
         {{"pulse:mic", "Mic", false}, {"pulse:short", "Monitor of", false}, {"pulse:close", "Monitor ofSpeaker", false}}},
        {"duplicate_ids_once_first_wins",
         {device("mic", "First"), device("other", "Other"), device("mic", "Second")},
         std::nullopt,
         false,
         {{"pulse:mic", "First", false}, {"pulse:other", "Other", false}}},
        {"unreadable_ids_skipped", {device(std::nullopt, "Ghost"), device("mic", "Mic")}, std::nullopt, false,
         {{"pulse:mic", "Mic", false}}},
        {"default_missing_from_enumeration", {device("a", "A"), device("b", "B")}, device("hidden", "Hidden"), false,
         {{"pulse:hidden", "Hidden", true}, {"pulse:a", "A", false}, {"pulse:b", "B", false}}},
        {"enumeration_failed_keeps_default", {device("a", "A")}, device("a", "A"), true, {{"pulse:a", "A", true}}},
        {"default_with_unreadable_id", {device("a", "A")}, device(std::nullopt, "Built-in"), false,
         {{"", "Built-in", true}, {"pulse:a", "A", false}}},
        {"default_that_is_a_monitor_is_no_default", {device("mic", "Mic")}, device("out.monitor", "Monitor of Out"),
         false, {{"pulse:mic", "Mic", false}}},
        {"only_monitors_is_no_microphone", {device("out.monitor", "Monitor of Out")},
         device("out.monitor", "Monitor of Out"), false, {}},
        {"nothing", {}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case keeps one case's devices, default and enumeration failure from
        // carrying over.
        fakes.audio = std::make_shared<platform::fake::FakeAudio>();
        fakes.install();
        audio().set_devices(c.devices);
        audio().set_default(c.default_device);
        if (c.enumeration_fails) audio().fail_enumeration("Connection refused");
        EXPECT_EQ(list_input_devices(), c.expected);
    }
}

// find_mic looks for the stored id first and only then for the stored label. With two entries
// labelled Headset, the first one (pulse:c) is returned. An empty label matches nothing, not even
// the unlabelled pulse:b.
TEST(FindMicTest, ByIdThenByLabel) {
    const std::vector<MicEntry> entries = {
        {"pulse:a", "Desk Mic", true}, {"pulse:b", "", false}, {"pulse:c", "Headset", false},
        {"pulse:d", "Headset", false}};
    struct Case {
        std::string name;
        MicChoice choice;
        std::optional<MicEntry> expected;
    };
    const std::vector<Case> cases = {
        {"id_wins_over_label", {"pulse:c", "Desk Mic"}, entries[2]},
        {"new_id_found_by_label", {"pulse:gone", "Headset"}, entries[2]},
        {"empty_label_never_matches", {"pulse:gone", ""}, std::nullopt},
        {"neither", {"pulse:gone", "Other"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_mic(c.choice, entries), c.expected) << c.name;
}

TEST_F(DeviceListTest, ChosenMicIsACopyOfTheSettingAndNoneBeforeTheState) {
    EXPECT_EQ(chosen_mic(), std::nullopt);
    // The choice is written through the locked settings, and chosen_mic gives back an equal value.
    state().current_settings.lock()->mic = MicChoice{"pulse:usb", "USB Mic"};
    EXPECT_EQ(chosen_mic(), (MicChoice{"pulse:usb", "USB Mic"}));

    // Without the app handle there is no state to read, and chosen_mic gives no choice rather than
    // failing.
    reset_app_handle_for_tests();
    EXPECT_EQ(chosen_mic(), std::nullopt);
    // Puts the fixture's state back behind the app handle.
    set_app_handle(AppHandle{&state()});
}

class ChoiceTest : public test_support::MicFixture {
protected:
    // Two devices: Desk Mic is the default, and USB Mic has its new id usb-2. Each case stores its
    // choice in the settings through choose.
    ChoiceTest() {
        audio().set_devices({desk, usb_now});
        audio().set_default(desk);
    }
    void choose(std::optional<MicChoice> choice) { state().current_settings.lock()->mic = std::move(choice); }
    // Opens, closes, and gives what was opened.
    std::expected<CaptureOpened, std::string> open() {
        auto [tx, rx] = make_channel<CaptureBlock>();
        auto handle = start_capture_with_choice(std::move(tx));
        if (!handle) return std::unexpected(handle.error());
        // The fields are copied out before close_capture takes the handle.
        CaptureOpened opened{handle->device_name, handle->sample_rate, handle->is_default_device};
        close_capture(std::move(*handle));
        return opened;
    }

    FakeDevice desk = device("desk", "Desk Mic");
    // Plugged in again under a new id.
    FakeDevice usb_now = device("usb-2", "USB Mic");
};

TEST_F(ChoiceTest, WhatIsOpened) {
    struct Case {
        std::string name;
        std::optional<MicChoice> choice;
        std::string device_name;
        bool is_default;
    };
    // The stale id pulse:usb-1 finds USB Mic by its label, which is then opened by its current id.
    // Choosing the default device still counts as the default. A choice found neither by id nor by
    // label falls back to the default silently, as the empty stderr shows.
    const std::vector<Case> cases = {
        {"automatic", std::nullopt, "Desk Mic", true},
        {"found_by_label_opened_by_new_id", MicChoice{"pulse:usb-1", "USB Mic"}, "USB Mic", false},
        {"choice_of_the_default_opens_the_default", MicChoice{"pulse:desk", "Desk Mic"}, "Desk Mic", true},
        {"absent_choice_opens_the_default", MicChoice{"pulse:gone", "Gone"}, "Desk Mic", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        choose(c.choice);
        // Streams accumulate across cases on the same host, so this case's stream is at index
        // before.
        const std::size_t before = audio().stream_count();
        ::testing::internal::CaptureStderr();
        auto opened = open();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(opened->device_name, c.device_name);
        EXPECT_EQ(opened->is_default_device, c.is_default);
        ASSERT_EQ(audio().stream_count(), before + 1);
        EXPECT_EQ(audio().stream(before).device.name, c.device_name);
    }
}

TEST_F(ChoiceTest, AChosenMicrophoneThatFailsFallsBackToTheDefault) {
    usb_now.build_error = "Device or resource busy";
    // set_devices took copies, so the changed member must be installed again for the build error
    // to take effect.
    audio().set_devices({desk, usb_now});
    choose(MicChoice{"pulse:usb-2", "USB Mic"});
    ::testing::internal::CaptureStderr();
    auto opened = open();
    // The chosen device's own error is written to stderr with the fallback note, and the capture
    // then opens the default.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] chosen microphone: Could not open the microphone: Device or resource busy; using the "
              "default\n");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->device_name, "Desk Mic");
    EXPECT_TRUE(opened->is_default_device);
}

TEST_F(ChoiceTest, OnlyTheDefaultsFailureReachesTheCaller) {
    // With no default and a choice that matches nothing, the default's failure becomes the
    // caller's error, and the sender handed in is dropped.
    audio().set_default(std::nullopt);
    choose(MicChoice{"pulse:gone", "Gone"});
    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = start_capture_with_choice(std::move(tx));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), "No microphone was found.");
    EXPECT_FALSE(rx.recv().has_value());
}

// A speaker's monitor would record what is playing and send it as speech.
TEST_F(ChoiceTest, AMonitorIsNeverOpened) {
    const FakeDevice monitor = device("out.monitor", "Monitor of Out");
    struct Case {
        std::string name;
        std::vector<FakeDevice> devices;
        std::optional<FakeDevice> default_device;
        std::optional<MicChoice> choice;
        std::optional<std::string> opened;  // the device name, or none for "No microphone was found."
    };
    // In the third case the monitor is chosen by id with an empty label. It is skipped, and the
    // default Desk Mic opens instead. When only the monitor exists, no stream is built at all.
    const std::vector<Case> cases = {
        {"monitor_as_default", {monitor}, monitor, std::nullopt, std::nullopt},
        {"monitor_chosen", {monitor}, monitor, MicChoice{"pulse:out.monitor", "Monitor of Out"}, std::nullopt},
        {"monitor_chosen_microphone_present", {monitor, desk}, desk, MicChoice{"pulse:out.monitor", ""},
         "Desk Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio().set_devices(c.devices);
        audio().set_default(c.default_device);
        choose(c.choice);
        const std::size_t before = audio().stream_count();
        auto opened = open();
        if (c.opened) {
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(opened->device_name, *c.opened);
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), "No microphone was found.");
            EXPECT_EQ(audio().stream_count(), before);
        }
    }
}

TEST_F(ChoiceTest, TheChosenCaptureFeedsTheCallersChannel) {
    choose(MicChoice{"pulse:usb-2", "USB Mic"});
    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = start_capture_with_choice(std::move(tx));
    ASSERT_TRUE(handle.has_value());
    // Stream 0 is the capture of usb-2, since this fixture's host had opened nothing before it.
    ASSERT_TRUE(audio().deliver(0, test_support::bytes_of<float>({0.5F})));
    EXPECT_EQ(rx.recv(), (CaptureBlock{0.5F}));
    close_capture(std::move(*handle));
    EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
}  // namespace orlavine::desktop
