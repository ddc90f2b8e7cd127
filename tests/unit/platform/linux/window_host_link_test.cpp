// The message stream between the program and its window host: whole
// messages however the bytes arrive, raw bodies kept byte for byte, a broken
// stream refused, and waiting for one answer without losing the others.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/linux/window_host_link.h"

namespace {

using namespace orlavine::platform::linux_backend;
using namespace std::chrono_literals;
using nlohmann::json;

struct Pair {
    std::unique_ptr<HostLink> a;
    int b = -1;  // the raw other end
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = std::make_unique<HostLink>(fds[0]);
        b = fds[1];
    }
    ~Pair() {
        if (b >= 0) ::close(b);
    }
    void write_raw(const std::string& bytes) { ASSERT_EQ(::write(b, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

std::string frame(const std::string& head, const std::string& body) {
    std::string out;
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    put(std::uint32_t(head.size()));
    put(std::uint32_t(body.size()));
    return out + head + body;
}

TEST(WindowHostLink, MessagesSurviveAnyCutOfTheStream) {
    std::string body("\0\xff\x80png", 6);
    std::string bytes = frame(R"({"t":"a"})", body) + frame(R"({"t":"b","n":2})", "");
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{12}, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        Pair pair;
        pair.write_raw(bytes.substr(0, cut));
        EXPECT_TRUE(pair.a->read_available());
        pair.write_raw(bytes.substr(cut));
        EXPECT_TRUE(pair.a->read_available());
        ASSERT_EQ(pair.a->inbox().size(), 2u);
        EXPECT_EQ(pair.a->inbox()[0].head, json({{"t", "a"}}));
        EXPECT_EQ(pair.a->inbox()[0].body, body);
        EXPECT_EQ(pair.a->inbox()[1].head, json({{"t", "b"}, {"n", 2}}));
    }
}

TEST(WindowHostLink, BrokenStreamClosesTheLink) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"head is no JSON object", frame("[1,2]", "")},
        {"head is no JSON", frame("{nope", "")},
        {"part too large", std::string("\xff\xff\xff\x7f\0\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        pair.write_raw(frame(R"({"t":"before"})", "") + c.bytes);
        EXPECT_FALSE(pair.a->read_available());
        EXPECT_FALSE(pair.a->open());
        EXPECT_FALSE(pair.a->send(json{{"t", "x"}}));
        // What came whole before the fault is still there.
        ASSERT_EQ(pair.a->inbox().size(), 1u);
        EXPECT_EQ(pair.a->inbox()[0].head["t"], "before");
    }
}

TEST(WindowHostLink, SentMessagesArriveWholeWithBadTextReplaced) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    HostLink from(fds[0]), to(fds[1]);
    std::string big(300000, 'x');
    ASSERT_TRUE(from.send(json{{"t", "file"}, {"text", std::string("a\xff")}}, "raw"));
    std::thread writer([&] { EXPECT_TRUE(from.send(json{{"t", "big"}}, big, 5s)); });
    auto got = to.wait_for([](const HostMessage& m) { return m.head["t"] == "big"; }, nullptr, 10s);
    writer.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, big);
    ASSERT_EQ(to.inbox().size(), 1u);
    EXPECT_EQ(to.inbox()[0].head["text"], "a\xef\xbf\xbd");
    EXPECT_EQ(to.inbox()[0].body, "raw");
}

TEST(WindowHostLink, WaitKeepsOthersInOrderAndServesWhatMustBeAnswered) {
    Pair pair;
    pair.write_raw(frame(R"({"t":"call","id":1})", "") + frame(R"({"t":"file","id":2})", "") +
                   frame(R"({"t":"call","id":3})", "") + frame(R"({"t":"answer","id":9})", ""));
    std::vector<int> served;
    auto got = pair.a->wait_for([](const HostMessage& m) { return m.head["t"] == "answer"; },
                                [&](HostMessage& m) {
                                    if (m.head["t"] != "file") return false;
                                    served.push_back(m.head["id"]);
                                    return true;
                                },
                                5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head["id"], 9);
    EXPECT_EQ(served, std::vector<int>{2});
    ASSERT_EQ(pair.a->inbox().size(), 2u);
    EXPECT_EQ(pair.a->inbox()[0].head["id"], 1);
    EXPECT_EQ(pair.a->inbox()[1].head["id"], 3);

    // The other end going away ends a wait at once.
    ::close(pair.b);
    pair.b = -1;
    auto none = pair.a->wait_for([](const HostMessage&) { return false; }, nullptr, 60s);
    EXPECT_FALSE(none);
}

// A peer that keeps sending other frames but never the answer must not keep
// the wait going: it ends at its deadline, even though the answer would come
// later, and what came meanwhile stays queued.
TEST(WindowHostLink, OtherFramesDoNotMoveTheDeadline) {
    const std::string others[] = {
        frame(R"({"t":"event","kind":"theme","window":"settings"})", ""),
        frame(R"({"t":"answer","id":7,"ok":true})", ""),
        frame(R"({"t":"file","id":3,"path":"settings.html"})", ""),
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.substr(8));
        Pair pair;
        constexpr int kFrames = 40;
        constexpr auto kGap = 10ms;
        std::thread peer([b = pair.b, other, gap = kGap] {
            for (int i = 0; i < kFrames; ++i) {
                (void)::send(b, other.data(), other.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(gap);
            }
            const std::string answer = frame(R"({"t":"answer","id":1,"ok":true})", "");
            (void)::send(b, answer.data(), answer.size(), MSG_NOSIGNAL);
        });
        // Shorter than the peer's frames take before the answer, far longer
        // than the gap between two of them.
        auto got = pair.a->wait_for([](const HostMessage& m) { return m.head["t"] == "answer" && m.head["id"] == 1; },
                                    [](HostMessage&) { return false; }, kFrames * kGap / 4);
        peer.join();
        ASSERT_FALSE(got) << "waited until the answer came after " << kFrames << " other frames";
        EXPECT_EQ(got.error(), "no answer in time");
        EXPECT_TRUE(pair.a->open());
        ASSERT_FALSE(pair.a->inbox().empty());
        EXPECT_EQ(pair.a->inbox().front().size, other.size());
    }
}

// A wait also ends at once when the descriptor it watches besides the link
// turns readable (a signal to end the program came): the link stays open
// with what came meanwhile, and the descriptor is left for its owner to read.
TEST(WindowHostLink, AWaitGivesUpWhenItsOtherDescriptorTurnsReadable) {
    Pair pair;
    int wake[2];
    ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
    pair.write_raw(frame(R"({"t":"event","kind":"theme","window":"settings"})", ""));
    // The descriptor turns readable only once the wait has the frame: were
    // both readable at its first look, nothing would say which it takes.
    std::thread waker;
    auto after_the_frame = [&](HostMessage&) {
        if (!waker.joinable()) {
            waker = std::thread([w = wake[1]] {
                std::this_thread::sleep_for(100ms);
                (void)!::write(w, "x", 1);
            });
        }
        return false;
    };
    // The limit only stops a wait that never gives up.
    auto got = pair.a->wait_for([](const HostMessage& m) { return m.head["t"] == "answer"; }, after_the_frame, 60s,
                                wake[0]);
    if (waker.joinable()) waker.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "given up");
    EXPECT_TRUE(pair.a->open());
    ASSERT_EQ(pair.a->inbox().size(), 1u);
    EXPECT_EQ(pair.a->inbox().front().head["t"], "event");
    pollfd p{wake[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the wait read what it was only to watch";
    ::close(wake[0]);
    ::close(wake[1]);
}

}  // namespace
