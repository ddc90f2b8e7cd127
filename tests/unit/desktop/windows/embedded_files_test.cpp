// The embedded-file table of ui/: found by exact path only, and every file
// comes back byte for byte as it is in the source tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/embed/embedded_files.h"
#include "desktop/base/catalogue_script.h"
#include "desktop/base/i18n.h"
#include "desktop/windows/app_context.h"

namespace {

using namespace orlavine;

// Reads in binary so the bytes compare exactly with the embedded copy; a file that cannot be
// opened reads as empty.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(EmbeddedFiles, EveryFileOfUiRoundTrips) {
    auto files = desktop::ui_files();
    std::filesystem::path root = std::filesystem::path(ORLAVINE_SOURCE_DIR) / "ui";
    std::size_t on_disk = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Only regular files that are not dot-files are expected to be embedded.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        ++on_disk;
        // The key is "/" plus the path relative to ui/ with forward slashes, so
        // ui/shared/mic-picker.js becomes "/shared/mic-picker.js".
        std::string path = "/" + std::filesystem::relative(entry.path(), root).generic_string();
        auto bytes = files.look_up(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, read(entry.path())) << path;
    }
    // ... and the catalogue script, which the build makes.
    EXPECT_EQ(files.list().size(), on_disk + 1);
    // Keeps the round trip from passing vacuously on an empty ui/ folder.
    EXPECT_GT(on_disk, 0u);
}

TEST(EmbeddedFiles, PagesGetTheCatalogueTheBackEndReads) {
    auto served = desktop::ui_files().look_up("/i18n-data.js");
    ASSERT_TRUE(served);
    // The page script is the same text the back end builds, so pages and back end read one
    // catalogue.
    EXPECT_EQ(*served, desktop::i18n_catalogue_script());
    auto data = desktop::load_i18n_from(*served, {"en"});
    ASSERT_TRUE(data.catalogue.is_object());
    // The catalogue lists 16 language codes.
    EXPECT_EQ(data.codes.size(), 16u);
    EXPECT_EQ(desktop::translate_in(data, "desktop.tray.quit"), "Quit Orlavine");
    // Placeholders such as {version} are filled from the given pairs.
    EXPECT_EQ(desktop::translate_in(data, "desktop.version", {{"version", "0.1.67"}}), "Version 0.1.67");
}

TEST(EmbeddedFiles, LookupIsByExactPath) {
    auto files = desktop::ui_files();
    EXPECT_TRUE(files.look_up("/settings.html"));
    // There is no index fallback, and no normalising of the leading slash, trailing slash, case,
    // query, dot segments or parent steps.
    for (const char* path : {"/index.html", "/", "", "settings.html", "/settings.html/", "/SETTINGS.HTML",
                             "/settings.html?x=1", "/./settings.html", "/../ui/settings.html"})
        EXPECT_FALSE(files.look_up(path)) << path;
}

TEST(EmbeddedFiles, DamagedEntryGivesNothingAndSaysSo) {
    static const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
    static const unsigned char short_text[] = {0x8b, 0x00, 0x80, 'h', 'i', 0x03};  // "hi", claimed longer below
    // Each entry pairs packed bytes with a declared unpacked size. /b.txt and /c.txt share bytes
    // but declare 5 and 2, and only /c.txt, whose size fits, yields text.
    const core::EmbeddedEntry entries[] = {
        {"/a.js", {garbage, sizeof garbage}, 10},
        {"/b.txt", {short_text, sizeof short_text}, 5},
        {"/c.txt", {short_text, sizeof short_text}, 2},
    };
    core::EmbeddedFiles files(entries);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(files.look_up("/a.js"));
    EXPECT_FALSE(files.look_up("/b.txt"));
    // Each damaged lookup writes exactly one prefixed line to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] embedded file /a.js: damaged\n[orlavine] embedded file /b.txt: damaged\n");
    EXPECT_EQ(files.look_up("/c.txt"), "hi");
}

TEST(EmbeddedFiles, MediaTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/settings.html", "text/html; charset=utf-8"},
        {"/shared/mic-picker.js", "text/javascript; charset=utf-8"},
        {"/desktop.css", "text/css; charset=utf-8"},
        {"/images/tray-kde.png", "image/png"},
        {"/fonts/inter-latin-wght-normal.woff2", "font/woff2"},
        {"/fonts/Inter-LICENSE.txt", "text/plain; charset=utf-8"},
        {"/IMAGE.PNG", "image/png"},
        {"/noextension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    // The media type is chosen from the extension regardless of case. No extension, or a dot only
    // in a directory name, gives application/octet-stream.
    for (const auto& [path, type] : cases) EXPECT_EQ(core::mime_type(path), type) << path;
}

TEST(AppContext, PolicyAndIdentity) {
    auto context = desktop::build_app_context(desktop::ui_files());
    EXPECT_EQ(context.product_name, "Orlavine");
    EXPECT_EQ(context.version, ORLAVINE_VERSION);
    EXPECT_EQ(context.identifier, "app.orlavine.desktop");
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; style-src 'self'; img-src 'self' data: https://*.googleusercontent.com; "
              "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'");
    // The shell config lists settings as the only window that closes and drags, and it resolves
    // files through the same exact-path table.
    auto config = desktop::shell_config(context);
    EXPECT_EQ(config.windows_that_close_and_drag, std::vector<std::string>{"settings"});
    EXPECT_TRUE(config.look_up_file("/settings.html"));
    EXPECT_FALSE(config.look_up_file("/index.html"));
}

}  // namespace
