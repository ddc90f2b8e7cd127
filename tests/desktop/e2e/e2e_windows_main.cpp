// The window host, built for the end-to-end tests: the shipped host, plus,
// with ORLAVINE_TEST_PROBE_FILE set (the program passes its environment on),
// a report a few times a second of where the settings page's controls are and
// what they show, written into that file (JSON), so that a test can click
// them as a person would: a few named controls, every pressable button (also
// those of the setup layer over the page) and the layer's step and state.
// With ORLAVINE_TEST_HOST_STOP_FILE naming a file that exists, the host takes
// the file away and stops itself (SIGSTOP) before it reads anything, so that
// a test can play a host that is slow to answer and continue it when it likes.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/windows/settings_window.h"
#include "platform/linux/window_host.h"

namespace {

// The page cannot answer a script run from outside, so the probe reports by
// asking to leave for an address the window refuses; the refusal hands the
// address, and with it the report, to the program.
constexpr const char* kProbePrefix = "https://probe.invalid/#";
constexpr const char* kProbeScript = R"((() => {
  // Asking to leave while a page still loads, or before the first one
  // started, would stop its loading.
  if (location.protocol === 'about:' || document.readyState !== 'complete') return;
  const rect = (selector) => {
    const element = document.querySelector(selector);
    if (!element || !element.getClientRects().length) return null;
    const r = element.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  const sounds = document.getElementById('sounds');
  const report = {
    page: document.documentElement.dataset.page || '',
    width: innerWidth, height: innerHeight, scale: devicePixelRatio,
    soundsReady: Boolean(sounds && !sounds.disabled), soundsOn: Boolean(sounds && sounds.checked),
    general: rect('.nav-item[data-page="general"]'), sounds: rect('#sounds'),
    shortcuts: rect('.nav-item[data-page="shortcuts"]'),
    capturing: document.querySelector('.shortcut-row.is-capturing')?.dataset.row || '',
    shortcutStatus: document.getElementById('shortcut-status')?.textContent || '',
    focused: document.hasFocus(),
    buttons: [], layer: null,
  };
  // Every button a person could press now, in this page and in the layers
  // over it (same-origin frames, whose rects are offset by the frame's place).
  const collect = (doc, dx, dy) => {
    for (const b of doc.querySelectorAll('button')) {
      if (b.disabled || !b.getClientRects().length) continue;
      if (doc.defaultView.getComputedStyle(b).visibility === 'hidden') continue;
      const r = b.getBoundingClientRect();
      report.buttons.push({ id: b.id, text: b.textContent.trim(),
        x: r.left + dx, y: r.top + dy, width: r.width, height: r.height });
    }
  };
  collect(document, 0, 0);
  const frame = document.querySelector('iframe.setup-layer');
  const inner = frame && frame.contentDocument;
  if (inner && frame.getClientRects().length) {
    const f = frame.getBoundingClientRect();
    const style = getComputedStyle(frame);
    const dx = f.left + frame.clientLeft + parseFloat(style.paddingLeft || 0);
    const dy = f.top + frame.clientTop + parseFloat(style.paddingTop || 0);
    collect(inner, dx, dy);
    const shown = inner.querySelector('.step[data-step]:not([hidden])');
    report.layer = { step: shown ? shown.dataset.step : '', state: shown ? (shown.dataset.state || '') : '' };
  }
  location.href = 'https://probe.invalid/#' + encodeURIComponent(JSON.stringify(report));
})();)";

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void start_probe(orlavine::platform::linux_backend::GtkShell& shell, std::filesystem::path file) {
    shell.on_navigation_refused([file](std::string, std::string uri) {
        if (!uri.starts_with(kProbePrefix)) return;
        auto partial = file;
        partial += ".part";
        std::ofstream(partial) << percent_decoded(uri.substr(std::char_traits<char>::length(kProbePrefix)));
        std::filesystem::rename(partial, file);
    });
    std::thread([&shell] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            shell.run_on_main([&shell] { shell.run_script(orlavine::desktop::kSettingsLabel, kProbeScript); });
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* stop = std::getenv("ORLAVINE_TEST_HOST_STOP_FILE")) {
        std::error_code error;
        if (std::filesystem::remove(stop, error)) std::raise(SIGSTOP);
    }
    const char* probe = std::getenv("ORLAVINE_TEST_PROBE_FILE");
    return orlavine::platform::linux_backend::window_host_main(
        argc, argv, [probe](orlavine::platform::linux_backend::GtkShell& shell) {
            if (probe) start_probe(shell, probe);
        });
}
