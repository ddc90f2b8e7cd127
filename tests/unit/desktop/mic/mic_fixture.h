#pragma once
// The microphone room against the fake audio host, with English texts and a
// fresh reported microphone for each test.

#include <stdlib.h>

#include <cstring>
#include <vector>

#include "desktop/mic/capture.h"
#include "desktop/mic/mic_state.h"
#include "platform/fake/fake_audio.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop::test_support {

// Before the first text is translated, which fixes the language of the run.
inline const bool english_texts = [] {
    ::setenv("ORLAVINE_LANG", "en", 1);
    return true;
}();

class MicFixture : public DesktopFixture {
protected:
    MicFixture() { reset_mic_state_for_tests(); }

    platform::fake::FakeAudio& audio() { return *fakes.audio; }

    static platform::fake::FakeDevice device(std::optional<std::string> id, std::string name) {
        platform::fake::FakeDevice d;
        d.device = platform::AudioDevice{std::move(id), std::move(name), true};
        return d;
    }
};

template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& samples) {
    std::vector<std::byte> out(samples.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

}  // namespace orlavine::desktop::test_support
