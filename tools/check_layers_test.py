#!/usr/bin/python3
"""Self-test of check_layers.py on small made-up source trees."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# A tree that keeps every rule: core and platform headers used where allowed,
# the toolkit only in platform/linux, app/ and main.cpp reaching into rooms.
CLEAN = {
    "core/lib/clock.h": "#pragma once\n#include <chrono>\n",
    "core/api/http.cpp": '#include "core/lib/clock.h"\n#include <curl/curl.h>\n#include <nlohmann/json.hpp>\n',
    "platform/platform.h": '#include "core/lib/clock.h"\n',
    "platform/linux/shell_gtk.cpp": '#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include "platform/platform.h"\n',
    "desktop/app/app_main.h": "#pragma once\n",
    "desktop/app/app_main.cpp": '#include "desktop/app/app_main.h"\n#include "desktop/base/state.h"\n',
    "desktop/base/state.h": '#pragma once\n#include "platform/platform.h"\n#include "core/lib/clock.h"\n',
    "desktop/base/state.cpp": '#include "state.h"\n',
    "desktop/main.cpp": '#include "desktop/app/app_main.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def run_checker(self, extra):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **extra}.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as out:
                    out.write(text)
            done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
            return done.returncode, done.stderr

    def test_a_tree_that_keeps_the_rules_passes(self):
        code, errors = self.run_checker({})
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, "")

    def test_each_broken_rule_is_named_with_file_and_line(self):
        cases = [
            # (file, text, expected line in the report)
            ("core/lib/bad.cpp", '#include <vector>\n#include "desktop/base/state.h"\n',
             "core/lib/bad.cpp:2: core/ includes nothing from platform/ or desktop/"),
            ("core/lib/bad.cpp", '#include "platform/platform.h"\n',
             "core/lib/bad.cpp:1: core/ includes nothing from platform/ or desktop/"),
            ("core/api/bad.cpp", '#include "../../desktop/base/state.h"\n',
             "core/api/bad.cpp:1: core/ includes nothing from platform/ or desktop/"),
            ("platform/fake/bad.cpp", '  #  include "desktop/app/app_main.h"\n',
             "platform/fake/bad.cpp:1: platform/ includes nothing from desktop/"),
            ("desktop/base/bad.cpp", "#include <gtk/gtk.h>\n",
             "desktop/base/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("desktop/app/bad.cpp", "#include <glib.h>\n",
             "desktop/app/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("core/audio/bad.cpp", "\n\n#include <pulse/simple.h>\n",
             "core/audio/bad.cpp:3: core/ and desktop/ include no GTK"),
            ("desktop/system/bad.cpp", '#include "gio/gio.h"\n',
             "desktop/system/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("desktop/shortcuts/bad.cpp", "#include <X11/Xlib.h>\n",
             "desktop/shortcuts/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("desktop/windows/bad.cpp", "#include <webkit2/webkit2.h>\n",
             "desktop/windows/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("desktop/tray/bad.cpp", "#include <libayatana-appindicator/app-indicator.h>\n",
             "desktop/tray/bad.cpp:1: core/ and desktop/ include no GTK"),
            ("desktop/base/bad.h", '#include "desktop/app/app_main.h"\n',
             "desktop/base/bad.h:1: a feature room of desktop/ never includes desktop/app/"),
            ("desktop/commands/sub/bad.cpp", '#include "../../app/app_main.h"\n',
             "desktop/commands/sub/bad.cpp:1: a feature room of desktop/ never includes desktop/app/"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                code, errors = self.run_checker({path: text})
                self.assertEqual(code, 1, errors)
                self.assertIn(expected, errors)

    def test_every_broken_include_is_reported(self):
        code, errors = self.run_checker({
            "core/a.cpp": '#include "desktop/base/state.h"\n',
            "desktop/base/b.cpp": '#include "desktop/app/app_main.h"\n#include <X11/Xlib.h>\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual(len([line for line in errors.splitlines() if ": #include" in line]), 3, errors)


if __name__ == "__main__":
    unittest.main()
