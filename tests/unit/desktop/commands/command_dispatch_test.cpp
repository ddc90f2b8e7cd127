// Routing, argument decoding and answers of the pages' commands.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "desktop/commands/command_dispatch.h"
#include "desktop/commands/command_table.h"
#include "platform/fake/fake_shell.h"

namespace {

using namespace orlavine;
using namespace std::chrono_literals;
using desktop::ArgType;
using desktop::CommandArgs;
using desktop::CommandDecl;
using desktop::ExecKind;
using nlohmann::json;
using platform::fake::Answer;

// A call that has not answered within 30 seconds becomes an error Answer, so a hang shows up as a
// failed comparison rather than a stuck test.
Answer wait(const std::shared_future<Answer>& answer) {
    if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer in time");
    return answer.get();
}

// Each command answers with what it decoded, so a test sees the values.
std::vector<CommandDecl> test_table() {
    // One command per argument type and per outcome. number_cmd declares 15000 as the default for
    // timeoutMs. not_built has no run function, so dispatch must treat it as unknown.
    return {
        {"text_cmd", {{"email", ArgType::Text}}, ExecKind::Sync,
         [](const CommandArgs& a) -> desktop::CommandResult { return json(a.text("email")); }},
        {"optional_text_cmd", {{"message", ArgType::Text}, {"rating", ArgType::OptionalText}}, ExecKind::Async,
         [](const CommandArgs& a) -> desktop::CommandResult {
             auto rating = a.optional_text("rating");
             // An absent or null rating is answered as JSON null, so the test can tell it apart
             // from a given text.
             return json{{"message", a.text("message")}, {"rating", rating ? json(*rating) : json()}};
         }},
        {"bool_cmd", {{"prompt", ArgType::Bool}}, ExecKind::Sync,
         [](const CommandArgs& a) -> desktop::CommandResult { return json(a.flag("prompt")); }},
        {"object_cmd", {{"patch", ArgType::Object}}, ExecKind::Sync,
         [](const CommandArgs& a) -> desktop::CommandResult { return a.object("patch"); }},
        {"number_cmd", {{"current", ArgType::OptionalText}, {"timeoutMs", ArgType::OptionalNumber, 15000}},
         ExecKind::Sync, [](const CommandArgs& a) -> desktop::CommandResult { return json(a.number("timeoutMs")); }},
        {"two_texts", {{"requestId", ArgType::Text}, {"code", ArgType::Text}}, ExecKind::Async,
         [](const CommandArgs& a) -> desktop::CommandResult { return json(a.text("requestId") + a.text("code")); }},
        {"failing", {}, ExecKind::Sync,
         [](const CommandArgs&) -> desktop::CommandResult { return std::unexpected("the command's own error"); }},
        {"throwing", {}, ExecKind::Async,
         [](const CommandArgs&) -> desktop::CommandResult { throw std::runtime_error("broken"); }},
        {"not_built", {}, ExecKind::Sync, {}},
    };
}

// The shell's handler dispatches against table, which a test may extend before its first call.
// Members are destroyed in reverse order, so the shell and its handler go before the pool and the
// table the handler uses.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.set_command_handler([this](platform::CommandCall& call) { return desktop::dispatch(table, call, pool); });
    }
    // Sends the call, with an empty object when no arguments are given, and waits for its answer.
    Answer call(const std::string& name, json args = json::object()) { return wait(shell.invoke("settings", name, args)); }

    std::vector<CommandDecl> table = test_table();
    desktop::BlockingPool pool{std::chrono::milliseconds(200)};
    platform::fake::FakeShell shell;
};

TEST_F(DispatchTest, NamesMatchExactly) {
    auto not_found = [](const std::string& name) { return Answer(std::unexpected(platform::command_not_found_text(name))); };
    EXPECT_EQ(call("bool_cmd", {{"prompt", true}}), Answer(json(true)));
    // Names match exactly: no case folding, no trimming, and no hyphen for underscore. The empty
    // name and a declared command with no run function both get the not-found text.
    for (const char* name : {"Bool_cmd", "BOOL_CMD", "bool_cmd ", " bool_cmd", "bool-cmd", "", "not_built"})
        EXPECT_EQ(call(name, {{"prompt", true}}), not_found(name)) << "'" << name << "'";
}

struct ArgCase {
    std::string command;
    json args;
    Answer expected;
};

TEST_F(DispatchTest, ArgumentsAreAcceptedAndRefusedByType) {
    auto refused = [](std::string text) { return Answer(std::unexpected(std::move(text))); };
    // An empty string is a valid text. Null is refused for a required text but accepted for an
    // optional one. A flag refuses 1 and the text "true". An object refuses an array and a string
    // that holds JSON. A number that is absent or null takes the declared default; zero is
    // allowed, but negative, fractional and text values are refused.
    const std::vector<ArgCase> cases = {
        {"text_cmd", {{"email", "a@b.c"}}, json("a@b.c")},
        {"text_cmd", {{"email", ""}}, json("")},
        {"text_cmd", json::object(), refused("invalid argument email of command text_cmd: it is missing")},
        {"text_cmd", {{"email", nullptr}}, refused("invalid argument email of command text_cmd: it must be a text")},
        {"text_cmd", {{"email", 5}}, refused("invalid argument email of command text_cmd: it must be a text")},
        {"optional_text_cmd", {{"message", "hi"}}, json{{"message", "hi"}, {"rating", nullptr}}},
        {"optional_text_cmd", {{"message", "hi"}, {"rating", nullptr}}, json{{"message", "hi"}, {"rating", nullptr}}},
        {"optional_text_cmd", {{"message", "hi"}, {"rating", "good"}}, json{{"message", "hi"}, {"rating", "good"}}},
        {"optional_text_cmd", {{"message", "hi"}, {"rating", 4}},
         refused("invalid argument rating of command optional_text_cmd: it must be a text or null")},
        {"bool_cmd", {{"prompt", false}}, json(false)},
        {"bool_cmd", {{"prompt", 1}}, refused("invalid argument prompt of command bool_cmd: it must be true or false")},
        {"bool_cmd", {{"prompt", "true"}},
         refused("invalid argument prompt of command bool_cmd: it must be true or false")},
        {"object_cmd", {{"patch", {{"sounds", false}}}}, json{{"sounds", false}}},
        {"object_cmd", {{"patch", json::array({1})}},
         refused("invalid argument patch of command object_cmd: it must be an object")},
        {"object_cmd", {{"patch", "{}"}}, refused("invalid argument patch of command object_cmd: it must be an object")},
        {"number_cmd", json::object(), json(15000)},
        {"number_cmd", {{"timeoutMs", nullptr}}, json(15000)},
        {"number_cmd", {{"timeoutMs", 0}}, json(0)},
        {"number_cmd", {{"timeoutMs", 2500}}, json(2500)},
        {"number_cmd", {{"timeoutMs", -1}},
         refused("invalid argument timeoutMs of command number_cmd: it must be a whole number of zero or more, or null")},
        {"number_cmd", {{"timeoutMs", 1.5}},
         refused("invalid argument timeoutMs of command number_cmd: it must be a whole number of zero or more, or null")},
        {"number_cmd", {{"timeoutMs", "100"}},
         refused("invalid argument timeoutMs of command number_cmd: it must be a whole number of zero or more, or null")},
        // The first bad argument in declaration order is the one named.
        {"number_cmd", {{"current", 3}, {"timeoutMs", "x"}},
         refused("invalid argument current of command number_cmd: it must be a text or null")},
        {"two_texts", {{"requestId", 7}, {"code", "123"}},
         refused("invalid argument requestId of command two_texts: it must be a text")},
        // Members a command does not name are ignored.
        {"two_texts", {{"requestId", "r"}, {"code", "1"}, {"extra", json::array()}}, json("r1")},
        {"failing", {{"anything", 1}}, refused("the command's own error")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
}

TEST_F(DispatchTest, RefusedAsyncCallNeverRuns) {
    std::atomic<int> runs{0};
    table.push_back({"counted", {{"email", ArgType::Text}}, ExecKind::Async,
                     [&](const CommandArgs&) -> desktop::CommandResult {
                         ++runs;
                         return json();
                     }});
    // An error Answer tests false; refusing a bad argument must happen before the work is handed
    // to the pool.
    EXPECT_FALSE(call("counted", {{"email", 1}}));
    // The run function never ran, so nothing was submitted for the refused call.
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(DispatchTest, ThrowingBlockingWorkAnswersWorkerThread) {
    // An exception in async work is answered with the fixed text "worker thread", not with the
    // exception's own message.
    EXPECT_EQ(call("throwing"), Answer(std::unexpected("worker thread")));
    // The pool goes on serving.
    EXPECT_EQ(call("optional_text_cmd", {{"message", "after"}}), Answer(json{{"message", "after"}, {"rating", nullptr}}));
}

TEST_F(DispatchTest, SyncCommandsRunOnTheCallingThreadAndAsyncOnesElsewhere) {
    auto caller = std::this_thread::get_id();
    std::thread::id sync_thread, async_thread;
    // Each run function records its thread id. The id is read only after the call has answered,
    // when the write is finished.
    table.push_back({"where_sync", {}, ExecKind::Sync, [&](const CommandArgs&) -> desktop::CommandResult {
                         sync_thread = std::this_thread::get_id();
                         return json();
                     }});
    table.push_back({"where_async", {}, ExecKind::Async, [&](const CommandArgs&) -> desktop::CommandResult {
                         async_thread = std::this_thread::get_id();
                         return json();
                     }});
    ASSERT_TRUE(call("where_sync"));
    ASSERT_TRUE(call("where_async"));
    // The sync command ran on the thread that made the call; the async one ran on a pool thread.
    EXPECT_EQ(sync_thread, caller);
    EXPECT_NE(async_thread, caller);
}

TEST_F(DispatchTest, TwoAsyncCallsAreAnsweredIndependently) {
    // The first call holds its thread until the second has answered: a pool
    // that queued the second behind the first would never answer either.
    std::promise<void> second_done;
    // Shared, so the run function can keep its own copy and wait on it.
    auto second_done_future = second_done.get_future().share();
    table.push_back({"slow", {{"email", ArgType::Text}}, ExecKind::Async,
                     [second_done_future](const CommandArgs& a) -> desktop::CommandResult {
                         // The 30-second bound turns a pool that queues the second call into a
                         // failed answer instead of a hang.
                         if (second_done_future.wait_for(30s) != std::future_status::ready)
                             return std::unexpected("second call never ran");
                         return json("slow " + a.text("email"));
                     }});
    table.push_back({"quick", {{"email", ArgType::Text}}, ExecKind::Async,
                     [](const CommandArgs& a) -> desktop::CommandResult { return json("quick " + a.text("email")); }});
    auto first = shell.invoke("settings", "slow", {{"email", "one"}});
    auto second = shell.invoke("settings", "quick", {{"email", "two"}});
    // The second call answers while the first is still blocked.
    EXPECT_EQ(wait(second), Answer(json("quick two")));
    second_done.set_value();
    EXPECT_EQ(wait(first), Answer(json("slow one")));
}

TEST(CommandTable, HoldsThe32CommandsWithTheirArguments) {
    const auto& table = desktop::command_table();
    // Both the total and the count of distinct names are 32, so no name appears twice.
    ASSERT_EQ(table.size(), 32u);
    std::set<std::string_view> names;
    for (const auto& c : table) names.insert(c.name);
    EXPECT_EQ(names.size(), 32u);
    auto find = [&](std::string_view name) -> const CommandDecl& {
        return *std::ranges::find(table, name, &CommandDecl::name);
    };
    EXPECT_EQ(find("email_code_verify").args.size(), 2u);
    EXPECT_EQ(find("email_code_verify").args[0].name, "requestId");
    // mic_find_start's second argument has 15000 as its default.
    EXPECT_EQ(find("mic_find_start").args[1].default_number, 15000u);
    EXPECT_EQ(find("send_feedback").args[1].type, ArgType::OptionalText);
    EXPECT_EQ(find("google_sign_in").kind, ExecKind::Async);
    EXPECT_EQ(find("google_cancel").kind, ExecKind::Sync);
    EXPECT_EQ(find("shortcuts_pause").args[0].type, ArgType::Bool);
    EXPECT_EQ(find("shortcuts_pause").kind, ExecKind::Sync);
}

}  // namespace
