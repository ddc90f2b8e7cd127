// libFuzzer target for a page's address of an embedded file: the address is
// parsed for its path, and the path looked up by exact match in a small
// table made here. Oracle: a file comes back exactly when the path is one of
// the table's, with that entry's bytes, whatever the address holds (escapes,
// dot segments, other hosts).
#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/embed/embedded_files.h"
#include "platform/linux/scheme_address.h"

using namespace orlavine;

namespace {

struct Table {
    std::array<std::string, 4> paths{"/app.js", "/images/logo.svg", "/settings.html", "/styles/a b.css"};
    std::array<std::string, 4> contents{"console.log(1)", "<svg/>", "<!doctype html>", "body{}"};
    std::vector<std::vector<unsigned char>> compressed;
    std::vector<core::EmbeddedEntry> entries;

    Table() {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(contents[i].size()) + 16);
            std::size_t size = out.size();
            if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                       contents[i].size(), reinterpret_cast<const std::uint8_t*>(contents[i].data()),
                                       &size, out.data()))
                std::abort();
            out.resize(size);
            compressed.push_back(std::move(out));
        }
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries.push_back({paths[i], compressed[i], contents[i].size()});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table table;
    static const core::EmbeddedFiles files(table.entries);
    const std::string address(reinterpret_cast<const char*>(data), size);
    auto path = platform::linux_backend::embedded_path_of(address.c_str());
    if (!path) return 0;
    auto file = files.look_up(*path);
    (void)core::mime_type(*path);
    for (std::size_t i = 0; i < table.paths.size(); ++i) {
        if (*path != table.paths[i]) continue;
        if (!file || *file != table.contents[i]) {
            std::fprintf(stderr, "embedded address fuzz: %s lost its file\n", path->c_str());
            std::abort();
        }
        return 0;
    }
    if (file) {
        std::fprintf(stderr, "embedded address fuzz: %s is in no entry but gave a file\n", path->c_str());
        std::abort();
    }
    return 0;
}
