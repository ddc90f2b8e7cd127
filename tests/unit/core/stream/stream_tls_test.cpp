// The streamed upload over TLS: trusted roots, close after end, refusals.

#include <gtest/gtest.h>

#include "tests/unit/core/stream/stream_upload_fixture.h"

namespace orlavine::core::stream_test {
namespace {

class SecureStreamTest : public StreamUploadTest {
protected:
    SecureStreamTest() : StreamUploadTest(/*tls=*/true) {
        // A handshake on a loaded machine or under a sanitizer can take longer
        // than the short attempt limit the other tests use.
        timing.attempt_limit = kWait;
    }
};

TEST_F(SecureStreamTest, StreamsOverTlsWithTheTrustedRoots) {
    set_test_root_ca(service.certificates()->ca_cert_pem);
    auto upload = start_stream_upload(client(), std::nullopt, steady_clock(), timing);
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);
    EXPECT_TRUE(stream.connections().at(0).request.tls);
}

// Over TLS the end of a connection after a Close includes the TLS close.
TEST_F(SecureStreamTest, CloseAfterEndFromAPeerThatKeepsTheConnection) {
    set_test_root_ca(service.certificates()->ca_cert_pem);
    StreamScript script;
    script.close_after_end = true;
    script.hold_after_close = true;
    stream.script(script);
    auto upload = start_stream_upload(client(), std::nullopt, steady_clock(), timing);
    stream_send_audio(upload, bytes("head"));
    EXPECT_EQ(finish_stream_upload(std::move(upload), "k"), std::unexpected(std::string("closed")));
}

TEST_F(SecureStreamTest, UntrustedServerIsRefused) {
    set_test_root_ca("");
    auto socket = open_stream_socket(client(), timing);
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().find("certificate"), std::string::npos) << socket.error();
}

TEST_F(SecureStreamTest, RedirectFromWssToWsIsRefused) {
    set_test_root_ca(service.certificates()->ca_cert_pem);
    StreamScript redirect;
    redirect.handshake = StreamScript::Handshake::Redirect;
    redirect.location = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/transcribe/stream";
    stream.script(redirect);
    EXPECT_EQ(open_stream_socket(client(), timing), std::unexpected(std::string("redirect from wss to ws refused")));
    EXPECT_EQ(stream.connections().size(), 1u);
}

}  // namespace
}  // namespace orlavine::core::stream_test
