#pragma once
// The fixture of the end-to-end tests that look at where one short dictated
// sentence goes: a headless desktop of its own whose fake service answers
// every dictation with the sentence's words, and the sentence spoken.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_desktop.h"

namespace orlavine::e2e {

class OneSentenceEndToEnd : public testing::Test {
protected:
    // Short: where the words go is what these tests look at, not the recording.
    static constexpr const char* kSentence = "Send the report today.";
    static constexpr const char* kWords = "Send the report today.";

    void TearDown() override { finish_desktop(); }

    // A fresh desktop: the program's data, log and instance socket start
    // anew, and a desktop made before is finished first.
    void fresh_desktop() {
        using nlohmann::json;
        finish_desktop();
        desktop = std::make_unique<E2eDesktop>(ORLAVINE_E2E_PROGRAM);
        auto wav = desktop->speak_to_file(kSentence, "speech");
        ASSERT_TRUE(wav) << wav.error();
        speech_file = *wav;
        service_fake::StreamScript script;
        script.result_for = [](const service_fake::StreamConnection&) -> std::optional<std::string> {
            return json{{"body", json{{"text", kWords}}.dump()}, {"status", 200}, {"type", "result"}}.dump();
        };
        desktop->stream().default_script(script);
    }

    void finish_desktop() {
        using namespace std::chrono_literals;
        if (!desktop) return;
        // A key the program pressed and never let go would repeat into the
        // next test's field.
        EXPECT_TRUE(desktop->pump_until([&] { return desktop->keys_up(); }, 5s)) << "a key stays down";
        desktop->stop_and_report(testing::UnitTest::GetInstance()->current_test_info()->name(), HasFailure());
        desktop.reset();
    }

    // Puts `copied` on the clipboard as the person's content, starts the
    // program and gives the field the keyboard.
    void start_over_copied(const std::string& copied) {
        ASSERT_TRUE(desktop->copy_to_clipboard(copied));
        ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
        ASSERT_TRUE(desktop->focus_field());
    }

    std::unique_ptr<E2eDesktop> desktop;
    std::filesystem::path speech_file;
};

}  // namespace orlavine::e2e
