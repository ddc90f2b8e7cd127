/*
 * Tests sign-in through a browser redirect to a loopback listener. Small helpers are checked on
 * their own: verifier, state and challenge generation, HTML escaping, pages and raw HTTP answers,
 * redirect query parsing and checks, step-by-step reading of the request head under size caps, and
 * the start address. LoopbackSignins records which listener port is current. Full google_sign_in
 * runs use real sockets: RunningSignIn runs one on its own thread and captures the start address
 * through the open_page hook, and TestClient acts as the browser on the port named in that
 * address.
 */
#include "desktop/account/loopback_signin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/account/pkce.h"
#include "tests/fake_service/fake_service_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using orlavine::service_fake::FakeReply;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- secrets

TEST(Pkce, ChallengeOfTheRfc7636Example) {
    // A fixed verifier must give this known challenge, which pins both the digest and its unpadded
    // url-safe encoding.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, LengthsAndAlphabet) {
    auto url_safe = [](const std::string& s) {
        return std::ranges::all_of(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    };
    std::string verifier = pkce_verifier();
    std::string state = sign_in_state();
    // Each secret is 43 or 32 url-safe characters with no padding, and a second call gives a
    // different value, so they are freshly random on each call.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
    EXPECT_TRUE(url_safe(verifier)) << verifier;
    EXPECT_TRUE(url_safe(state)) << state;
    EXPECT_TRUE(url_safe(pkce_challenge(verifier)));
    EXPECT_NE(pkce_verifier(), verifier);
    EXPECT_NE(sign_in_state(), state);
}

// ---------------------------------------------------------------- pieces

TEST(LoopbackPieces, HtmlEscape) {
    // Only '<', '>' and '&' are escaped; quotes pass through unchanged.
    EXPECT_EQ(html_escape("a<b>&c \"q\" 'r'"), "a&lt;b&gt;&amp;c \"q\" 'r'");
    // An existing entity is escaped again, so the page shows it literally.
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;") << "an entity in the text is shown, not read";
}

TEST(LoopbackPieces, PagesEscapeTheirTexts) {
    // The success page escapes both its title and its text; the raw strings must not appear
    // anywhere in it.
    std::string ok = success_page("<T&>", "<x>");
    EXPECT_EQ(ok.find("<T&>"), std::string::npos);
    EXPECT_EQ(ok.find("<x>"), std::string::npos);
    EXPECT_THAT(ok, HasSubstr("<title>&lt;T&amp;&gt;</title>"));
    EXPECT_THAT(ok, HasSubstr("<h1>&lt;T&amp;&gt;</h1><p>&lt;x&gt;</p></div>"));
    std::string failed = failure_page("<T>", "a&b");
    EXPECT_THAT(failed, HasSubstr("<title>&lt;T&gt;</title>"));
    // The failure page ends right after its escaped text paragraph.
    EXPECT_TRUE(failed.ends_with("<p>a&amp;b</p>"));
}

TEST(LoopbackPieces, HttpResponses) {
    // The header set is fixed, with the status text chosen from the code. Content-Length counts
    // bytes, so "é" gives 2 because it takes two bytes in UTF-8.
    EXPECT_EQ(http_response(404, ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_response(200, "é"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\né");
    EXPECT_TRUE(http_response(400, "x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(LoopbackPieces, RedirectQueryAndValidity) {
    const std::string s = "S";
    struct Case {
        std::string line;
        bool is_redirect;
        bool valid;
    };
    const std::string c128(128, 'a');
    const std::string c129(129, 'a');
    // redirect_query finds a query only when the path is exactly "/done" followed by '?'; "/done/"
    // or a missing '?' is no redirect. redirect_valid takes the last state value and compares it
    // exactly, with no decoding. It needs a non-empty code of at most 128 characters; a '%' in the
    // code refuses it.
    const std::vector<Case> cases = {
        {"GET /done?state=S&code=abc HTTP/1.1", true, true},
        {"POST /done?code=A-z_09&state=S HTTP/1.1", true, true},  // the method is not looked at
        {"GET /done?state=S&code=" + c128 + " HTTP/1.1", true, true},
        {"GET /done?state=S&code=" + c129 + " HTTP/1.1", true, false},
        {"GET /done?state=S&code=ab%41 HTTP/1.1", true, false},
        {"GET /done?state=S&code= HTTP/1.1", true, false},
        {"GET /done?state=X&state=S&code=c HTTP/1.1", true, true},  // the last value counts
        {"GET /done?state=S&state=X&code=c HTTP/1.1", true, false},
        {"GET /done?code=c HTTP/1.1", true, false},
        {"GET /done?state=S&code HTTP/1.1", true, false},  // a part without "=" is skipped
        {"GET /done?state=s&code=c HTTP/1.1", true, false},  // exact match only
        {"GET /done?state=S%20&code=c HTTP/1.1", true, false},  // not decoded
        {"GET /done? HTTP/1.1", true, false},
        {"GET /done HTTP/1.1", false, false},
        {"GET /done/?state=S&code=c HTTP/1.1", false, false},
        {"GET /favicon.ico HTTP/1.1", false, false},
        {"GET", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        auto query = redirect_query(c.line);
        EXPECT_EQ(query.has_value(), c.is_redirect) << c.line;
        if (query) {
            EXPECT_EQ(redirect_valid(*query, s), c.valid) << c.line;
        }
    }
}

// Feeds the pieces in order and stops at the first outcome other than More; with no pieces the
// result stays More.
HeadState feed(const std::vector<std::string_view>& pieces, RequestHead& head) {
    HeadState state = HeadState::More;
    for (auto piece : pieces) {
        state = take_request_bytes(head, piece);
        if (state != HeadState::More) break;
    }
    return state;
}

// The request line is kept under its cap, header bytes are only counted under
// their larger one, and the outcome never depends on how the bytes were split.
TEST(LoopbackPieces, RequestHeadReading) {
    const std::string line = "GET /done?state=s&code=c HTTP/1.1\r\n";
    // A header line four times the request line's cap shows header bytes are measured only against
    // their own, larger cap.
    const std::string cookies = "Cookie: a=" + std::string(kMaxRequestLine * 4, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        HeadState state;
    };
    const Case cases[] = {
        {"plain", line + "Host: x\r\n\r\n", HeadState::Ready},
        {"bare line feeds", "GET / HTTP/1.0\nHost: x\n\n", HeadState::Ready},
        {"no headers", line + "\r\n", HeadState::Ready},
        {"unfinished", line + "Host: x\r\n", HeadState::More},
        {"headers far beyond the line's cap", line + cookies + "\r\n", HeadState::Ready},
        {"line beyond its cap", "GET /" + std::string(kMaxRequestLine, 'x') + " HTTP/1.1\r\n\r\n", HeadState::Drop},
        {"headers beyond their cap",
         line + "X: " + std::string(kMaxRequestHeaders, 'h') + "\r\n\r\n", HeadState::Drop},
        {"body after the head is not read", line + "\r\n" + std::string(kMaxRequestHeaders * 2, 'b'),
         HeadState::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead whole;
        EXPECT_EQ(feed({c.bytes}, whole), c.state);
        if (c.state == HeadState::Ready) {
            // The kept line holds the request line up to and including its line feed.
            EXPECT_EQ(whole.line, c.bytes.substr(0, c.bytes.find('\n') + 1));
        }
        // Cases under 200 bytes are split at every possible point; longer ones are fed only whole,
        // which keeps the test quick.
        const std::size_t small = c.bytes.size() < 200 ? c.bytes.size() : 0;
        for (std::size_t cut = 1; cut < small; ++cut) {
            RequestHead split;
            std::string_view all = c.bytes;
            EXPECT_EQ(feed({all.substr(0, cut), all.substr(cut)}, split), c.state) << "split at " << cut;
            // Wherever the bytes are split, both the outcome and the kept request line must match
            // the unsplit run.
            EXPECT_EQ(split.line, whole.line);
        }
    }
}

TEST(LoopbackPieces, StartAddress) {
    core::ApiClient client;
    client.base_url = "https://svc.example/";
    client.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    EXPECT_EQ(google_start_address(client, 40123, "ST", "CH"),
              "https://svc.example/auth/app/google/start?port=40123&state=ST&challenge=CH"
              "&device=0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b");
    // The device id is percent-encoded so it cannot add query parameters: '&' gives %26, '=' %3D,
    // '#' %23 and a space %20.
    client.device_id = "a&state=evil#x y";
    EXPECT_THAT(google_start_address(client, 1, "ST", "CH"), HasSubstr("&device=a%26state%3Devil%23x%20y"));
}

// port reports the newest begin. Ending an older sign-in leaves the newer one's port; cancel
// resets it to 0, and a later end keeps it at 0.
TEST(LoopbackSignins, AnOlderSignInEndingLeavesTheNewerOnesPort) {
    LoopbackSignins signins;
    signins.cancel();  // nothing waits: nothing happens
    auto older = signins.begin(1001);
    auto newer = signins.begin(1002);
    EXPECT_EQ(signins.port(), 1002);
    signins.end(older);
    EXPECT_EQ(signins.port(), 1002);
    signins.cancel();
    EXPECT_EQ(signins.port(), 0);
    signins.end(newer);
    EXPECT_EQ(signins.port(), 0);
}

// ---------------------------------------------------------------- a browser

// A connected test client; every read has a generous safety limit so that a
// fault shows as a failure rather than a hung test.
class TestClient {
public:
    explicit TestClient(std::uint16_t port, const char* address = "127.0.0.1") {
        // A receive limit of 30 seconds turns a server that never answers into a failed read
        // instead of a hung test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // The connect result is stored rather than asserted, so tests can also expect a refused
        // connection.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~TestClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the server's end of the stream.
    std::string read_all() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        // recv returns 0 on an orderly close and a negative value on a reset or when the receive
        // limit runs out.
        ended_cleanly_ = n == 0;
        return out;
    }
    // Whether the last read_all ended with the server's orderly close (not a
    // reset and not the safety limit).
    bool ended_cleanly() const { return ended_cleanly_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_cleanly_ = false;
};

std::string request(std::string_view target) {
    // A complete, ordinary request head such as a browser sends.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
}

int status_of(const std::string& answer) {
    // Reads the three digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404; anything
    // else gives 0.
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
    // The body is everything after the blank line that ends the head, or empty when there is no
    // such line.
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The query values of the start address.
std::map<std::string, std::string> start_query(const std::string& address) {
    std::map<std::string, std::string> values;
    // Splits on '&' and then on the first '=', with a later repeat of a key replacing the earlier
    // one; "?port=40123&state=ST" gives port "40123" and state "ST".
    std::string rest = address.substr(address.find('?') + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto amp = rest.find('&', start);
        std::string part = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = part.find('=');
        values[part.substr(0, eq)] = part.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return values;
}

// One google_sign_in on its own thread, joined by the test.
class RunningSignIn {
public:
    RunningSignIn(LoopbackSignins& signins, GoogleSignInPorts ports, LoopbackTiming timing) : signins_(signins) {
        auto address = std::make_shared<std::promise<std::string>>();
        address_ = address->get_future();
        // open_page is wrapped so the promise receives the address google_sign_in hands to the
        // browser, whether or not an opener was given; the opener's own result is passed back
        // unchanged.
        auto open = std::move(ports.open_page);
        ports.open_page = [address, open](const std::string& a) -> std::expected<void, std::string> {
            auto result = open ? open(a) : std::expected<void, std::string>{};
            address->set_value(a);
            return result;
        };
        // The packaged task makes the result future ready as soon as google_sign_in returns; the
        // ports are moved into it, and signins is the fixture's, which outlives the thread.
        std::packaged_task<std::expected<nlohmann::json, std::string>()> task(
            [&signins, ports = std::move(ports), timing] { return google_sign_in(signins, ports, timing); });
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    // A test that stopped early leaves no sign-in waiting behind it.
    ~RunningSignIn() {
        if (!thread_.joinable()) return;
        // Cancel is repeated until the run ends, because a cancel that arrives before the sign-in
        // has registered does nothing.
        while (!ended()) {
            signins_.cancel();
            std::this_thread::sleep_for(1ms);
        }
        thread_.join();
    }
    // The start address given to the browser.
    const std::string& address() {
        // A future can be read only once, so the address is kept after the first read; each query
        // helper parses it again.
        if (!address_text_) address_text_ = address_.get();
        return *address_text_;
    }
    std::uint16_t port() { return static_cast<std::uint16_t>(std::stoi(start_query(address())["port"])); }
    std::string state() { return start_query(address())["state"]; }
    std::string challenge() { return start_query(address())["challenge"]; }
    // Waits for the end and for the thread to be gone.
    std::expected<nlohmann::json, std::string> result() {
        auto r = result_.get();
        // After this join the thread is no longer joinable, so the destructor returns at once.
        thread_.join();
        return r;
    }
    // A zero wait only asks whether the result is ready, without blocking.
    bool ended() { return result_.wait_for(0s) == std::future_status::ready; }

private:
    LoopbackSignins& signins_;
    std::future<std::string> address_;
    std::optional<std::string> address_text_;
    std::future<std::expected<nlohmann::json, std::string>> result_;
    std::thread thread_;
};

class LoopbackSignIn : public orlavine::service_fake::FakeServiceTest {
protected:
    GoogleSignInPorts ports() {
        // open_page is null so no browser starts. complete and focus_settings run on the sign-in
        // thread, so they record under the mutex. translate returns the fixed text or "<key>",
        // followed by " name=value" for each argument; the browser error with "no browser" gives
        // "<desktop.error.browser> error=no browser". map_error adds a "mapped: " prefix.
        return {
            .client = [this] { return client(); },
            .open_page = nullptr,
            .complete =
                [this](const core::SignedIn& s) {
                    std::lock_guard guard(mutex_);
                    completed_.push_back(s);
                },
            .focus_settings =
                [this] {
                    std::lock_guard guard(mutex_);
                    ++focused_;
                },
            .translate = [this](std::string_view key, const TranslationArgs& args) {
                auto it = texts.find(std::string(key));
                std::string text = it != texts.end() ? it->second : "<" + std::string(key) + ">";
                for (const auto& [name, value] : args) text += " " + name + "=" + value;
                return text;
            },
            .map_error = [](const core::ApiError& e) { return "mapped: " + core::to_string(e); },
        };
    }
    std::vector<core::SignedIn> completed() {
        std::lock_guard guard(mutex_);
        return completed_;
    }
    int focused() {
        std::lock_guard guard(mutex_);
        return focused_;
    }
    std::unique_ptr<RunningSignIn> start(LoopbackTiming timing = {}) {
        return std::make_unique<RunningSignIn>(signins, ports(), timing);
    }

    // The texts contain '<' and '&', so page comparisons also check escaping.
    std::map<std::string, std::string> texts = {
        {"signin.ok.title", "Signed <in> & done"},
        {"signin.ok.textApp", "Back to the app"},
        {"signin.failed.title", "Not signed in"},
        {"signin.failed.textApp", "Try <again>"},
    };
    LoopbackSignins signins;

private:
    std::mutex mutex_;
    std::vector<core::SignedIn> completed_;
    int focused_ = 0;
};

// Sends each request in turn over its own connection and reads the answer.
struct Exchange {
    std::string target;  // "{state}" stands for the sign-in's state
    // The status the browser must receive for this request.
    int status;
};

struct SignInCase {
    std::string name;
    std::vector<Exchange> requests;
    bool signed_in;
    std::string error;  // when not signed in
};

TEST_F(LoopbackSignIn, RedirectsOverRealSockets) {
    const std::string c129(129, 'c');
    // Icon and bare "/done" requests get an empty 404 and the wait continues. A mismatched or
    // repeated-then-wrong state, a missing state, a '%' in the code, a 129-character code and an
    // empty query each end the sign-in with a 400 failure page and the mismatch error.
    const std::vector<SignInCase> cases = {
        {"valid", {{"/done?state={state}&code=the-code_1", 200}}, true, ""},
        {"icon and bare /done first",
         {{"/favicon.ico", 404}, {"/done", 404}, {"/done?state={state}&code=the-code_1", 200}},
         true,
         ""},
        {"state repeated, last wins", {{"/done?state=other&code=the-code_1&state={state}", 200}}, true, ""},
        {"wrong state", {{"/done?state=other&code=the-code_1", 400}}, false, "<desktop.error.signInMismatch>"},
        {"state repeated, last is wrong", {{"/done?state={state}&state=x&code=c", 400}}, false,
         "<desktop.error.signInMismatch>"},
        {"code without state", {{"/done?code=the-code_1", 400}}, false, "<desktop.error.signInMismatch>"},
        {"code with a percent sign", {{"/done?state={state}&code=a%2Fb", 400}}, false,
         "<desktop.error.signInMismatch>"},
        {"code of 129 characters", {{"/done?state={state}&code=" + c129, 400}}, false,
         "<desktop.error.signInMismatch>"},
        {"nothing after /done?", {{"/done?", 400}}, false, "<desktop.error.signInMismatch>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's service is shared by all cases, so exchanges and completions are counted
        // from their values before this case.
        auto before = service.requests_to("/auth/app/google/exchange").size();
        auto completions = completed().size();
        auto signin = start();
        for (const auto& r : c.requests) {
            std::string target = r.target;
            // Puts this sign-in's state in place of the seven-character "{state}" placeholder.
            if (auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, signin->state());
            TestClient browser(signin->port());
            ASSERT_TRUE(browser.connected());
            ASSERT_TRUE(browser.send(request(target)));
            std::string answer = browser.read_all();
            EXPECT_TRUE(browser.ended_cleanly());
            EXPECT_EQ(status_of(answer), r.status) << answer;
            EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
            if (r.status == 404) {
                EXPECT_EQ(body_of(answer), "");
            }
            if (r.status == 200) {
                EXPECT_EQ(body_of(answer), success_page(texts["signin.ok.title"], texts["signin.ok.textApp"]));
            }
            if (r.status == 400) {
                EXPECT_EQ(body_of(answer), failure_page(texts["signin.failed.title"], texts["signin.failed.textApp"]));
            }
        }
        std::string challenge = signin->challenge();
        auto result = signin->result();
        // Once the sign-in has ended, no port is registered any more.
        EXPECT_EQ(signins.port(), 0);
        auto exchanges = service.requests_to("/auth/app/google/exchange");
        if (c.signed_in) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->is_object());
            ASSERT_EQ(exchanges.size(), before + 1);
            auto body = nlohmann::json::parse(exchanges.back().body);
            EXPECT_EQ(body["code"], "the-code_1");
            // The challenge in the start address must be the digest of the verifier sent with the
            // code, which ties the exchange to this sign-in.
            EXPECT_EQ(pkce_challenge(body["verifier"].get<std::string>()), challenge)
                << "the verifier of this sign-in goes with its code";
            ASSERT_EQ(completed().size(), completions + 1);
            // The token is the one the service's exchange answered with, and the user handed to
            // complete is the result the page gets.
            EXPECT_EQ(completed().back().token, "session-token-1");
            EXPECT_EQ(completed().back().user, *result);
        } else {
            EXPECT_EQ(result, std::unexpected(c.error));
            EXPECT_EQ(exchanges.size(), before) << "nothing is exchanged";
            EXPECT_EQ(completed().size(), completions);
        }
    }
}

TEST_F(LoopbackSignIn, AFailedExchangeIsNoSuccessForTheBrowser) {
    // The browser gets the failure page. The result carries the mapped error with the 401 status,
    // and nothing is completed or focused.
    service.reply("POST", "/auth/app/google/exchange",
                  FakeReply::json(401, {{"error", "invalid_grant"}, {"message", "Code expired"}}));
    auto signin = start();
    TestClient browser(signin->port());
    ASSERT_TRUE(browser.send(request("/done?state=" + signin->state() + "&code=abc")));
    std::string answer = browser.read_all();
    EXPECT_EQ(status_of(answer), 400);
    EXPECT_EQ(body_of(answer), failure_page(texts["signin.failed.title"], texts["signin.failed.textApp"]));
    auto result = signin->result();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("mapped: "));
    EXPECT_THAT(result.error(), HasSubstr("401"));
    EXPECT_TRUE(completed().empty());
    EXPECT_EQ(focused(), 0);
}

TEST_F(LoopbackSignIn, SignedInFocusesTheSettingsWindow) {
    auto signin = start();
    TestClient browser(signin->port());
    ASSERT_TRUE(browser.send(request("/done?state=" + signin->state() + "&code=abc")));
    EXPECT_EQ(status_of(browser.read_all()), 200);
    ASSERT_TRUE(signin->result().has_value());
    EXPECT_EQ(focused(), 1);
    auto address = signin->address();
    // The start address begins with the service's base address and start path and names this
    // client's device.
    EXPECT_TRUE(address.starts_with(service.base_url() + "/auth/app/google/start?port=")) << address;
    EXPECT_THAT(address, HasSubstr("&device=" + client().device_id));
}

TEST_F(LoopbackSignIn, SilentAndSlowClientsHoldUpNoOther) {
    // With an hour to read each request, a listener that served one
    // connection at a time would never reach the third.
    LoopbackTiming timing{.request_read = 1h};
    auto signin = start(timing);
    TestClient silent(signin->port());
    TestClient slow(signin->port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(slow.connected());
    // The slow client sends a partial request line now and more later, never finishing, so its
    // connection stays in reading.
    ASSERT_TRUE(slow.send("GET /do"));
    TestClient browser(signin->port());
    ASSERT_TRUE(browser.send(request("/done?state=" + signin->state() + "&code=abc")));
    ASSERT_TRUE(slow.send("ne?sta"));
    EXPECT_EQ(status_of(browser.read_all()), 200);
    ASSERT_TRUE(signin->result().has_value());
    // When the sign-in ends, both waiting connections are closed without an answer, so their reads
    // return nothing.
    EXPECT_EQ(silent.read_all(), "") << "dropped without an answer when the sign-in ended";
    EXPECT_EQ(slow.read_all(), "");
}

TEST_F(LoopbackSignIn, ARequestMustArriveWholeInItsTime) {
    LoopbackTiming timing{.request_read = 50ms};
    auto signin = start(timing);
    {
        // One byte at a time, never finishing: the connection is dropped,
        // unanswered, once its whole time is up, however busy it keeps.
        TestClient drip(signin->port());
        ASSERT_TRUE(drip.send("G"));
        std::atomic<bool> stop{false};
        // The drip keeps sending so the connection is never idle; it is still dropped once its
        // whole 50 ms is up, since the limit covers the request as a whole.
        std::thread dripping([&] {
            while (!stop && drip.send("x")) std::this_thread::sleep_for(2ms);
        });
        std::string answer = drip.read_all();
        // The reader has returned, so the drip thread is stopped and joined before the client
        // closes its socket.
        stop = true;
        dripping.join();
        EXPECT_EQ(answer, "");
    }
    {
        // A request line beyond its cap is dropped unanswered.
        TestClient big(signin->port());
        std::string line = "GET /done?state=" + signin->state() + "&code=abc&x=" + std::string(kMaxRequestLine, 'x');
        big.send(line + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(big.read_all(), "");
    }
    {
        // So are header lines beyond theirs.
        TestClient big(signin->port());
        std::string head = "GET /done?state=" + signin->state() + "&code=abc HTTP/1.1\r\n";
        while (head.size() <= kMaxRequestHeaders + 1024) head += "X-Filler: " + std::string(1000, 'f') + "\r\n";
        big.send(head);
        EXPECT_EQ(big.read_all(), "");
    }
    // Dropping bad connections does not end the sign-in; its port stays registered and a proper
    // redirect still succeeds.
    EXPECT_FALSE(signin->ended()) << "the wait goes on";
    EXPECT_EQ(signins.port(), signin->port());
    TestClient browser(signin->port());
    ASSERT_TRUE(browser.send(request("/done?state=" + signin->state() + "&code=abc")));
    EXPECT_EQ(status_of(browser.read_all()), 200);
    EXPECT_TRUE(signin->result().has_value());
}

// A browser that holds many cookies for the address sends them all along.
TEST_F(LoopbackSignIn, ARedirectWithManyCookiesIsTaken) {
    auto signin = start();
    TestClient browser(signin->port());
    std::string head = "GET /done?state=" + signin->state() + "&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Forty cookies of 2000 bytes give about 80,000 header bytes, which must still be read through
    // to the blank line.
    for (int i = 0; i < 40; ++i) head += "Cookie: session" + std::to_string(i) + "=" + std::string(2000, 'c') + "\r\n";
    head += "\r\n";
    ASSERT_TRUE(browser.send(head));
    EXPECT_EQ(status_of(browser.read_all()), 200);
    EXPECT_TRUE(signin->result().has_value());
}

// The blank line that ends the head may come split across reads, and a bare
// line feed ends lines as well as a carriage return and line feed.
TEST_F(LoopbackSignIn, TheHeadsEndIsFoundHoweverItArrives) {
    // The blank line is split between its '\r' and '\n', sent as a separate piece, or split after
    // a carriage return. Bare line feeds are used, and the request line itself arrives in two
    // parts.
    const std::vector<std::vector<std::string>> pieces = {
        {"GET /done?state={state}&code=abc HTTP/1.1\r\nHost: x\r\n\r", "\n"},
        {"GET /done?state={state}&code=abc HTTP/1.1\r\nHost: x\r\n", "\r\n"},
        {"GET /done?state={state}&code=abc HTTP/1.1\r", "\n\r", "\n"},
        {"GET /done?state={state}&code=abc HTTP/1.1\n\n"},
        {"GET /done?state={state}", "&code=abc HTTP/1.1\nHost: x\n", "\n"},
    };
    for (const auto& parts : pieces) {
        SCOPED_TRACE(parts.front());
        auto signin = start();
        TestClient browser(signin->port());
        for (auto part : parts) {
            if (auto at = part.find("{state}"); at != std::string::npos) part.replace(at, 7, signin->state());
            ASSERT_TRUE(browser.send(part));
            // The pause makes each piece likely to arrive in its own read.
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status_of(browser.read_all()), 200);
        EXPECT_TRUE(signin->result().has_value());
    }
}

// Idle connections to the listener, however many, never keep the browser's
// redirect waiting: with 100 of them held open (each allowed an hour for its
// request), the redirect is still answered, long before any of them is given
// up.
TEST_F(LoopbackSignIn, IdleConnectionsDoNotDelayTheRedirect) {
    LoopbackTiming timing{.request_read = 1h};
    // The second count, three times kMaxOpenRequests, is more than the open-request limit; the
    // redirect must still be answered, though only the 100-connection run is also held to the time
    // bound.
    for (std::size_t idle_count : {std::size_t{100}, 3 * kMaxOpenRequests}) {
        SCOPED_TRACE(idle_count);
        auto signin = start(timing);
        std::vector<std::unique_ptr<TestClient>> idle;
        for (std::size_t i = 0; i < idle_count; ++i) {
            idle.push_back(std::make_unique<TestClient>(signin->port()));
            ASSERT_TRUE(idle.back()->connected());
        }
        const auto began = std::chrono::steady_clock::now();
        TestClient browser(signin->port());
        ASSERT_TRUE(browser.send(request("/done?state=" + signin->state() + "&code=abc")));
        EXPECT_EQ(status_of(browser.read_all()), 200);
        const auto took = std::chrono::steady_clock::now() - began;
        if (idle_count == 100) {
            EXPECT_LT(took, 5min) << "held up behind the idle connections";
        }
        EXPECT_TRUE(signin->result().has_value());
    }
}

TEST_F(LoopbackSignIn, CancelEndsTheWait) {
    auto signin = start();
    std::uint16_t port = signin->port();
    TestClient silent(port);  // a connection being read does not delay the cancel
    ASSERT_TRUE(silent.connected());
    while (signins.port() != port) std::this_thread::yield();
    signins.cancel();
    // A cancelled sign-in ends with the error "cancelled", clears the port and drops the
    // connection still being read.
    EXPECT_EQ(signin->result(), std::unexpected(std::string("cancelled")));
    EXPECT_EQ(signins.port(), 0);
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_FALSE(TestClient(port).connected()) << "the listener is closed";
    signins.cancel();  // nothing pending: nothing happens
    EXPECT_TRUE(service.requests_to("/auth/app/google/exchange").empty());
}

TEST_F(LoopbackSignIn, ANewerSignInReplacesTheWaitingOne) {
    auto first = start();
    std::uint16_t first_port = first->port();
    while (signins.port() != first_port) std::this_thread::yield();
    // Starting a second sign-in cancels the first, which ends as cancelled and closes its
    // listener.
    auto second = start();
    EXPECT_EQ(first->result(), std::unexpected(std::string("cancelled"))) << "ended at once, its thread joined";
    EXPECT_FALSE(TestClient(first_port).connected()) << "its listener is closed";
    while (signins.port() != second->port()) std::this_thread::yield();

    TestClient browser(second->port());
    ASSERT_TRUE(browser.send(request("/done?state=" + second->state() + "&code=abc")));
    EXPECT_EQ(status_of(browser.read_all()), 200);
    EXPECT_TRUE(second->result().has_value());
    EXPECT_EQ(signins.port(), 0);
}

TEST_F(LoopbackSignIn, GivesUpAfterItsTime) {
    // With give_up at 20 ms and no browser, the sign-in ends on its own as cancelled and clears
    // its port.
    auto signin = start({.give_up = 20ms});
    EXPECT_EQ(signin->result(), std::unexpected(std::string("cancelled")));
    EXPECT_EQ(signins.port(), 0);
}

TEST_F(LoopbackSignIn, ABrowserThatCannotOpen) {
    auto p = ports();
    std::string address;
    p.open_page = [&address](const std::string& a) -> std::expected<void, std::string> {
        address = a;
        return std::unexpected("no browser");
    };
    // Runs on this thread without a RunningSignIn. The opener's failure ends the sign-in with the
    // translated browser error that carries the opener's words, clears the port and closes the
    // listener.
    auto result = google_sign_in(signins, p);
    EXPECT_EQ(result, std::unexpected(std::string("<desktop.error.browser> error=no browser")))
        << "the opener's own words in the sentence";
    EXPECT_EQ(signins.port(), 0);
    ASSERT_FALSE(address.empty());
    // The port is read from the address the failed opener received.
    auto port = static_cast<std::uint16_t>(std::stoi(start_query(address)["port"]));
    EXPECT_FALSE(TestClient(port).connected()) << "the listener was closed";
}

// The IPv4 addresses of this machine outside 127.0.0.0/8.
std::vector<std::string> other_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

TEST_F(LoopbackSignIn, ListensOnTheLoopbackAddressOnly) {
    auto signin = start();
    std::uint16_t port = signin->port();
    EXPECT_TRUE(TestClient(port, "127.0.0.1").connected());
    EXPECT_FALSE(TestClient(port, "127.0.0.2").connected());
    for (const auto& address : other_addresses()) EXPECT_FALSE(TestClient(port, address.c_str()).connected()) << address;
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    any6.sin6_port = htons(port);
    // The IPv6 loopback is refused as well, since the listener uses IPv4 only.
    EXPECT_NE(::connect(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);
    ::close(v6);
    while (signins.port() != port) std::this_thread::yield();
    // The wait above ensures the cancel is not lost before the sign-in has registered.
    signins.cancel();
    EXPECT_EQ(signin->result(), std::unexpected(std::string("cancelled")));
}

}  // namespace
}  // namespace orlavine::desktop
