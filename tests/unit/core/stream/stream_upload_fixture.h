#pragma once
// The streamed upload against the fake service's WebSocket endpoint, plain or
// over TLS, with every delay scaled down. Each test ends by checking that no
// stream thread and no socket outlived its stream.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/api/builtin_roots.h"
#include "core/stream/stream_connect.h"
#include "core/stream/stream_upload.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/fake_service/stream_service.h"

namespace orlavine::core::stream_test {

using namespace std::chrono_literals;
using nlohmann::json;
using service_fake::FakeService;
using service_fake::StreamConnection;
using service_fake::StreamScript;
using service_fake::StreamService;
using Connections = std::vector<StreamConnection>;

inline constexpr auto kWait = 10s;  // upper bound for things that happen promptly

inline StreamTiming fast_timing() {
    StreamTiming t;
    // Long enough that no attempt is hedged beside a slow one, which would
    // change the connections a test sees.
    t.open_deadline = kWait;
    t.retry_pause = 30ms;
    t.connect_wait = 5ms;
    t.command_wait = 15ms;
    t.poll_read = 1ms;
    t.result_read = 2s;
    t.stall_min = 300ms;
    t.stall_max = 800ms;
    t.attempt_limit = 2s;
    t.send_limit = 2s;
    t.result_limit = 5s;
    t.close_limit = 300ms;
    return t;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

template <typename Predicate>
bool eventually(Predicate ready, std::chrono::steady_clock::duration timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline bool is_connected(StreamUpload& upload) {
    std::lock_guard guard(upload.shared->lock);
    return upload.shared->connected;
}

inline std::vector<std::string> texts(const StreamConnection& c) {
    std::vector<std::string> out;
    for (const auto& f : c.frames) {
        if (f.text) out.push_back(f.data);
    }
    return out;
}

inline std::string type_of(const json& message) { return message.value("type", ""); }

inline const StreamResult kHello{200, R"({"text":"hello"})"};

class StreamUploadTest : public service_fake::FakeServiceTest {
protected:
    // Over TLS the service serves https with throwaway certificates, which
    // a test trusts through set_test_root_ca.
    explicit StreamUploadTest(bool tls = false) : FakeServiceTest(FakeService::Options{.tls = tls}) {
        set_test_root_ca("");
    }

    void TearDown() override {
        // Attempts may hang until their own limit; nothing may hang longer.
        EXPECT_TRUE(eventually([] { return stream_live_threads() == 0 && stream_live_sockets() == 0; },
                               timing.attempt_limit + 5s))
            << "threads " << stream_live_threads() << ", sockets " << stream_live_sockets();
        EXPECT_EQ(stream.violations(), std::vector<std::string>{});
        service.stop();
        set_test_root_ca("");
    }

    StreamUpload start(std::optional<std::string> style_lang = "en",
                       std::optional<std::string> token = std::nullopt) {
        return start_stream_upload(client(std::move(token)), std::move(style_lang), steady_clock(), timing);
    }

    void wait_connected(StreamUpload& upload) { ASSERT_TRUE(eventually([&] { return is_connected(upload); })); }

    // Waits until the service has seen `n` audio bytes on connection `number`.
    void wait_audio(std::size_t number, std::size_t n) {
        ASSERT_TRUE(stream.wait_until(
            [&](const Connections& all) { return all.size() >= number && all[number - 1].audio().size() >= n; }, kWait));
    }

    StreamTiming timing = fast_timing();
    StreamService stream{service};
};

}  // namespace orlavine::core::stream_test
