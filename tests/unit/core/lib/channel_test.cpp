/*
 * Exercises a channel with many senders and one receiver. Values from one sender must arrive in
 * order under concurrency, and the channel closes once every sender copy is dropped while queued
 * values stay readable. Receives can time out, and sends fail once the receiver is gone. Copies of
 * a Sender share one channel, and a handle is dropped by moving it into a scoped local.
 */
#include "core/lib/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orlavine {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
        });
    }
    { auto drop = std::move(tx); }
    std::vector<int> last(4, -1);
    int received = 0;
    // recv yields no value only once all senders are gone and the queue is drained, which ends the
    // loop.
    while (auto v = rx.recv()) {
        // Sender t sends t*1000 up to t*1000+999, so integer division recovers t: 2345 comes from
        // sender 2.
        int sender = *v / 1000;
        EXPECT_GT(*v, last[sender]) << "values of one sender arrive in order";
        last[sender] = *v;
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, 4000);
}

TEST(Channel, ClosesWhenTheLastSenderGoesButKeepsQueuedValues) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> copy = tx;
    tx.send(1);
    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "one sender is still alive";
    { auto drop = std::move(copy); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected) << "a closed channel does not wait";
}

TEST(Channel, RecvTimeoutTimesOutAndWakesOnSend) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
    std::thread later([tx = tx] { tx.send("x"); });
    auto got = rx.recv_timeout(10s);
    later.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "x");
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace orlavine
