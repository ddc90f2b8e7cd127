// The microphone list, information and permission commands, called through
// the command table against the scripted audio host.

#include <gtest/gtest.h>

#include "desktop/commands/command_table.h"
#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_state.h"
#include "tests/unit/desktop/mic/mic_fixture.h"

namespace orlavine::desktop {
namespace {

class MicCommandsTest : public test_support::MicFixture {
protected:
    // Looks the command up by name in the full table and runs it with empty arguments. A missing
    // name, an empty handler or an error answer is recorded as a test failure, and the method then
    // returns JSON null.
    nlohmann::json call(std::string_view name) {
        for (const auto& command : command_table())
            if (command.name == name) {
                EXPECT_TRUE(command.run) << name;
                auto answer = command.run(CommandArgs{});
                EXPECT_TRUE(answer.has_value()) << name;
                return answer.value_or(nullptr);
            }
        ADD_FAILURE() << "no command " << name;
        return nullptr;
    }

    void choose(std::string id, std::string label) {
        // Writes the saved choice into the shared settings under their lock, where the commands
        // read it.
        state().current_settings.lock()->mic = MicChoice{std::move(id), std::move(label)};
    }
};

TEST_F(MicCommandsTest, ListsDefaultFirst) {
    // No devices at all gives an empty list.
    EXPECT_EQ(call("mic_list").dump(), "[]");
    audio().set_devices({device("out.monitor", "Monitor of Out")});
    audio().set_default(device("out.monitor", "Monitor of Out"));
    EXPECT_EQ(call("mic_list").dump(), "[]") << "a monitor is no microphone";
    audio().set_devices({device("usb", "USB Mic"), device("desk", "Desk Mic")});
    audio().set_default(device("desk", "Desk Mic"));
    // The default comes first although the host lists it second. Ids gain a "pulse:" prefix, and
    // each entry's keys come out in alphabetical order.
    EXPECT_EQ(call("mic_list").dump(), R"([{"id":"pulse:desk","isDefault":true,"label":"Desk Mic"},)"
                                       R"({"id":"pulse:usb","isDefault":false,"label":"USB Mic"}])");
}

struct InfoCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> devices;  // endpoint id, label
    std::optional<std::string> default_id;
    std::optional<MicChoice> choice;
    std::expected<platform::SourceVolume, std::string> volume;
    std::optional<std::string> reported;
    std::string expected;
};

class MicInfo : public MicCommandsTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(MicInfo, DescribesTheMicrophoneInUse) {
    const auto& c = GetParam();
    std::vector<platform::fake::FakeDevice> devices;
    for (const auto& [id, label] : c.devices) {
        devices.push_back(device(id, label));
        // Sets the default only when default_id matches a listed device, so a case with no
        // default_id sets none here.
        if (c.default_id == id) audio().set_default(device(id, label));
    }
    audio().set_devices(devices);
    audio().set_volume(c.volume);
    if (c.choice) choose(c.choice->id, c.choice->label);
    // Stores the case's reported label, or clears it when the case has none.
    store_reported_mic(c.reported);
    EXPECT_EQ(call("mic_info").dump(), c.expected);
}

const std::vector<std::pair<std::string, std::string>> kTwo{{"desk", "Desk Mic"}, {"usb", "USB Mic"}};

// Volume is the level times 100, rounded half up: 0.125 gives 12.5, then 13. A saved choice whose
// id is gone is still found by its label, and an unmatched label falls back to the default.
// Monitors never count, an empty label becomes "Default microphone", and an unreadable endpoint
// still names the device but leaves muted and volume null.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicInfo,
    ::testing::Values(
        InfoCase{"no_device", {}, std::nullopt, std::nullopt, platform::SourceVolume{}, std::nullopt,
                 R"({"found":false})"},
        InfoCase{"default_with_level_half_rounds_up", kTwo, "desk", std::nullopt,
                 platform::SourceVolume{0.125F, false}, std::nullopt,
                 R"({"found":true,"muted":false,"name":"Desk Mic","problem":null,"volume":13.0})"},
        InfoCase{"chosen_by_label", kTwo, "desk", MicChoice{"pulse:old", "USB Mic"},
                 platform::SourceVolume{0.5F, false}, std::nullopt,
                 R"({"found":true,"muted":false,"name":"USB Mic","problem":null,"volume":50.0})"},
        InfoCase{"choice_gone_names_default", kTwo, "desk", MicChoice{"pulse:old", "Old Mic"},
                 platform::SourceVolume{0.5F, false}, std::nullopt,
                 R"({"found":true,"muted":false,"name":"Desk Mic","problem":null,"volume":50.0})"},
        InfoCase{"only_a_monitor", {{"out.monitor", "Monitor of Out"}}, "out.monitor", std::nullopt,
                 platform::SourceVolume{0.5F, false}, std::nullopt, R"({"found":false})"},
        InfoCase{"monitor_chosen_no_microphone", {{"out.monitor", "Monitor of Out"}}, "out.monitor",
                 MicChoice{"pulse:out.monitor", "Monitor of Out"}, platform::SourceVolume{0.5F, false},
                 std::nullopt, R"({"found":false})"},
        InfoCase{"no_default_no_choice", kTwo, std::nullopt, std::nullopt, platform::SourceVolume{0.5F, false},
                 std::nullopt, R"({"found":false})"},
        InfoCase{"empty_label_is_translated", {{"desk", ""}}, "desk", std::nullopt,
                 platform::SourceVolume{0.5F, false}, std::nullopt,
                 R"({"found":true,"muted":false,"name":"Default microphone","problem":null,"volume":50.0})"},
        InfoCase{"endpoint_unreadable", kTwo, "desk", std::nullopt, std::unexpected(std::string("gone")),
                 std::nullopt, R"({"found":true,"muted":null,"name":"Desk Mic","problem":null,"volume":null})"}),
    [](const auto& info) { return info.param.name; });

// The problem text names the stored reported microphone and uses the current mute state, while
// name stays the device in use, so the two labels can differ.
TEST_F(MicCommandsTest, ProblemNamesTheReportedMicrophoneWithTheMuteState) {
    audio().set_devices({device("desk", "Desk Mic")});
    audio().set_default(device("desk", "Desk Mic"));
    audio().set_volume(platform::SourceVolume{0.5F, true});
    store_reported_mic("USB Mic");
    const auto info = call("mic_info");
    const auto [title, text] = mic_problem_texts(true, "USB Mic");
    EXPECT_EQ(info["name"], "Desk Mic");
    EXPECT_EQ(info["problem"].dump(), nlohmann::json({{"kind", "silent"}, {"text", text}, {"title", title}}).dump());
    EXPECT_NE(text.find("USB Mic"), std::string::npos);
}

TEST_F(MicCommandsTest, NothingToAskOnThisSystem) {
    // On this system there is nothing to ask: the status command answers 3 and the request answers
    // true.
    EXPECT_EQ(call("system_mic_status"), 3);
    EXPECT_EQ(call("system_mic_request"), true);
}

}  // namespace
}  // namespace orlavine::desktop
