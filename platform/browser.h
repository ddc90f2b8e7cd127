#pragma once
// The person's web browser: which program handles https addresses, starting
// it directly, and the system's own way of opening an address.

#include <expected>
#include <string>
#include <vector>

namespace orlavine::platform {

// A started program that has to be waited for.
struct StartedProcess {
    long id = 0;
};

class Browser {
public:
    virtual ~Browser() = default;
    // The program (a path or a name to look up on PATH) that opens "https"
    // addresses by default, or the reason there is none.
    virtual std::expected<std::string, std::string> default_https_handler() = 0;
    // Starts the program with these arguments, detached from us: no shell,
    // standard streams on /dev/null, a session of its own, none of our
    // descriptors. Gives the process to wait for, or the system's error text.
    virtual std::expected<StartedProcess, std::string> start(const std::string& program,
                                                             const std::vector<std::string>& args) = 0;
    // Waits without a time limit until the process ends, and releases it.
    virtual void wait(StartedProcess process) = 0;
    // Opens the address the system's usual way; the error text on failure.
    virtual std::expected<void, std::string> open_default(const std::string& address) = 0;
};

}  // namespace orlavine::platform
