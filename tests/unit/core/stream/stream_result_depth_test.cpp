// The stream's server messages nested far past the JSON depth limit: the
// reader passes over them as it does over any text that is not JSON, and a
// message nested up to the limit still reads.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/api/bounded_json.h"
#include "core/stream/stream_session.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/support/nested_json.h"

namespace orlavine::core {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using test_json::nested_arrays;
using test_json::nested_objects;
using test_json::unclosed_arrays;

// Short limits, so a read that finds no result gives up within seconds and each case's closing
// handshake stays brief.
StreamTiming quick_timing() {
    StreamTiming t;
    t.attempt_limit = 5s;
    t.result_read = 5s;
    t.result_limit = 10s;
    t.close_limit = 300ms;
    return t;
}

// Each case sets what the fake endpoint sends with serve. It then opens a real WebSocket and runs
// read_stream_result on it.
class StreamResultDepthTest : public service_fake::FakeServiceTest {
protected:
    // The endpoint sends `messages` as text messages, then closes.
    void serve(std::vector<std::string> messages) {
        // messages is captured by value, so the handler does not refer to serve's argument after
        // serve returns.
        service.upgrade("/v1/transcribe/stream", [messages](service_fake::FakeConnection& conn,
                                                            const service_fake::UpgradeRequest& request,
                                                            beast::flat_buffer&) {
            conn.visit([&](auto& s) {
                // The WebSocket wraps the connection's concrete stream by reference, so the
                // connection keeps ownership of it.
                websocket::stream<std::remove_reference_t<decltype(s)>&> ws(s);
                beast::error_code ec;
                // accept takes the upgrade request the fake service has already read.
                ws.accept(request, ec);
                if (ec) return;
                for (const auto& message : messages) {
                    ws.text(true);
                    ws.write(boost::asio::buffer(message), ec);
                    if (ec) return;
                }
                // A normal Close ends every case. A reader that passes over every message
                // therefore ends with the error closed, as the deep-result cases expect.
                ws.close(websocket::close_code::normal, ec);
            });
        });
    }

    StreamOutcome read_result() {
        auto socket = connect_websocket(stream_url(service.base_url()), "Orlavine-Desktop/0.1.67 (Linux)", timing);
        // A failed connect is reported with the connect: prefix, so the test still yields a
        // StreamOutcome.
        if (!socket) return std::unexpected("connect: " + socket.error());
        return read_stream_result(**socket, shared, 0);
    }

    StreamTiming timing = quick_timing();
    // shared is built from timing, so timing has to be declared before it for the member to be
    // ready when shared is constructed.
    StreamShared shared{steady_clock(), timing};
};

const std::string kResult = R"({"body":"{\"text\":\"hello\"}","status":200,"type":"result"})";

// A message with its known members first and a deep member after them.
std::string with_deep_member(std::string_view type_and_fields, const std::string& deep) {
    // The known members come first and the deep member last, so a result or error is read only if
    // the whole text stays within the depth limit.
    return "{" + std::string(type_and_fields) + R"(,"extra":)" + deep + "}";
}

TEST_F(StreamResultDepthTest, HostileNestingIsPassedOverAndNestingUpToTheLimitReads) {
    // Inside the outer object, nested_arrays(limit) goes one level past kMaxJsonDepth, while limit
    // - 1 reaches it exactly.
    const std::size_t limit = kMaxJsonDepth;
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        StreamOutcome outcome;
    } cases[] = {
        {"100,000 unclosed arrays, then the result", {unclosed_arrays(100000), kResult}, StreamResult{200, R"({"text":"hello"})"}},
        {"58,000 closed arrays, then the result", {nested_arrays(58000), kResult}, StreamResult{200, R"({"text":"hello"})"}},
        {"a deep result is no result", {with_deep_member(R"("body":"x","status":200,"type":"result")", nested_objects(58000))},
         std::unexpected(std::string("closed"))},
        {"a deep error is no error", {with_deep_member(R"("code":"quota","type":"error")", nested_arrays(58000)), kResult},
         StreamResult{200, R"({"text":"hello"})"}},
        {"one level over the limit", {with_deep_member(R"("body":"x","status":200,"type":"result")", nested_arrays(limit))},
         std::unexpected(std::string("closed"))},
        {"result nested up to the limit",
         {with_deep_member(R"("body":"x","status":201,"type":"result")", nested_arrays(limit - 1))},
         StreamResult{201, "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case scripts the endpoint again and connects anew.
        serve(c.messages);
        EXPECT_EQ(read_result(), c.outcome);
    }
}

TEST_F(StreamResultDepthTest, AcksNestedUnderTheLimitStillCount) {
    // An ack read after "end" moves the shared acknowledgement state; a deep
    // one is passed over.
    serve({with_deep_member(R"("bytes":4,"type":"ack")", nested_arrays(kMaxJsonDepth)),
           with_deep_member(R"("bytes":2,"type":"ack")", nested_arrays(kMaxJsonDepth - 1)), kResult});
    auto socket = connect_websocket(stream_url(service.base_url()), "Orlavine-Desktop/0.1.67 (Linux)", timing);
    ASSERT_TRUE(socket) << socket.error();
    // The first ack is one level too deep and is passed over. The second is within the limit, and
    // the result still reads after both.
    EXPECT_EQ(read_stream_result(**socket, shared, 4), (StreamResult{200, R"({"text":"hello"})"}));
    // The shared record is read under its lock, the same lock the session holds while writing it.
    std::lock_guard guard(shared.lock);
    // Only the ack within the limit moved acked_bytes, to its own count of 2.
    EXPECT_EQ(shared.acked_bytes, 2u);
}

}  // namespace
}  // namespace orlavine::core
