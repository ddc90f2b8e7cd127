/*
 * Stands in for the browser service. Each operation returns a result the test sets in a public
 * field, and start, wait and open_default also record their arguments under a lock; the record
 * getters hand the test copies.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/browser.h"

namespace orlavine::platform::fake {

class FakeBrowser final : public Browser {
public:
    struct Start {
        std::string program;
        std::vector<std::string> args;
    };

    // Scripts.
    std::expected<std::string, std::string> handler = std::string("/usr/bin/firefox");
    // start returns this same result on every call, error or not, and records the call either way.
    std::expected<StartedProcess, std::string> start_result = StartedProcess{4242};
    // A default-constructed std::expected<void> holds success, so open_default succeeds unless the
    // test sets an error.
    std::expected<void, std::string> open_result;

    // Records.
    std::vector<Start> starts() const {
        std::lock_guard guard(lock_);
        return starts_;
    }
    std::vector<long> waited() const {
        std::lock_guard guard(lock_);
        return waited_;
    }
    std::vector<std::string> opened() const {
        std::lock_guard guard(lock_);
        return opened_;
    }

    // Returns the scripted handler without recording anything.
    std::expected<std::string, std::string> default_https_handler() override { return handler; }
    std::expected<StartedProcess, std::string> start(const std::string& program,
                                                     const std::vector<std::string>& args) override {
        std::lock_guard guard(lock_);
        starts_.push_back({program, args});
        return start_result;
    }
    void wait(StartedProcess process) override {
        std::lock_guard guard(lock_);
        waited_.push_back(process.id);
    }
    std::expected<void, std::string> open_default(const std::string& address) override {
        std::lock_guard guard(lock_);
        opened_.push_back(address);
        return open_result;
    }

private:
    mutable std::mutex lock_;
    std::vector<Start> starts_;
    std::vector<long> waited_;
    std::vector<std::string> opened_;
};

}  // namespace orlavine::platform::fake
