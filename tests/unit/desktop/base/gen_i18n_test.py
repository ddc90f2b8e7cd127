#!/usr/bin/python3
"""The catalogue generator: the script's exact form, and the source mistakes
it refuses instead of writing a broken catalogue."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tools", "gen_i18n.py")


class GenI18n(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orlavine-i18n-")
        self.sources = os.path.join(self.dir, "i18n")
        os.mkdir(self.sources)
        self.write("languages.json", '[{"code": "en"}, {"code": "de"}, {"code": "es"}, '
                                     '{"code": "es-419", "variantOf": "es"}]')
        self.write("en.json", '{"meta.locale": "en", "desktop.tray.account": "Account: {email}", '
                              '"keys.space": "Space"}')
        self.write("de.json", '{"meta.locale": "de", "desktop.tray.account": "Konto: {email}"}')
        self.write("es.json", '{"keys.space": "Espacio"}')
        self.write("es-419.json", '{}')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        with open(os.path.join(self.sources, name), "w", encoding="utf-8") as f:
            f.write(text)

    def run_generator(self):
        script = os.path.join(self.dir, "out", "i18n-data.js")
        cpp = os.path.join(self.dir, "out", "catalogue.cpp")
        done = subprocess.run([sys.executable, GENERATOR, "--sources", self.sources, "--script", script,
                               "--cpp", cpp], capture_output=True, text=True)
        return done, script, cpp

    def test_script_form(self):
        self.write("de.json", '{"meta.locale": "de", "desktop.tray.account": "Kontö: {email}"}')
        done, script, cpp = self.run_generator()
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(script, "rb") as f:
            data = f.read()
        lines = data.split(b"\n")
        self.assertEqual(len(lines), 3)  # two lines, each ending with a line feed
        self.assertEqual(lines[2], b"")
        self.assertTrue(lines[0].startswith(b"//"))
        prefix = b"globalThis.ORL_I18N_DATA = "
        self.assertTrue(lines[1].startswith(prefix))
        self.assertTrue(lines[1].endswith(b";"))
        body = lines[1][len(prefix):-1]
        self.assertNotIn(b'": ', body)  # compact
        self.assertNotIn(b', "', body)
        self.assertIn("Kontö".encode("utf-8"), body)  # written as itself, not escaped
        catalogue = json.loads(body)
        self.assertEqual(list(catalogue), ["languages", "catalogs"])
        self.assertEqual(catalogue["languages"], [{"code": "en"}, {"code": "de"}, {"code": "es"},
                                                  {"code": "es-419", "variantOf": "es"}])
        self.assertEqual(catalogue["catalogs"]["en"]["desktop_tray_account"], "Account: {email}")
        self.assertEqual(catalogue["catalogs"]["es-419"], {})
        with open(cpp, encoding="utf-8") as f:
            self.assertIn("std::string_view(kScript, %d)" % len(data), f.read())

    def test_refused_sources(self):
        cases = [
            ("repeated key", "de.json", '{"meta.locale": "de", "meta.locale": "at"}', "appears twice"),
            ("key without English", "de.json", '{"desktop.tray.acount": "Konto"}', "has no English text"),
            ("text not a string", "de.json", '{"keys.space": 1}', "must be a string"),
            ("bad key form", "de.json", '{"Keys.Space": "x"}', "lowerCamelCase"),
            ("unknown placeholder", "de.json", '{"desktop.tray.account": "Konto: {mail}"}', "placeholders"),
            ("broken JSON", "de.json", '{"keys.space": "x",}', "de.json"),
            ("stray language file", "fr.json", '{}', "does not list"),
            ("variant of nothing", "languages.json", '[{"code": "en"}, {"code": "es-419", "variantOf": "es"}]',
             "variant"),
        ]
        for name, file, text, message in cases:
            with self.subTest(name):
                self.setUp_again()
                self.write(file, text)
                done, script, _ = self.run_generator()
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(script))

    def setUp_again(self):
        self.tearDown()
        self.setUp()


if __name__ == "__main__":
    unittest.main()
