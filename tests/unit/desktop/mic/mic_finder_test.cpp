// The microphone finder on a fake clock and the scripted audio host, with a
// processing unit that passes the signal through: which microphone it names,
// when it gives up, how a stop or a newer search silences it, and the
// console test's lines.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/mic/mic_finder.h"
#include "desktop/mic/mic_state.h"
#include "tests/unit/desktop/mic/mic_fixture.h"
#include "tests/unit/desktop/mic/mic_test_support.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClock;
using test_support::bytes_of;
using test_support::EventLog;
using test_support::ms_of;

constexpr float kQuiet = 0.001F;
constexpr float kVoice = 0.2F;

// What each microphone hears: the amplitude of its tone from a time on; none
// while it delivers nothing.
struct Span {
    long long from_ms;
    std::optional<float> amplitude;
};
using Hearing = std::map<std::string, std::vector<Span>>;  // by endpoint id; absent: delivers nothing

std::optional<float> heard_at(const std::vector<Span>& spans, long long t) {
    std::optional<float> out;
    for (const auto& s : spans)
        if (t >= s.from_ms) out = s.amplitude;
    return out;
}

class MicFinderTest : public test_support::MicFixture {
protected:
    MicFinderTest() {
        audio().set_default(device("a", "Mic A"));
        audio().set_devices({device("a", "Mic A"), device("b", "Mic B"), device("c", "Mic C")});
    }

    FinderPorts ports_for(Hearing hearing, std::optional<long long> stop_at_ms = std::nullopt) {
        FinderPorts ports = finder_ports();
        ports.clock = &clock;
        ports.chosen = [this] { return choice; };
        ports.make_processor = test_support::pass_through_processor;
        ports.emit = [this](std::string_view event, const nlohmann::json& payload) {
            log.add(ms_of(clock), event, payload);
        };
        ports.debug = false;
        ports.sleep = [this, hearing = std::move(hearing), stop_at_ms](Clock::duration d) {
            clock.sleep_for(d);
            const long long t = ms_of(clock);
            if (stop_at_ms && t >= *stop_at_ms) mic_find_stop();
            for (std::size_t i = 0; i < audio().stream_count(); ++i) {
                const auto stream = audio().stream(i);
                auto found = hearing.find(stream.device.id.value_or(""));
                if (found == hearing.end()) continue;
                const auto amplitude = heard_at(found->second, t);
                if (!amplitude) continue;
                (void)audio().deliver(i, bytes_of(test_support::tone(1584, *amplitude, phases[i])));
            }
        };
        return ports;
    }

    void run(Hearing hearing, std::optional<std::string> current = std::nullopt, std::uint64_t timeout_ms = 15000,
             std::optional<long long> stop_at_ms = std::nullopt) {
        auto ports = ports_for(std::move(hearing), stop_at_ms);
        mic_find_stop();  // a generation of this run's own
        mic_finder(std::move(current), mic_find_generation_now(), timeout_ms, ports);
    }

    bool all_released() {
        for (std::size_t i = 0; i < audio().stream_count(); ++i)
            if (!audio().stream(i).released) return false;
        return true;
    }

    const nlohmann::json& result() {
        results = log.all();
        EXPECT_FALSE(results.empty());
        EXPECT_EQ(results.back().event, "micfind-result");
        return results.back().payload;
    }

    FakeClock clock;
    EventLog log;
    std::optional<MicChoice> choice;
    std::map<std::size_t, std::uint64_t> phases;
    std::vector<test_support::LoggedEvent> results;
};

const std::vector<Span> kQuietThenVoice{{0, kQuiet}, {300, kVoice}};
const std::vector<Span> kQuietAll{{0, kQuiet}};

TEST_F(MicFinderTest, NamesTheMicrophonesBeforeOpeningAny) {
    run({{"a", kQuietThenVoice}});
    const auto events = log.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, "micfind-mics");
    EXPECT_EQ(events.front().payload.dump(),
              R"({"current":"pulse:a","mics":[{"id":"pulse:a","isDefault":true,"label":"Mic A"},)"
              R"({"id":"pulse:b","isDefault":false,"label":"Mic B"},{"id":"pulse:c","isDefault":false,"label":"Mic C"}]})");
}

struct PathCase {
    std::string name;
    Hearing hearing;
    std::optional<std::string> current;
    std::optional<MicChoice> choice;
    std::string shown;         // the microphone whose trace is sent
    nlohmann::json result;
    long long earliest_ms;     // no result before this
    long long latest_ms;
};

class MicFinderPaths : public MicFinderTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(MicFinderPaths, ReportsWhoHeardThePerson) {
    const auto& c = GetParam();
    choice = c.choice;
    run(c.hearing, c.current, 500);
    EXPECT_EQ(result(), c.result);
    EXPECT_GE(results.back().at_ms, c.earliest_ms);
    EXPECT_LE(results.back().at_ms, c.latest_ms);
    EXPECT_GT(log.count("micfind-wave"), 0U);
    EXPECT_TRUE(all_released());
    EXPECT_EQ(log.all().front().payload["current"], c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Hearings, MicFinderPaths,
    ::testing::Values(
        // 16 voiced steps of 33 ms after the voice starts at 300 ms.
        PathCase{"in_use_hears_same", {{"a", kQuietThenVoice}, {"b", kQuietAll}}, std::nullopt, std::nullopt,
                 "pulse:a", {{"id", "pulse:a"}, {"status", "same"}}, 300 + 528, 300 + 528 + 99},
        // 22 voiced steps while the one in use stays quiet.
        PathCase{"other_hears_found", {{"a", kQuietAll}, {"b", kQuietThenVoice}}, std::nullopt, std::nullopt,
                 "pulse:a", {{"id", "pulse:b"}, {"status", "found"}}, 300 + 726, 300 + 726 + 99},
        // Once the one in use has 150 ms of voice, nobody else can win.
        PathCase{"in_use_heard_a_little_none",
                 {{"a", {{0, kQuiet}, {300, kVoice}, {560, kQuiet}}}, {"b", kQuietThenVoice}},
                 std::nullopt, std::nullopt, "pulse:a", {{"status", "none"}}, 2000, 2000 + 33},
        PathCase{"all_quiet_none", {{"a", kQuietAll}, {"b", kQuietAll}, {"c", kQuietAll}}, std::nullopt,
                 std::nullopt, "pulse:a", {{"status", "none"}}, 2000, 2000 + 33},
        PathCase{"given_current_is_shown", {{"a", kQuietAll}, {"b", kQuietThenVoice}}, "pulse:b", std::nullopt,
                 "pulse:b", {{"id", "pulse:b"}, {"status", "same"}}, 300 + 528, 300 + 528 + 99},
        // An unknown given id falls back to the saved choice.
        PathCase{"unknown_current_uses_choice", {{"a", kQuietAll}, {"c", kQuietThenVoice}}, "pulse:gone",
                 MicChoice{"pulse:old", "Mic C"}, "pulse:c", {{"id", "pulse:c"}, {"status", "same"}}, 300 + 528,
                 300 + 528 + 99}),
    [](const auto& info) { return info.param.name; });

TEST_F(MicFinderTest, MicrophoneThatFailsToOpenIsLeftOut) {
    auto broken = device("a", "Mic A");
    broken.build_error = "device busy";
    audio().set_default(broken);
    audio().set_devices({broken, device("b", "Mic B")});
    ::testing::internal::CaptureStderr();
    run({{"b", kQuietThenVoice}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[orlavine] microphone search: pulse:a: "), std::string::npos) << err;
    // Still named as the one in use; the first opened one is shown instead.
    EXPECT_EQ(log.all().front().payload["current"], "pulse:a");
    EXPECT_EQ(result(), (nlohmann::json{{"id", "pulse:b"}, {"status", "same"}}));
}

// A microphone that hears the person clears an old problem note and tells the
// pages, so that the settings menu drops its problem dot before the person
// opens the Microphone section; nothing heard leaves the note and says nothing.
struct ReportedCase {
    std::string name;
    Hearing hearing;
    std::optional<std::string> left;
    bool told;
};

class MicFinderReported : public MicFinderTest, public ::testing::WithParamInterface<ReportedCase> {};

TEST_P(MicFinderReported, HearingAMicrophoneClearsTheReportedProblem) {
    const auto& c = GetParam();
    store_reported_mic("Mic A");
    run(c.hearing, std::nullopt, 2000);
    EXPECT_EQ(load_reported_mic(), c.left) << result().dump();
    std::vector<std::string> order;
    for (const auto& e : log.all()) {
        if (e.event == "mic-problem") {
            EXPECT_TRUE(e.payload.is_null()) << e.payload.dump();
        }
        if (e.event == "mic-problem" || e.event == "micfind-result") order.push_back(e.event);
    }
    // The pages ask for the microphone's state again only once it is cleared.
    const std::vector<std::string> told{"mic-problem", "micfind-result"};
    EXPECT_EQ(order, c.told ? told : std::vector<std::string>{"micfind-result"});
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MicFinderReported,
                         ::testing::Values(ReportedCase{"same", {{"a", kQuietThenVoice}}, std::nullopt, true},
                                           ReportedCase{"found",
                                                        {{"a", kQuietAll}, {"b", kQuietThenVoice}},
                                                        std::nullopt,
                                                        true},
                                           ReportedCase{"none", {{"a", kQuietAll}}, std::string("Mic A"), false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MicFinderTest, NoMicrophoneAnswersNoneAtOnce) {
    audio().set_default(std::nullopt);
    audio().set_devices({});
    run({});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"0 micfind-mics", R"(0 micfind-result {"status":"none"})"}));
    EXPECT_EQ(log.all().front().payload, (nlohmann::json{{"current", ""}, {"mics", nlohmann::json::array()}}));
}

TEST_F(MicFinderTest, TimeLimitIsClampedTo2To120Seconds) {
    for (auto [asked, listened] : std::vector<std::pair<std::uint64_t, long long>>{
             {500, 2000}, {15000, 15000}, {600000, 120000}}) {
        log.clear();
        const long long start = ms_of(clock);
        run({}, std::nullopt, asked);
        const auto events = log.all();
        ASSERT_FALSE(events.empty());
        const long long took = events.back().at_ms - start;
        EXPECT_GE(took, listened) << asked;
        EXPECT_LT(took, listened + 33) << asked;
        EXPECT_EQ(events.back().payload, (nlohmann::json{{"status", "none"}}));
    }
}

TEST_F(MicFinderTest, StopWhileListeningSendsNothingMore) {
    run({{"a", kQuietThenVoice}}, std::nullopt, 15000, 500);
    EXPECT_EQ(log.count("micfind-result"), 0U);
    for (const auto& e : log.all()) EXPECT_LT(e.at_ms, 500) << e.event;
    EXPECT_EQ(audio().stream_count(), 3U);
    EXPECT_TRUE(all_released());
}

// Two quick starts: the first finder, still gathering its microphones when
// the second starts, sends nothing at all; only the second one reports, and
// only after the first has ended.
TEST_F(MicFinderTest, OnlyTheNewestSearchReports) {
    std::atomic<bool> release_first{false};
    std::atomic<bool> first_listing{false};
    std::atomic<bool> first_done{false};
    EventLog first_log, second_log;
    auto make = [](EventLog& into) {
        auto ports = std::make_shared<FinderPorts>(finder_ports());
        ports->emit = [&into](std::string_view event, const nlohmann::json& payload) { into.add(0, event, payload); };
        return ports;
    };
    auto first = make(first_log);
    first->list = [&] {
        first_listing = true;
        while (!release_first) std::this_thread::sleep_for(1ms);
        return std::vector<MicEntry>{};
    };
    first->chosen = [&first_done] {
        first_done = true;
        return std::optional<MicChoice>{};
    };
    auto second = make(second_log);
    second->list = [&first_done] {
        EXPECT_TRUE(first_done) << "the second search began while the first still ran";
        return std::vector<MicEntry>{};
    };
    mic_find_start_with(first, std::nullopt, 15000);
    const auto listing_by = std::chrono::steady_clock::now() + 30s;
    while (!first_listing && std::chrono::steady_clock::now() < listing_by) std::this_thread::sleep_for(1ms);
    mic_find_start_with(second, std::nullopt, 15000);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second_log.all().size(), 0U) << "waits for the first to end";
    release_first = true;
    const auto until = std::chrono::steady_clock::now() + 30s;  // only keeps a broken run from hanging
    while ((second_log.count("micfind-result") == 0 || mic_find_running()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(second_log.lines(), (std::vector<std::string>{"0 micfind-mics", R"(0 micfind-result {"status":"none"})"}));
    EXPECT_EQ(first_log.all().size(), 0U);
}

// A page that calls start over and over gets one search, not one thread and
// one set of open microphones per call: at most one search runs (one more
// may wait its turn), the microphones of one search at most are open, and
// only the newest search reports.
TEST_F(MicFinderTest, ManyStartsLeaveOneRun) {
    std::atomic<int> live{0};
    std::atomic<int> most_live{0};
    std::atomic<std::size_t> most_open{0};
    auto note_max = [](auto& most, auto value) {
        for (auto seen = most.load(); value > seen && !most.compare_exchange_weak(seen, value);) {
        }
    };
    for (int i = 0; i < 60; ++i) {
        auto ports = std::shared_ptr<FinderPorts>(new FinderPorts(ports_for({})), [&live](FinderPorts* p) {
            --live;
            delete p;
        });
        ++live;
        auto list = ports->list;
        ports->list = [list] {
            std::this_thread::sleep_for(2ms);  // a real device list takes a while
            return list();
        };
        auto open = ports->open;
        ports->open = [this, open, &most_open, &note_max](BlockSender blocks, std::string id) {
            std::size_t unreleased = 0;
            for (std::size_t s = 0; s < audio().stream_count(); ++s) unreleased += audio().stream(s).released ? 0 : 1;
            note_max(most_open, unreleased + 1);
            return open(std::move(blocks), std::move(id));
        };
        mic_find_start_with(std::move(ports), std::nullopt, 2000);
        note_max(most_live, live.load());
    }
    const auto until = std::chrono::steady_clock::now() + 60s;  // only keeps a broken run from hanging
    while (mic_find_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(mic_find_running());
    EXPECT_LE(most_live.load(), 2);
    EXPECT_LE(most_open.load(), 3U) << "the microphones of more than one search were open at once";
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(log.count("micfind-result"), 1U);
    EXPECT_TRUE(all_released());
}

TEST_F(MicFinderTest, ConsoleTestPrintsTheMicrophonesAndTheFinding) {
    auto ports = ports_for({{"a", kQuietThenVoice}});
    std::ostringstream out;
    const auto outcome = mic_find_console(3, ports, out);
    EXPECT_EQ(outcome.status, "same");
    std::istringstream lines(out.str());
    std::string first, second, extra;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(first, R"({"current":"pulse:a","mics":[{"id":"pulse:a","isDefault":true,"label":"Mic A"},)"
                     R"({"id":"pulse:b","isDefault":false,"label":"Mic B"},{"id":"pulse:c","isDefault":false,"label":"Mic C"}]})");
    const auto last = nlohmann::json::parse(second);
    EXPECT_EQ(last["id"], "pulse:a");
    EXPECT_EQ(last["status"], "same");
    EXPECT_EQ(last["ms"], ms_of(clock));
    EXPECT_EQ(last["waves"], outcome.waves);
    EXPECT_GT(outcome.waves, 0U);
    EXPECT_EQ(log.all().size(), 0U);  // no events in this mode
    EXPECT_TRUE(all_released());
}

TEST_F(MicFinderTest, ConsoleTestGivesUpAtTheWholeSecondAndWritesTheFigures) {
    auto ports = ports_for({{"a", kQuietAll}});
    ports.debug = true;
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    (void)mic_find_console(1, ports, out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // 31 passes of 33 ms reach the first whole second.
    EXPECT_NE(out.str().find(R"({"id":"","ms":1023,"status":"none","waves":)"), std::string::npos) << out.str();
    EXPECT_NE(err.find("\n[micfind] pulse:a rate=48000 got=49104 peak_rms=0.0007 speech_ms=0 floor=0.0007\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\n[micfind] pulse:b rate=48000 got=0 peak_rms=0.0000 speech_ms=0 floor=1.0000\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace orlavine::desktop
