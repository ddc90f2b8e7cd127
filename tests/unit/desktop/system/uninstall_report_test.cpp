/*
 * Drives send_uninstall_report against a local fake HTTP service and a temporary settings file.
 * Each test writes settings with a device id and runs the report with stderr captured. It then
 * checks the request the service saw, the message, what remains in the settings file, and that the
 * login entry was removed. The id goes only in the query of a GET and is cleared on success, on a
 * refusing status and when the service is unreachable, while an id of the wrong length is neither
 * sent nor cleared.
 */
#include "desktop/system/uninstall_report.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fake_service/fake_service_fixture.h"
#include "desktop/base/settings/settings_store.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;

// 36 characters long; the length test appends one character to make 37.
const std::string kDeviceId = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";

// A port on 127.0.0.1 where nothing listens: bound, then closed.
std::uint16_t closed_port() {
    // addr starts zeroed, so its port is 0 and bind lets the system pick a free one, which
    // getsockname reads back before the socket is closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class UninstallReport : public test_support::DesktopFixture {
protected:
    UninstallReport() { orlavine::service_fake::clear_proxy_environment(); }

    // The language and applied flag are set to values expect_id_forgotten checks, to show that
    // only the id was cleared.
    void write_settings(const std::string& device_id) {
        Settings s = settings_default();
        s.device_id = device_id;
        s.language = "de";
        s.start_at_login_applied = true;
        ASSERT_TRUE(save_settings_to(settings_file(), s));
    }

    // Runs the report; gives what it wrote on standard error.
    std::string report(const std::string& base_url) {
        ::testing::internal::CaptureStderr();
        // The five-second timeout bounds the unreachable case.
        send_uninstall_report({.base_url = base_url, .settings_file = settings_file(), .timeout = 5s});
        return ::testing::internal::GetCapturedStderr();
    }

    void expect_id_forgotten() {
        auto saved = load_settings_from(settings_file());
        EXPECT_EQ(saved.device_id, "");
        EXPECT_EQ(saved.language, "de") << "the rest of the settings kept";
        EXPECT_TRUE(saved.start_at_login_applied);
    }

    orlavine::service_fake::FakeService service;
};

TEST_F(UninstallReport, Reported) {
    service.reply("GET", "/v1/uninstall", orlavine::service_fake::FakeReply::empty(204));
    write_settings(kDeviceId);
    EXPECT_EQ(report(service.base_url()), "[orlavine] uninstall reported\n");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/uninstall?d=" + kDeviceId);
    EXPECT_EQ(requests[0].header("User-Agent"), "Orlavine-Desktop/" ORLAVINE_VERSION " (Linux)");
    // The id travels only in the query: neither an id header nor an Authorization header is sent.
    EXPECT_EQ(requests[0].header("X-Orlavine-Device-Id"), std::nullopt);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    expect_id_forgotten();
    EXPECT_EQ(fakes.login->calls(), std::vector<std::string>{"remove"});
}

TEST_F(UninstallReport, RefusedByTheService) {
    service.reply("GET", "/v1/uninstall", orlavine::service_fake::FakeReply::text(404, "<html>not here</html>"));
    write_settings(kDeviceId);
    // A refusing status is logged with its number, yet the id is still forgotten and the entry
    // removed.
    EXPECT_EQ(report(service.base_url()), "[orlavine] uninstall not reported: status 404\n");
    expect_id_forgotten();
    EXPECT_EQ(fakes.login->calls(), std::vector<std::string>{"remove"});
}

TEST_F(UninstallReport, ServiceUnreachable) {
    write_settings(kDeviceId);
    std::string err = report("http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_TRUE(err.starts_with("[orlavine] uninstall not reported: ")) << err;
    // A connection failure is reported with a reason other than a status.
    EXPECT_FALSE(err.starts_with("[orlavine] uninstall not reported: status")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    expect_id_forgotten();
    EXPECT_EQ(fakes.login->calls(), std::vector<std::string>{"remove"});
}

TEST_F(UninstallReport, NoSettingsFileNoRequest) {
    EXPECT_EQ(report(service.base_url()), "");
    EXPECT_TRUE(service.requests().empty());
    // Without a settings file nothing is sent or created, but start at login is still switched
    // off.
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing saved";
    EXPECT_EQ(fakes.login->calls(), std::vector<std::string>{"remove"}) << "start at login still switched off";
}

TEST_F(UninstallReport, IdOfAnotherLengthNotSent) {
    write_settings(kDeviceId + "0");
    EXPECT_EQ(report(service.base_url()), "");
    EXPECT_TRUE(service.requests().empty());
    // The 37-character id is left in the settings, not cleared.
    EXPECT_EQ(load_settings_from(settings_file()).device_id, kDeviceId + "0");
    EXPECT_EQ(fakes.login->calls(), std::vector<std::string>{"remove"});
}

// A hand-edited id cannot add query parameters or break the request line.
TEST_F(UninstallReport, IdPercentEncodedInTheQuery) {
    service.reply("GET", "/v1/uninstall", orlavine::service_fake::FakeReply::empty(200));
    const std::string odd = "a&b=c d/e?f#g%h+ü.~_-0123456789abcd";
    // The ü takes two bytes in UTF-8, so the string is 36 bytes, the same as kDeviceId, and passes
    // the length check.
    ASSERT_EQ(odd.size(), 36u);
    write_settings(odd);
    EXPECT_EQ(report(service.base_url()), "[orlavine] uninstall reported\n");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Letters, digits and . ~ _ - pass through. Every other byte, including space, + and each byte
    // of ü, becomes % and two upper-case hex digits.
    EXPECT_EQ(requests[0].target, "/v1/uninstall?d=a%26b%3Dc%20d%2Fe%3Ff%23g%25h%2B%C3%BC.~_-0123456789abcd");
}

}  // namespace
}  // namespace orlavine::desktop
