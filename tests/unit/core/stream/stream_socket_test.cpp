// The connection attempt on its own.

#include <gtest/gtest.h>

#include "tests/unit/core/stream/stream_upload_fixture.h"

namespace orlavine::core::stream_test {
namespace {

// Uses the upload fixture's fake service, scaled-down timing and end-of-test checks for leftover
// threads and sockets.
class StreamSocketTest : public StreamUploadTest {};

// The service sees four connections either way. With three redirects, the fourth connection is the
// real handshake. With four, the fourth connection answers with a redirect, and that redirect is
// refused without connecting again.
TEST_F(StreamSocketTest, RedirectsAreFollowedThreeTimesNotFour) {
    for (int redirects : {3, 4}) {
        SCOPED_TRACE(redirects);
        auto before = stream.connections().size();
        for (int i = 0; i < redirects; ++i) {
            StreamScript redirect;
            redirect.handshake = StreamScript::Handshake::Redirect;
            // Alternates a 301 with an absolute URL and a 307 with a relative path that carries a
            // hop query, so both status codes and both location forms are exercised.
            redirect.status = i % 2 ? 307 : 301;
            redirect.location = i % 2 ? "/v1/transcribe/stream?hop=" + std::to_string(i)
                                      : "http://127.0.0.1:" + std::to_string(service.port()) + "/v1/transcribe/stream";
            stream.script(redirect);
        }
        auto socket = open_stream_socket(client(), timing);
        if (redirects == 3) {
            EXPECT_TRUE(socket) << socket.error();
            // Resetting the socket closes it, so the live-socket count can drop to zero before the
            // next round.
            socket->reset();
            EXPECT_EQ(stream.connections().size() - before, 4u);
        } else {
            EXPECT_EQ(socket, std::unexpected(std::string("too many redirects")));
            EXPECT_EQ(stream.connections().size() - before, 4u);
        }
        ASSERT_TRUE(eventually([] { return stream_live_sockets() == 0; }));
    }
}

TEST_F(StreamSocketTest, BadUserAgentAndBadUrlFailBeforeConnecting) {
    auto c = client();
    // A CR LF inside the version would add a header line to the user agent. It is refused before
    // any connection is made.
    c.ext_version = "1.0\r\nX-Evil: 1";
    EXPECT_EQ(open_stream_socket(c, timing), std::unexpected(std::string("bad user agent")));
    c = client();
    c.base_url = "ftp://127.0.0.1";
    EXPECT_FALSE(open_stream_socket(c, timing));
    c.base_url = "http://";
    EXPECT_FALSE(open_stream_socket(c, timing));
    // None of the three refused attempts reached the service.
    EXPECT_TRUE(stream.connections().empty());
}

TEST_F(StreamSocketTest, AnAttemptHasALimitOfItsOwn) {
    // A 300 ms attempt_limit cuts off a handshake that the service never answers. The wait then
    // checks that the service saw that single connection end.
    timing.attempt_limit = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.script(hang);
    auto socket = open_stream_socket(client(), timing);
    EXPECT_EQ(socket, std::unexpected(std::string("timed out")));
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all.size() == 1 && all[0].ended; }, kWait))
        << "the service saw the connection go";
}

TEST_F(StreamSocketTest, ASendThatCannotFinishBreaksTheConnection) {
    StreamScript deaf;
    // The service does not read, so buffers fill and some 1 MiB send eventually fails to finish
    // within 200 ms. Up to 256 chunks are tried.
    deaf.read = false;
    stream.script(deaf);
    auto socket = open_stream_socket(client(), timing);
    ASSERT_TRUE(socket) << socket.error();
    std::vector<std::uint8_t> chunk(1 << 20, 0x55);
    std::expected<void, std::string> sent;
    for (int i = 0; i < 256 && sent; ++i) sent = (*socket)->send_binary(chunk, 200ms);
    EXPECT_EQ(sent, std::unexpected(std::string("timed out")));
    // After a send has timed out, even a small text send fails.
    EXPECT_FALSE((*socket)->send_text("{}", 200ms)) << "the connection stays broken";
}

TEST_F(StreamSocketTest, ReadThatTimesOutLeavesTheStreamIntact) {
    StreamScript delayed;
    delayed.ack_delay = 200ms;
    stream.script(delayed);
    auto socket = open_stream_socket(client(), timing);
    ASSERT_TRUE(socket) << socket.error();
    auto& s = **socket;
    ASSERT_TRUE(s.send_text(R"({"type":"start"})", 1s));
    ASSERT_TRUE(s.send_binary(bytes("abcd"), 1s));
    // A 1 ms read gives up before the ack, which the service delays by 200 ms. The error is
    // flagged timed_out, and later reads on the same socket still receive the ack.
    auto first = s.read(1ms);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().timed_out);
    std::expected<SocketMessage, SocketReadError> message;
    // Polls up to 1000 times at 10 ms each, and stops on a message or on any error other than a
    // timeout.
    for (int i = 0; i < 1000; ++i) {
        message = s.read(10ms);
        if (message || !message.error().timed_out) break;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, SocketMessage::Kind::Text);
    // Comparing parsed JSON ignores key order and spacing.
    EXPECT_EQ(json::parse(message->data), json::parse(R"({"bytes":4,"type":"ack"})"));
}

}  // namespace
}  // namespace orlavine::core::stream_test
