#pragma once
// One running instance per user: a later launch hands its command line to the
// running one and ends.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace orlavine::platform {

struct SecondLaunch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
    bool operator==(const SecondLaunch&) const = default;
};

// A launch names the program and a few switches. The running instance is
// handed a launch's first arguments up to this many, program path included;
// a longer command line is cut, not refused.
inline constexpr std::size_t kMaxLaunchArgs = 64;

enum class InstanceRole {
    Primary,     // this process is the running instance from now on
    HandedOver,  // another instance runs and has received our launch
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Becomes the running instance, or hands `self` to the one that runs.
    // As the running instance, `on_second` is called for every later launch
    // on a thread of the implementation's (callers move it to their event loop),
    // with at most kMaxLaunchArgs arguments.
    virtual std::expected<InstanceRole, std::string> claim(const SecondLaunch& self,
                                                           std::function<void(SecondLaunch)> on_second) = 0;
    // The running instance on its way out: later launches are no longer
    // taken, since one handed over now would go with this process; they wait
    // until it has ended and become the running instance themselves. Called
    // once the run is ending; later calls do nothing.
    virtual void withdraw() = 0;
};

}  // namespace orlavine::platform
