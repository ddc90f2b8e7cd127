#pragma once
// The headless desktop's sound server as the program's audio backend. The
// desktop names its virtual devices in the environment (ORLAVINE_TEST_MIC,
// ORLAVINE_TEST_SINK, ...); without them there is no desktop to test on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/audio_pulse.h"
#include "platform/linux/system_linux.h"
#include "platform/platform.h"

namespace orlavine::desktop_test {

// The value of an environment variable; empty when it is not set.
inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Tests on the real sound server in English; skipped outside the headless desktop.
class SoundServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("ORLAVINE_LANG", "en", 1);
        platform::Backend backend;
        backend.audio = std::make_shared<platform::linux_backend::PulseAudioHost>();
        // The texts of the capture's failures are translated.
        backend.system = std::make_shared<platform::linux_backend::LinuxSystem>();
        platform::install(std::move(backend));
    }
    void SetUp() override {
        if (env("ORLAVINE_TEST_MIC").empty()) GTEST_SKIP() << "needs scripts/headless-desktop";
    }
};

}  // namespace orlavine::desktop_test
