/*
 * Describes the program to the shell: its identity, the content policy for its pages, the settings
 * window's rights, and the window icon. It also gives access to the files embedded at build time.
 * build_app_context gathers these into an AppContext, and shell_config turns that into the shell's
 * configuration.
 */
#include "desktop/windows/app_context.h"

#include <span>

namespace orlavine::generated {
// Tables of embedded entries from the generated namespace, wrapped here in EmbeddedFiles.
std::span<const core::EmbeddedEntry> ui_file_table();
std::span<const core::EmbeddedEntry> icon_file_table();
}  // namespace orlavine::generated

namespace orlavine::desktop {

// Scripts and styles must come from the pages' own origin, and images may also be data URLs or
// from one https host pattern. Plugins, base tags and form submission are all refused.
std::string content_security_policy() {
    return "default-src 'self'; "
           "style-src 'self'; "
           "img-src 'self' data: https://*.googleusercontent.com; "
           "script-src 'self'; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "form-action 'none'";
}

core::EmbeddedFiles ui_files() { return core::EmbeddedFiles(generated::ui_file_table()); }

namespace {

// The largest of the program's icons that is there.
std::optional<std::string> window_icon() {
    core::EmbeddedFiles icons(generated::icon_file_table());
    // The names are tried from the largest size down; if none is embedded, the window has no icon.
    for (const char* name : {"/128x128@2x.png", "/128x128.png", "/icon.png", "/32x32.png"})
        if (auto png = icons.look_up(name)) return png;
    return std::nullopt;
}

}  // namespace

// The capability grants only the settings window the right to close itself and to start a drag.
AppContext build_app_context(core::EmbeddedFiles files) {
    return AppContext{
        .product_name = kProductName,
        .executable_name = kExecutableName,
        .version = kVersion,
        .identifier = kIdentifier,
        .content_security_policy = content_security_policy(),
        .capability =
            Capability{
                .identifier = "orlavine-desktop",
                .description = "Orlavine for the desktop: dictation into any app.",
                .windows = {"settings"},
                .close_window = true,
                .start_dragging = true,
            },
        .window_icon_png = window_icon(),
        .files = files,
    };
}

platform::ShellConfig shell_config(const AppContext& context) {
    platform::ShellConfig config;
    config.product_name = context.product_name;
    config.identifier = context.identifier;
    config.content_security_policy = context.content_security_policy;
    // The window list is passed on only when both rights are granted; otherwise no window gets
    // either.
    if (context.capability.close_window && context.capability.start_dragging)
        config.windows_that_close_and_drag = context.capability.windows;
    // The lambda holds its own copy of the file table, so lookups do not depend on `context`
    // outliving the config.
    config.look_up_file = [files = context.files](std::string_view path) { return files.look_up(path); };
    config.window_icon_png = context.window_icon_png;
    return config;
}

}  // namespace orlavine::desktop
