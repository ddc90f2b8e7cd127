#pragma once

#include <chrono>
#include <filesystem>

#include "core/lib/spawn.h"
#include "platform/single_instance.h"

namespace orlavine::platform::linux_backend {

// A unix socket guarded by a lock file, both in a folder that is the user's
// alone. The lock, not the socket, says who runs: the kernel drops it when a
// process dies, so a socket left by a crash never blocks the next start. A
// launch counts as handed over only once the running instance has answered
// it; an instance on its way out answers no more and keeps the lock until
// it has gone.
class UnixSingleInstance final : public SingleInstance {
public:
    // `dir` holds the lock and the socket; created 0700 when missing. A launch
    // message not complete within `message_deadline` of its connection is
    // dropped; launches are read side by side, so a slow one delays no other.
    // A connection is only dropped to make room for another once it has gone
    // `room_grace` without a complete message: a launch that has connected and
    // not yet written is not mistaken for an idle peer.
    // A launch is handed over only once the running instance acknowledges
    // it. While the lock's holder takes no launch (it is starting, or on its
    // way out), a launch waits up to `holder_wait` for an answer or for the
    // lock, whichever comes first; a holder that lets go of the lock in that
    // time is followed as the running instance.
    explicit UnixSingleInstance(std::filesystem::path dir,
                                std::chrono::milliseconds message_deadline = std::chrono::seconds(5),
                                std::chrono::milliseconds room_grace = std::chrono::seconds(1),
                                std::chrono::milliseconds holder_wait = kHolderWait);
    ~UnixSingleInstance() override;

    std::expected<InstanceRole, std::string> claim(const SecondLaunch& self,
                                                   std::function<void(SecondLaunch)> on_second) override;
    // Stops serving and removes the socket; the lock stays held until the
    // process ends, so no later launch runs beside what is left of this one.
    void withdraw() override;
    // From when `ending` says so, launches are left unanswered, as after
    // `withdraw`: the program is on its way out and would drop them, while
    // unanswered they wait for the lock. Set before `claim`.
    void refuse_launches_when(std::function<bool()> ending) { ending_ = std::move(ending); }

    // Beyond what a quit takes at most (a pending clipboard restore and the
    // hand-over to a clipboard manager, some 5 s), so that a start right
    // after a quit follows it instead of failing.
    static constexpr std::chrono::milliseconds kHolderWait{10000};

    // $XDG_RUNTIME_DIR/orlavine, or /tmp/orlavine-{uid} without it.
    static std::filesystem::path default_dir();

private:
    std::expected<void, std::string> prepare_dir();
    std::expected<void, std::string> serve(std::function<void(SecondLaunch)> on_second);
    // Sends the launch to whoever listens; no error only once it was answered.
    std::expected<void, std::string> offer(const std::string& message,
                                           std::chrono::steady_clock::time_point answer_by);
    static void serve_loop(int listen_fd, int wake_fd, std::chrono::milliseconds message_deadline,
                           std::chrono::milliseconds room_grace, const std::function<void(SecondLaunch)>& on_second,
                           const std::function<bool()>& ending);

    std::filesystem::path dir_;
    int lock_fd_ = -1;
    std::chrono::milliseconds message_deadline_;
    std::chrono::milliseconds room_grace_;
    std::chrono::milliseconds holder_wait_;
    std::function<bool()> ending_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // written once to end the serving thread
    JoinableThread acceptor_;
};

// The largest launch message read, length prefix included; a sender leaves
// out trailing arguments that would not fit.
inline constexpr std::size_t kMaxLaunchMessage = 1 << 20;

// Launch messages read side by side; a launch sends one and waits. Beyond
// this, a new connection is accepted only once room is made by dropping the
// oldest peer past its grace; until then it waits in the listen backlog.
inline constexpr std::size_t kMaxIncomingLaunches = 32;

// The wire form of a launch; exposed for tests. The decoder keeps the first
// kMaxLaunchArgs arguments of a well-formed message that has more.
std::string encode_launch(const SecondLaunch& launch);
std::expected<SecondLaunch, std::string> decode_launch(std::string_view bytes);

}  // namespace orlavine::platform::linux_backend
