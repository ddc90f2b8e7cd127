#pragma once

#include <filesystem>

#include "core/lib/spawn.h"
#include "platform/single_instance.h"

namespace orlavine::platform::linux_backend {

// A unix socket guarded by a lock file, both in a folder that is the user's
// alone. The lock, not the socket, says who runs: the kernel drops it when a
// process dies, so a socket left by a crash never blocks the next start.
class UnixSingleInstance final : public SingleInstance {
public:
    // `dir` holds the lock and the socket; created 0700 when missing.
    explicit UnixSingleInstance(std::filesystem::path dir);
    ~UnixSingleInstance() override;

    std::expected<InstanceRole, std::string> claim(const SecondLaunch& self,
                                                   std::function<void(SecondLaunch)> on_second) override;

    // $XDG_RUNTIME_DIR/orlavine, or /tmp/orlavine-{uid} without it.
    static std::filesystem::path default_dir();

private:
    std::expected<void, std::string> prepare_dir();
    std::expected<void, std::string> serve(std::function<void(SecondLaunch)> on_second);
    std::expected<void, std::string> hand_over(const SecondLaunch& self);

    std::filesystem::path dir_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    JoinableThread acceptor_;
};

// The wire form of a launch; exposed for tests.
std::string encode_launch(const SecondLaunch& launch);
std::expected<SecondLaunch, std::string> decode_launch(std::string_view bytes);

}  // namespace orlavine::platform::linux_backend
