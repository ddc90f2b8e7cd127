// Which embedded file a page's address names.

#include "platform/linux/scheme_address.h"

#include <gtest/gtest.h>

namespace orlavine::platform::linux_backend {
namespace {

// Only the orlavine scheme with host localhost gives a path. The query and fragment are dropped,
// percent escapes are decoded and dot segments resolved. A bare host gives an empty path, while an
// empty host gives none.
TEST(SchemeAddress, OnlyTheProgramsHostNamesAFile) {
    struct Case {
        const char* address;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"orlavine://localhost/settings.html", "/settings.html"},
        {"orlavine://localhost/settings.html?x=1#top", "/settings.html"},
        {"orlavine://localhost/styles/a%20b.css", "/styles/a b.css"},
        {"orlavine://localhost/images/../app.js", "/app.js"},
        {"orlavine://localhost", ""},
        {"orlavine://evil.example/settings.html", std::nullopt},
        {"orlavine:///settings.html", std::nullopt},
        {"not an address", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE needs a string, so the null address is labelled by hand.
        SCOPED_TRACE(c.address ? c.address : "(null)");
        EXPECT_EQ(embedded_path_of(c.address), c.path);
    }
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
