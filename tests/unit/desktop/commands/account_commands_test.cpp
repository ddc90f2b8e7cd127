// The account, sign-in, plan and feedback commands as the pages call them:
// arguments of the wrong kind are refused before anything is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/commands/command_dispatch.h"
#include "desktop/commands/command_table.h"
#include "platform/fake/fake_shell.h"

namespace {

using namespace orlavine;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::fake::Answer;

// Each of these eight commands must be in the table, have a run function and run as Async, that
// is, on the blocking pool.
TEST(AccountCommands, AreInstalledInTheTable) {
    for (std::string_view name : {"account_load", "sign_out", "email_code_start", "email_code_verify", "open_portal",
                                  "open_checkout", "free_month_start", "send_feedback"}) {
        SCOPED_TRACE(name);
        // Looks up the declaration by its name through a projection on CommandDecl::name.
        auto it = std::ranges::find(desktop::command_table(), name, &desktop::CommandDecl::name);
        ASSERT_NE(it, desktop::command_table().end());
        EXPECT_TRUE(it->run);
        EXPECT_EQ(it->kind, desktop::ExecKind::Async);
    }
}

TEST(AccountCommands, RefuseArgumentsOfTheWrongKind) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Each refusal reads "invalid argument <name> of command <command>: <reason>". A missing
    // member gives "it is missing", while null or a value of the wrong kind for a required text
    // gives "it must be a text". The second case for send_feedback shows that a missing message is
    // reported even when the rating is valid.
    const Case cases[] = {
        {"email_code_start", json::object(), "invalid argument email of command email_code_start: it is missing"},
        {"email_code_start", {{"email", nullptr}}, "invalid argument email of command email_code_start: it must be a text"},
        {"email_code_start", {{"email", {"a@example.com"}}},
         "invalid argument email of command email_code_start: it must be a text"},
        {"email_code_verify", {{"requestId", 7}, {"code", "123456"}},
         "invalid argument requestId of command email_code_verify: it must be a text"},
        {"email_code_verify", {{"requestId", "req-7"}},
         "invalid argument code of command email_code_verify: it is missing"},
        {"send_feedback", {{"message", "Great"}, {"rating", 5}},
         "invalid argument rating of command send_feedback: it must be a text or null"},
        {"send_feedback", {{"rating", "love"}}, "invalid argument message of command send_feedback: it is missing"},
        {"send_feedback", {{"message", true}}, "invalid argument message of command send_feedback: it must be a text"},
    };
    desktop::BlockingPool pool{std::chrono::milliseconds(200)};
    platform::fake::FakeShell shell;
    // A refused call never reaches its blocking work, so it never asks for
    // the program's state or the service.
    shell.set_command_handler([&pool](platform::CommandCall& call) {
        // Routes every call through the real command table, so refusals come from the real
        // argument declarations.
        return desktop::dispatch(desktop::command_table(), call, pool);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = shell.invoke("settings", c.command, c.args);
        // Waits at most 30 seconds, so a call that never answers fails the test instead of hanging
        // it.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        // The answer must be the error alone, with the exact text.
        EXPECT_EQ(answer.get(), Answer(std::unexpected(c.error)));
    }
}

}  // namespace
