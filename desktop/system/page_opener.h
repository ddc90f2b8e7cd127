#pragma once
// Opens web pages in the person's browser, in a new window in front when the
// default browser is one known to take "--new-window".

#include <expected>
#include <string>

#include "platform/browser.h"

namespace orlavine::desktop {

// The product web site's help page, opened by the tray menu and the pages'
// Help link alike.
inline constexpr const char* kHelpPageAddress = "https://orlavine.app/help.html";

// Opens only http and https addresses; any other is refused with the error
// "not a web address" and reaches nothing. Starts the default browser
// directly with "--new-window" and the address when it is a known browser;
// otherwise (and when that fails, with a line on standard error) opens the
// address the system's usual way, whose error text it returns. Callable from
// any thread; never waits for the browser.
std::expected<void, std::string> open_page(const std::string& address);

// Body of the thread that waits for a started browser to end.
void reap_browser(platform::Browser& browser, platform::StartedProcess process);

}  // namespace orlavine::desktop
