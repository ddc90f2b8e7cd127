/*
 * Builds and sends the service's JSON calls. Each request joins the base URL to a path and carries
 * a user agent, the device id and, when a token is set, a bearer header, then goes through
 * http_exchange. Replies pass through read_reply, which turns a transport failure into a network
 * error and keeps the body only when it is complete, within kMaxBodyBytes and valid UTF-8.
 * decode_reply then parses that text with a depth bound and turns any status outside 200–299 into
 * a server error. get_bare skips both reply steps and every header but the user agent, returning
 * only the status of a head-only request.
 */
#include "core/api/api_client.h"

#include "core/api/bounded_json.h"

namespace orlavine::core {

std::string user_agent(const ApiClient& client) {
    std::string ua = "Orlavine-Desktop/";
    ua += client.ext_version;
    ua += " (";
    ua += client.os;
    ua += ")";
    return ua;
}

std::string api_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += path;
    return url;
}

std::vector<HttpHeader> client_headers(const ApiClient& client) {
    std::vector<HttpHeader> headers;
    headers.push_back({"User-Agent", user_agent(client)});
    headers.push_back({"X-Orlavine-Device-Id", client.device_id});
    // The Authorization header is added only when a token is present; without one the call goes
    // out unauthenticated.
    if (client.token) headers.push_back({"Authorization", "Bearer " + *client.token});
    return headers;
}

std::expected<ReplyText, ApiError> read_reply(HttpOutcome outcome) {
    if (!outcome) return std::unexpected(ApiError::network(std::move(outcome.error())));
    ReplyText reply{outcome->status, {}};
    // If any check fails, the text stays empty but the status is still returned, so decode_reply
    // still decides success from the status alone.
    if (outcome->body_complete && outcome->body.size() <= kMaxBodyBytes && valid_utf8(outcome->body)) {
        reply.text = std::move(outcome->body);
    }
    return reply;
}

std::expected<nlohmann::json, ApiError> decode_reply(std::uint16_t status, std::string_view text) {
    // Text that is not JSON, or is nested too deep to be handled safely, reads
    // as null.
    nlohmann::json value = parse_bounded_json(text);
    if (value.is_discarded()) value = nullptr;
    // A 2xx reply returns whatever parsed, including null for an empty or unparsable body.
    if (status >= 200 && status <= 299) return value;

    // This default is kept unless the body is an object with a string "error". For example, a 503
    // with no JSON gives "The server answered 503." and no code.
    std::string message = "The server answered " + std::to_string(status) + ".";
    std::optional<std::string> code;
    if (value.is_object()) {
        if (auto it = value.find("error"); it != value.end() && it->is_string()) {
            message = it->get<std::string>();
        }
        if (auto it = value.find("code"); it != value.end() && it->is_string()) {
            code = it->get<std::string>();
        }
    }
    return std::unexpected(ApiError::server(status, std::move(message), std::move(code), std::move(value)));
}

std::expected<nlohmann::json, ApiError> finish_reply(HttpOutcome outcome) {
    auto reply = read_reply(std::move(outcome));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return decode_reply(reply->status, reply->text);
}

namespace {

// Compact JSON with keys in ascending byte order (the default object keeps its
// keys sorted). A text that is not UTF-8 cannot be sent as JSON.
std::expected<std::string, ApiError> compact_json(const nlohmann::json& body) {
    try {
        // By default, dump throws on strings that are not valid UTF-8, and that is the only
        // exception caught here.
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(ApiError::network("request body is not valid UTF-8"));
    }
}

}  // namespace

std::expected<nlohmann::json, ApiError> post_json(const ApiClient& client, std::string_view path,
                                                  const nlohmann::json& body, const ApiTiming& timing) {
    auto text = compact_json(body);
    if (!text) return std::unexpected(std::move(text.error()));
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(client.base_url, path);
    request.headers = client_headers(client);
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    request.body = std::move(*text);
    request.timeout = timing.json_call;
    // The whole exchange is limited by timing.json_call.
    return finish_reply(http_exchange(request));
}

std::expected<nlohmann::json, ApiError> get_json(const ApiClient& client, std::string_view path,
                                                 const ApiTiming& timing) {
    HttpRequest request;
    request.method = "GET";
    request.url = api_url(client.base_url, path);
    request.headers = client_headers(client);
    request.timeout = timing.json_call;
    return finish_reply(http_exchange(request));
}

std::expected<std::uint16_t, std::string> get_bare(const ApiClient& client, std::string_view path,
                                                   std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "GET";
    request.url = api_url(client.base_url, path);
    request.headers.push_back({"User-Agent", user_agent(client)});
    request.timeout = timeout;
    // Only the status is used, so the request asks for headers only and sends no device id or
    // token.
    request.head_only = true;
    auto outcome = http_exchange(request);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->status;
}

}  // namespace orlavine::core
