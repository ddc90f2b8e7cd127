#pragma once
// GoogleTest fixture: a fresh fake service on a free port of 127.0.0.1 for each
// test, stopped (all its threads joined) when the test ends, and a client
// record pointing at it. Proxy variables of the surrounding environment are
// cleared so that requests go straight to the fake.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/api/api_client.h"
#include "tests/fake_service/fake_service.h"

namespace orlavine::service_fake {

inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

class FakeServiceTest : public ::testing::Test {
protected:
    FakeServiceTest() : FakeServiceTest(FakeService::Options{}) {}
    explicit FakeServiceTest(FakeService::Options options) : service(options) { clear_proxy_environment(); }

    // A client of the fake service; signed in when a token is given.
    core::ApiClient client(std::optional<std::string> token = std::nullopt) const {
        core::ApiClient c;
        c.base_url = service.base_url();
        c.ext_version = ORLAVINE_VERSION;
        c.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
        c.ui_lang = "en";
        c.token = std::move(token);
        return c;
    }

    FakeService service;
};

}  // namespace orlavine::service_fake
