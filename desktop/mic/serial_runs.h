#pragma once
// The pages may start a microphone tool as often as they like; each start
// must not add a thread and a set of open microphones. Runs of one tool go
// one after another on a single thread: a start while a run is going waits
// for it (the caller has already told it to stop), and a later start
// replaces a start still waiting, so only the newest one ever runs.

#include <mutex>
#include <optional>
#include <string>

#include "core/lib/spawn.h"

namespace orlavine::desktop {

class SerialRuns {
public:
    explicit SerialRuns(std::string name) : name_(std::move(name)) {}
    SerialRuns(const SerialRuns&) = delete;
    SerialRuns& operator=(const SerialRuns&) = delete;

    // Runs `body` on this tool's thread, starting one when none runs. The
    // object must outlive its thread (keep it for the whole process).
    void start(ThreadBody body);

    // Whether a thread of this tool is going (tests).
    bool running();

private:
    void run(ThreadBody first);

    const std::string name_;
    std::mutex mutex_;  // guards the two below; held for no run
    bool running_ = false;
    std::optional<ThreadBody> waiting_;
};

}  // namespace orlavine::desktop
