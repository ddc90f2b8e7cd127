#pragma once

#include "platform/browser.h"

namespace orlavine::platform::linux_backend {

// The default https handler from GIO's associations, started with
// posix_spawn; the usual way is GIO's default launch for the address.
class LinuxBrowser final : public Browser {
public:
    std::expected<std::string, std::string> default_https_handler() override;
    std::expected<StartedProcess, std::string> start(const std::string& program,
                                                     const std::vector<std::string>& args) override;
    void wait(StartedProcess process) override;
    std::expected<void, std::string> open_default(const std::string& address) override;
};

}  // namespace orlavine::platform::linux_backend
