#include "core/api/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "core/api/builtin_roots.h"
#include "core/lib/fatal.h"

namespace orlavine::core {
namespace {

// Idle easy handles with their connection caches. A handle (and its cache) is
// used by one thread at a time; curl does not support sharing a connection
// cache across threads.
class Agent {
public:
    Agent() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("HTTP client set-up");
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (h == nullptr) fatal("HTTP client handle");
        return h;
    }

    void give_back(CURL* h) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdleHandles) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

private:
    // Each handle keeps at most 3 connections, so the pool holds about 10.
    static constexpr std::size_t kMaxIdleHandles = 3;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

Agent& agent() {
    // Never destroyed: detached threads may still be inside a call at exit.
    static Agent* a = new Agent;
    return *a;
}

struct Transfer {
    bool head_only = false;
    std::string body;
    bool overflow = false;
    long status = 0;          // of the head being read
    bool has_location = false;
    bool final_head = false;  // the head of the answer (not a followed redirect, not 1xx)
    long final_status = 0;
    bool stopped_after_head = false;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

long parse_status(std::string_view line) {
    // "HTTP/1.1 200 OK"
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) return 0;
    }
    return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (starts_with_nocase(line, "http/")) {
        t->status = parse_status(line);
        t->has_location = false;
    } else if (starts_with_nocase(line, "location:")) {
        t->has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        bool followed = t->status >= 300 && t->status <= 399 && t->status != 304 && t->has_location;
        if (t->status >= 200 && !followed) {
            t->final_head = true;
            t->final_status = t->status;
            if (t->head_only) {
                // Ends the transfer here: the body is never read and the
                // connection is closed rather than reused.
                t->stopped_after_head = true;
                return 0;
            }
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->body.size() + n > kMaxBodyBytes) {
        t->overflow = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

const char* env_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

bool is_https(std::string_view url) { return starts_with_nocase(url, "https://"); }

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

HttpOutcome http_exchange(const HttpRequest& request) {
    // Refuse before anything is sent: curl passes CR/LF through, so a damaged
    // value would inject headers.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const std::string* agent_value = nullptr;
    for (const auto& h : request.headers) {
        if (!valid_header_value(h.value)) return std::unexpected(std::string("invalid header value"));
        if (agent_value == nullptr && starts_with_nocase(h.name, "user-agent") && h.name.size() == 10) {
            // Through the option curl writes it right after Host, ahead of its
            // own headers; the other headers follow in the caller's order.
            agent_value = &h.value;
            continue;
        }
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* next = curl_slist_append(headers.release(), line.c_str());
        if (next == nullptr) fatal("HTTP client memory");
        headers.reset(next);
    }
    // No "Expect: 100-continue" on large bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Agent& a = agent();
    CURL* h = a.take();
    curl_easy_reset(h);

    Transfer t;
    t.head_only = request.head_only;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    auto roots = trusted_roots_pem();
    curl_blob ca{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirect from https to http would send the bearer token in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 3L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 15L);

    // Built-in roots only; the system store is never consulted.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

    // curl ignores upper-case HTTP_PROXY; the program honours both cases.
    const char* proxy = is_https(request.url)
                            ? env_first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                            : env_first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    curl_easy_setopt(h, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, env_first({"no_proxy", "NO_PROXY"}));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (agent_value != nullptr) curl_easy_setopt(h, CURLOPT_USERAGENT, agent_value->c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        static const char kNoBody[] = "";
        const char* data = request.body ? request.body->data() : kNoBody;
        std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Options pointing at this frame must not outlive it on a pooled handle.
    curl_easy_reset(h);
    a.give_back(h);

    if (rc == CURLE_OK) {
        HttpAnswer answer;
        answer.status = static_cast<std::uint16_t>(status);
        answer.body = std::move(t.body);
        return answer;
    }
    if (t.final_head) {
        // The head arrived; only the body failed (or was not wanted).
        HttpAnswer answer;
        answer.status = static_cast<std::uint16_t>(t.final_status);
        answer.body_complete = false;
        return answer;
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(std::move(text));
}

}  // namespace orlavine::core
