#pragma once
// Files carried inside the program: brotli-compressed bytes in a table made
// at build time (tools/embed_files), found by exact path and decompressed for
// each request. There is no index page and no fallback: a path is in the
// table or it is not.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orlavine::core {

struct EmbeddedEntry {
    std::string_view path;                    // "/settings.html"
    std::span<const unsigned char> compressed;
    std::size_t size;                          // bytes after decompression
};

class EmbeddedFiles {
public:
    // `entries` sorted by path, as the generator writes them; lives as long as this.
    explicit EmbeddedFiles(std::span<const EmbeddedEntry> entries);

    // The file's bytes, or none for a path that is not in the table. A
    // damaged entry also gives none, with a line on standard error.
    std::optional<std::string> look_up(std::string_view path) const;
    // Every entry with its stored (compressed) bytes, in path order.
    std::span<const EmbeddedEntry> list() const { return entries_; }

private:
    std::span<const EmbeddedEntry> entries_;
};

// The media type sent with a file, from its name's extension.
std::string_view mime_type(std::string_view path);

}  // namespace orlavine::core
