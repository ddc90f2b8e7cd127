/*
 * Tests the cached quota state that decides whether a recording may start, the out-of-quota
 * notice, and the recheck that asks the service's bootstrap endpoint for the state again.
 * WhatGatesARecording drives store_quota_state and out_of_quota_state directly on freshly reset
 * dictation values. The QuotaNotice fixture opens the dictation command channel so commands sent
 * by recheck_quota can be drained, and points the recheck's client at a fake service or at a
 * closed loopback port. shown() runs the fake shell's pending work before reading what the fakes
 * recorded.
 */
#include "desktop/dictation/quota_state.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_values.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using nlohmann::json;
using orlavine::service_fake::FakeReply;

// A port on 127.0.0.1 where nothing listens: bound, then closed.
std::uint16_t closed_port() {
    // sin_port stays zero from the value-initialisation, so bind takes any free port and
    // getsockname reads back which one it was.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(QuotaState, WhatGatesARecording) {
    // quota is what store_quota_state gets, cached the string the values hold after it, and gate
    // what out_of_quota_state then answers; only the three exact out_of_quota spellings gate,
    // while a near miss, upper case or an empty string is cached but lets recording start.
    struct Case {
        json quota;
        std::optional<std::string> cached;
        std::optional<std::string> gate;
    };
    const Case cases[] = {
        {json{{"state", "out_of_quota"}}, "out_of_quota", "out_of_quota"},
        {json{{"state", "out_of_quot"}}, "out_of_quot", std::nullopt},
        {json{{"state", "out_of_quota_anon"}}, "out_of_quota_anon", "out_of_quota_anon"},
        {json{{"state", "out_of_quota_signed_in"}}, "out_of_quota_signed_in", "out_of_quota_signed_in"},
        {json{{"state", "OUT_OF_QUOTA"}}, "OUT_OF_QUOTA", std::nullopt},
        {json{{"state", "signed_in"}}, "signed_in", std::nullopt},
        {json{{"state", ""}}, "", std::nullopt},
        // Left as they were: the cache keeps the earlier out-of-quota state.
        {json{{"state", 7}}, "out_of_quota_anon", "out_of_quota_anon"},
        {json{{"state", nullptr}}, "out_of_quota_anon", "out_of_quota_anon"},
        {json{{"remaining_seconds", 0}}, "out_of_quota_anon", "out_of_quota_anon"},
        {json("out_of_quota"), "out_of_quota_anon", "out_of_quota_anon"},
        {json::array({"signed_in"}), "out_of_quota_anon", "out_of_quota_anon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quota.dump());
        // Values are reset per case so the first check sees a cache the service has not filled
        // yet.
        auto& values = reset_dictation_values_for_tests();
        EXPECT_EQ(out_of_quota_state(), std::nullopt) << "nothing gates before the service reported a state";
        // A known out-of-quota state is seeded first, so the cases that leave the cache alone (a
        // non-text state, no state key, or a quota that is not an object) show up as this value.
        store_quota_state(json{{"state", "out_of_quota_anon"}});
        store_quota_state(c.quota);
        EXPECT_EQ(values.quota_state.copy(), c.cached);
        EXPECT_EQ(out_of_quota_state(), c.gate);
    }
    // Clearing the cache lifts any gate.
    clear_quota_state();
    EXPECT_EQ(out_of_quota_state(), std::nullopt);
}

class QuotaNotice : public test_support::DesktopFixture {
protected:
    QuotaNotice() {
        orlavine::service_fake::clear_proxy_environment();
        reset_dictation_values_for_tests();
        // sent() drains this receiver to see which commands the code under test issued.
        commands = open_dictation_channel();
    }

    // The client factory captures base_url by value and builds a test client aimed at it on each
    // call; play_cue appends to cues instead of sounding, and captures this, so the result must
    // not outlive the fixture.
    QuotaRecheck recheck_against(std::string base_url) {
        return QuotaRecheck{
            .client =
                [base_url] {
                    core::ApiClient c = api_client_for_tests();
                    c.base_url = base_url;
                    return c;
                },
            .play_cue = [this](Cue cue) { cues.push_back(cue); },
        };
    }
    static core::ApiClient api_client_for_tests() {
        core::ApiClient c;
        // The device id here is the one the bootstrap request is expected to carry in its
        // X-Orlavine-Device-Id header.
        c.ext_version = "0.1.67";
        c.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
        c.ui_lang = "en";
        return c;
    }

    struct Shown {
        std::vector<std::pair<std::string, std::string>> notices;
        std::vector<std::string> windows;
    };
    Shown shown() {
        // Pending shell work runs first, so notices or windows queued through the shell are
        // counted.
        fakes.shell->run_pending();
        Shown out;
        for (const auto& n : fakes.notifier->shown()) out.notices.emplace_back(n.title, n.body);
        for (const auto& w : fakes.shell->created()) out.windows.push_back(w.address);
        return out;
    }
    // Takes every command queued so far without blocking; a later call returns only newer ones.
    std::vector<DictationCommand> sent() {
        std::vector<DictationCommand> out;
        while (auto c = commands.try_recv()) out.push_back(*c);
        return out;
    }

    Receiver<DictationCommand> commands;
    std::vector<Cue> cues;
    orlavine::service_fake::FakeService service;
};

// Title and body pairs: kOutOfFree is shown for anonymous or unknown states, kOutOfTime for a
// signed-in user.
const std::pair<std::string, std::string> kOutOfFree{"You're out of free dictation time", "Sign in for more free time."};
const std::pair<std::string, std::string> kOutOfTime{"You're out of dictation time", "Get Unlimited to keep dictating."};

TEST_F(QuotaNotice, WordingFollowsTheState) {
    struct Case {
        json quota;
        std::pair<std::string, std::string> notice;
    };
    const Case cases[] = {
        {json{{"state", "out_of_quota_signed_in"}}, kOutOfTime},
        {json{{"state", "out_of_quota_anon"}}, kOutOfFree},
        {json{{"state", "out_of_quota"}}, kOutOfFree},
        {json{{"state", 3}}, kOutOfFree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quota.dump());
        // A fresh notifier per case keeps notices apart, but the shell is not replaced, so windows
        // pile up and only the last one is checked.
        fakes.notifier = std::make_shared<platform::fake::FakeNotifier>();
        fakes.install();
        notify_out_of_quota(c.quota);
        auto s = shown();
        EXPECT_EQ(s.notices, (std::vector{c.notice}));
        EXPECT_EQ(s.windows.back(), "settings.html#setup") << "the account page, as the setup until it is done";
    }
    // The last case passed the non-text state 3, and the stored state afterwards is
    // "out_of_quota".
    EXPECT_EQ(out_of_quota_state(), "out_of_quota") << "the notice stores the state it shows";
}

TEST_F(QuotaNotice, ARecheckThatFindsTimeSendsToggle) {
    service.reply("GET", "/v1/bootstrap", FakeReply::json(200, {{"quota", {{"state", "signed_in"}}}}));
    // The gate is set first so the check below shows the recheck lifted it.
    store_quota_state(json{{"state", "out_of_quota_anon"}});
    recheck_quota("out_of_quota_anon", recheck_against(service.base_url()));

    EXPECT_EQ(sent(), std::vector<DictationCommand>{DictationCommand::Toggle});
    EXPECT_EQ(out_of_quota_state(), std::nullopt);
    EXPECT_TRUE(cues.empty());
    auto s = shown();
    EXPECT_TRUE(s.notices.empty());
    EXPECT_TRUE(s.windows.empty());
    // Exactly one bootstrap request is made, with the method and device header of the test client.
    auto requests = service.requests_to("/v1/bootstrap");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("X-Orlavine-Device-Id"), "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b");
}

TEST_F(QuotaNotice, ARecheckThatFindsNoTimeRefuses) {
    struct Case {
        std::string name;
        // seen is both the state stored beforehand and the one the recheck starts from;
        // cached_after is the cache once the recheck is done.
        std::optional<FakeReply> reply;  // none: nothing listens
        bool sounds;
        std::string seen;
        std::pair<std::string, std::string> notice;
        std::optional<std::string> cached_after;
    };
    const Case cases[] = {
        {"still out, signed in", FakeReply::json(200, {{"quota", {{"state", "out_of_quota_signed_in"}}}}), true,
         "out_of_quota_anon", kOutOfTime, "out_of_quota_signed_in"},
        {"answer without quota", FakeReply::json(200, {{"user", nullptr}}), true, "out_of_quota_anon", kOutOfFree,
         "out_of_quota_anon"},
        {"quota state not a text", FakeReply::json(200, {{"quota", {{"state", 1}}}}), true,
         "out_of_quota_signed_in", kOutOfTime, "out_of_quota_signed_in"},
        {"service error", FakeReply::json(503, {{"error", "busy"}}), false, "out_of_quota_anon", kOutOfFree,
         "out_of_quota_anon"},
        {"network error", std::nullopt, true, "out_of_quota_signed_in", kOutOfTime, "out_of_quota_signed_in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_dictation_values_for_tests();
        fakes.notifier = std::make_shared<platform::fake::FakeNotifier>();
        fakes.shell = std::make_shared<platform::fake::FakeShell>();
        fakes.install();
        cues.clear();
        // The sounds setting decides whether the Cancelled cue plays; only the "service error"
        // case turns it off.
        state().current_settings.lock()->sounds = c.sounds;
        store_quota_state(json{{"state", c.seen}});

        // Each case with a reply gets its own service; without one, base_url stays on the closed
        // port so the request fails to connect.
        std::optional<orlavine::service_fake::FakeService> own;
        std::string base_url = "http://127.0.0.1:" + std::to_string(closed_port());
        if (c.reply) {
            own.emplace();
            own->reply("GET", "/v1/bootstrap", *c.reply);
            base_url = own->base_url();
        }
        recheck_quota(c.seen, recheck_against(base_url));

        // In each case no command is sent and the setup page opens once; the wording follows the
        // fresh state when the answer carries a text one, and otherwise follows seen.
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(cues, c.sounds ? std::vector<Cue>{Cue::Cancelled} : std::vector<Cue>{});
        auto s = shown();
        EXPECT_EQ(s.notices, (std::vector{c.notice}));
        EXPECT_EQ(s.windows, (std::vector<std::string>{"settings.html#setup"}));
        EXPECT_EQ(dictation_values().quota_state.copy(), c.cached_after);
    }
}

}  // namespace
}  // namespace orlavine::desktop
