/*
 * Loads the shared voice model lazily: a replaceable source gives the file bytes, load_voice_model
 * decodes them, and a once-only cell keeps the result, null on any failure, for every caller.
 */
#include "core/voice/voice_model.h"

#include <utility>

#include "core/lib/diag.h"
#include "core/voice/onnx/embedded_model.h"
#include "core/voice/onnx/onnx_speech_model.h"

namespace orlavine::core {

std::expected<VoiceModel, std::string> load_voice_model(std::span<const std::uint8_t> file) {
    return onnx::load_onnx_speech_model(file);
}

namespace {

std::mutex source_lock;
// The model file built into the program, unless start-up or a test names another.
std::expected<std::vector<std::uint8_t>, std::string> embedded_source() {
    const auto bytes = onnx::embedded_voice_model();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

VoiceModelSource& source_slot() {
    // Starts as the built-in file; every read and replacement goes through source_lock.
    static VoiceModelSource source = embedded_source;
    return source;
}

VoiceModel load_from_source() {
    VoiceModelSource source;
    {
        // Only the copy is taken under the lock; the source runs outside it, so a slow source does
        // not block set_voice_model_source.
        std::lock_guard guard(source_lock);
        source = source_slot();
    }
    std::expected<VoiceModel, std::string> model =
        std::unexpected(std::string("no model file in this program"));
    if (source) {
        std::expected<std::vector<std::uint8_t>, std::string> bytes = source();
        if (bytes) {
            model = load_voice_model(*bytes);
        } else {
            model = std::unexpected(std::move(bytes.error()));
        }
    }
    // A successful load that still yields null is reported like any other failure.
    if (model && *model == nullptr) model = std::unexpected(std::string("the engine returned no model"));
    if (!model) {
        diag_line("voice gate off, model did not load: " + model.error());
        return nullptr;
    }
    return std::move(*model);
}

}  // namespace

void set_voice_model_source(VoiceModelSource source) {
    std::lock_guard guard(source_lock);
    source_slot() = std::move(source);
}

VoiceModelCell::VoiceModelCell(Loader loader) : loader_(std::move(loader)) {}

VoiceModel VoiceModelCell::get() {
    // call_once makes concurrent first callers wait for the one load; a null result is kept too,
    // so a failure is never retried.
    std::call_once(once_, [this] { model_ = loader_(); });
    return model_;
}

VoiceModel voice_model() {
    static VoiceModelCell cell(load_from_source);
    return cell.get();
}

void preload_voice_model() { (void)voice_model(); }

}  // namespace orlavine::core
