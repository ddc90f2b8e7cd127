/*
 * Serves files embedded at build time: look_up binary-searches the path-sorted entry table and
 * brotli-decompresses the match into a fresh string on every call, and mime_type picks a media
 * type from a path's extension.
 */
#include "core/embed/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/lib/diag.h"

namespace orlavine::core {

EmbeddedFiles::EmbeddedFiles(std::span<const EmbeddedEntry> entries) : entries_(entries) {}

std::optional<std::string> EmbeddedFiles::look_up(std::string_view path) const {
    // Binary search keyed on each entry's path, correct only while entries_ stays sorted by path.
    auto it = std::ranges::lower_bound(entries_, path, {}, &EmbeddedEntry::path);
    if (it == entries_.end() || it->path != path) return std::nullopt;
    // The output is sized to the recorded length; size goes in as capacity and comes back as bytes
    // written, so a shorter result also counts as damage.
    std::string out(it->size, '\0');
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) {
        diag("embedded file " + std::string(path), "damaged");
        return std::nullopt;
    }
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // Only a dot after the last slash starts an extension: "/a.b/file" has none and falls through
    // to octet-stream.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto ext = path.substr(dot);
        for (const auto& [known, type] : types) {
            // Path characters are lowercased and compared with the lowercase table, so "/Logo.PNG"
            // gives image/png.
            if (ext.size() == known.size() &&
                std::ranges::equal(ext, known, [](char a, char b) { return std::tolower(a) == b; }))
                return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace orlavine::core
