#include "desktop/dictation/result_handler.h"

#include <charconv>
#include <limits>

#include "core/api/api_client.h"
#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/events.h"
#include "desktop/base/i18n.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/dictation/timing_log.h"
#include "desktop/system/notifications.h"
#include "desktop/windows/settings_window.h"

namespace orlavine::desktop {

namespace {

using nlohmann::json;

// The length of the Unicode white-space character at the start of `text`,
// or 0 when it starts with something else.
std::size_t white_space_at_start(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    if (b0 == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
    if (text.size() < 3) return 0;
    unsigned cp = ((b0 & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
    if ((b0 & 0xf0) != 0xe0 || (byte(1) & 0xc0) != 0x80 || (byte(2) & 0xc0) != 0x80) return 0;
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
}

// The length of the Unicode white-space character that ends `text`, or 0.
std::size_t white_space_at_end(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        std::string_view tail = text.substr(text.size() - len);
        if (white_space_at_start(tail) == len) return len;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

bool is_utf8_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
}

// The unsigned decimal number at bytes [from, to) of the text, a leading "+"
// allowed; none for anything else, or a cut inside a character.
std::optional<unsigned> number_at(std::string_view text, std::size_t from, std::size_t to) {
    if (text.size() < to || !is_utf8_boundary(text, from) || !is_utf8_boundary(text, to)) return std::nullopt;
    std::string_view part = text.substr(from, to - from);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// The quota's "percent_remaining" when it is a JSON integer; one beyond the
// signed 64-bit range counts as full.
std::optional<std::int64_t> percent_remaining(const json& quota) {
    auto found = quota.find("percent_remaining");
    if (found == quota.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 100;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

std::string string_member_or(const json& object, std::string_view key, std::string fallback) {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
    return fallback;
}

void notify_paste_failed() {
    show_notification(translate("desktop.notify.copied"), translate("desktop.notify.paste"));
}

std::uint64_t whole_ms(Clock::duration elapsed) {
    if (elapsed < Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void deliver_transcript(const core::TranscriptReply& reply, const std::string& idempotency_key,
                        std::optional<std::chrono::steady_clock::time_point> stop_instant,
                        const ResultContext& context) {
    bool copy_to_clipboard = app_state().current_settings.lock()->copy_to_clipboard;
    const std::string& text = reply.transcript.text;
    if (!core::has_words(text)) return;

    std::string words(trim_white_space(text));
    words += ' ';
    // A retry keeps the words of all its recordings for the tray, whatever
    // became of each paste.
    std::optional<std::string> retry_words;
    if (context.retry_words) {
        *context.retry_words += words;
        retry_words = *context.retry_words;
    }

    PasteContext paste = context.paste;
    // The tray's copy follows the deliveries in the order they run: one
    // queued behind an earlier paste begins after it. Words an earlier paste
    // left for the person, nobody having taken them, come first.
    paste.delivery_begun = [words, retry_words](const std::string& untaken_before) {
        auto last = dictation_values().last_text.lock();
        if (retry_words) {
            *last = *retry_words;
        } else {
            *last = untaken_before.empty() ? words : untaken_before + " " + words;
        }
    };
    // The words are delivered when their keys go out, which for words queued
    // behind an earlier paste is after this dictation is over.
    paste.keys_done = [stop_instant, clock = context.clock, start_timing_report = context.start_timing_report,
                       transcription_id = reply.transcript.transcription_id,
                       idempotency_key](const std::expected<void, std::string>& keys) {
        timing_log("words pasted");
        if (stop_instant) {
            start_timing_report(TimingReport{
                .transcription_id = transcription_id,
                .idempotency_key = idempotency_key,
                .e2e_ms = whole_ms(clock->now() - *stop_instant),
            });
        }
        if (!keys) notify_paste_failed();
    };
    // Words no application takes turn out only after the keys, beside the
    // next recording: that is when the person is told.
    paste.paste_not_taken = notify_paste_failed;
    // Words queued behind an earlier paste, or waiting for the person to let
    // go of the shortcut, count as pasted: the person is told on the paste's
    // thread should they not be. Either way the controller is free for the
    // next press at once.
    if (deliver_words(words, copy_to_clipboard, paste)) dictation_values().words_pasted.store(true);
}

void take_quota(const json& answer) {
    if (!answer.is_object()) return;
    auto code = answer.find("code");
    if (code != answer.end() && code->is_string() && code->get<std::string>() == "quota_exceeded") {
        notify_out_of_quota(answer);
        return;
    }
    auto quota = answer.find("quota");
    if (quota == answer.end() || !quota->is_object()) return;
    store_quota_state(*quota);
    warn_low_time(*quota);
}

// True when the recording was kept for a later retry.
bool handle_error(const core::ApiError& error, std::vector<std::uint8_t> recording, std::string idempotency_key) {
    if (const auto* server = error.as_server()) {
        const std::string code = server->code.value_or("");
        if (code == "no_speech") return false;
        if (code == "user_blocked" || code == "device_blocked") {
            show_notification(translate("desktop.notify.notAvailable"), map_service_error(error));
            return false;
        }
        if (code == "quota_exceeded") {
            // Kept without a notice of its own: once the person has time
            // again (signed in, a new plan), the retry delivers it.
            keep_unsent_recording(
                UnsentRecording{.audio = std::move(recording), .idempotency_key = std::move(idempotency_key)});
            notify_out_of_quota(server->body);
            return true;
        }
        if (code == "ip_rate_limited") {
            show_notification(translate("desktop.notify.ipLimit.title"), translate("desktop.notify.ipLimit.text"));
            open_settings_page("account");
            return false;
        }
        if (server->status < 500 && server->status != 408 && server->status != 429) {
            show_notification(translate("desktop.notify.failed"), map_service_error(error));
            return false;
        }
    }
    // The service may well take it later: keep it behind the ones kept before.
    keep_unsent_recording(UnsentRecording{.audio = std::move(recording), .idempotency_key = std::move(idempotency_key)});
    show_notification(translate("desktop.notify.unsent.title"),
                      translate("desktop.notify.unsent.text", {{"retry", translate("desktop.tray.retry")}}));
    // The setup's practice must not take the empty box for a voice it did not hear.
    emit_event(kEventDictationUnsent);
    return true;
}

}  // namespace

ResultContext result_context() {
    ResultContext context;
    context.paste = paste_context();
    context.paste.timing_mark = [](std::string_view label) { timing_log(label); };
    context.clock = &steady_clock();
    context.start_timing_report = [](TimingReport report) {
        spawn_detached("timing report", [report = std::move(report)] { report_timing(report); });
    };
    return context;
}

bool handle_outcome(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant, const ResultContext& context) {
    if (!outcome) return handle_error(outcome.error(), std::move(recording), std::move(idempotency_key));
    deliver_transcript(*outcome, idempotency_key, stop_instant, context);
    take_quota(outcome->body);
    emit_event(kEventQuotaChanged);
    return false;
}

void result_handler(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant,
                    const ResultContext& context) {
    (void)handle_outcome(std::move(outcome), std::move(recording), std::move(idempotency_key), stop_instant, context);
    send_dictation_command(DictationCommand::Finished);
}

void result_handler(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant) {
    result_handler(std::move(outcome), std::move(recording), std::move(idempotency_key), stop_instant,
                   result_context());
}

std::string low_time_marker(std::string_view state, std::string_view renewal) {
    std::string marker(state == "anonymous" ? "anon" : "signed_in");
    marker += ':';
    marker += renewal;
    return marker;
}

std::optional<std::string> renewal_sentence(std::string_view renewal) {
    auto month = number_at(renewal, 5, 7);
    auto day = number_at(renewal, 8, 10);
    if (!month || !day || *month == 0) return std::nullopt;

    std::string months = translate("desktop.date.months");
    std::string_view rest = months;
    std::optional<std::string_view> name;
    for (unsigned index = 1;; ++index) {
        std::size_t comma = rest.find(',');
        if (index == *month) {
            name = trim_white_space(rest.substr(0, comma));
            break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!name) return std::nullopt;
    std::string date =
        translate("desktop.date.dayMonth", {{"month", std::string(*name)}, {"day", std::to_string(*day)}});
    return translate("desktop.notify.lowTime.renews", {{"date", date}});
}

void warn_low_time(const json& quota) {
    auto percent = percent_remaining(quota);
    if (!percent || *percent < 1 || *percent > 20) return;
    std::string state = string_member_or(quota, "state", "");
    if (state != "anonymous" && state != "signed_in") return;
    std::string renewal = string_member_or(quota, "cycle_renews_at", "none");

    std::string body = state == "anonymous" ? translate("desktop.notify.lowTime.signIn")
                                            : renewal_sentence(renewal).value_or("");
    std::string marker = low_time_marker(state, renewal);
    bool first_warning = update_settings(
        [&](Settings& settings) {
            if (settings.low_time_warned == marker) return false;
            settings.low_time_warned = marker;
            return true;
        },
        SettingsEvent::Quiet);
    if (!first_warning) return;
    show_notification(translate("desktop.notify.lowTime.title", {{"pct", std::to_string(*percent)}}), body);
}

std::string last_text() { return dictation_values().last_text.copy(); }

std::expected<void, std::string> copy_last_text(const PasteContext& context) {
    std::string text = last_text();
    if (text.empty()) return {};
    return set_clipboard_text(text, context);
}

std::expected<void, std::string> copy_last_text() { return copy_last_text(paste_context()); }

}  // namespace orlavine::desktop
