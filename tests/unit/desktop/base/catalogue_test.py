#!/usr/bin/python3
"""The catalogue itself: the sources under i18n/ and the script the build made
from them (its path is the first argument)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
SOURCES = os.path.join(TOP, "i18n")
GENERATOR = os.path.join(TOP, "tools", "gen_i18n.py")
SCRIPT = None  # set from the command line

CODES = ["en", "de", "fr", "es", "es-419", "it", "pt-BR", "pt-PT", "pl", "nl", "el", "cs", "sv", "hu", "uk", "ru"]
ENGLISH_KEYS = 345
ES_419 = {
    "keys.shift", "desktop.notify.failed", "desktop.notify.outOfTime.title", "desktop.notify.outOfFree.title",
    "desktop.setup.acct.codeSentTo", "desktop.setup.paste.openNew", "desktop.setup.ready.addExtension",
    "desktop.settings.codeSent", "desktop.mic.info1", "desktop.startup.desc", "desktop.startup.rowText",
}
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")


def load(code):
    with open(os.path.join(SOURCES, f"{code}.json"), encoding="utf-8") as f:
        return json.load(f)


def placeholders(text):
    return sorted(set(PLACEHOLDER.findall(text)))


class Sources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCES, "languages.json"), encoding="utf-8") as f:
            cls.languages = json.load(f)
        cls.texts = {entry["code"]: load(entry["code"]) for entry in cls.languages}
        cls.english = cls.texts["en"]

    def full_languages(self):
        return [e["code"] for e in self.languages if "variantOf" not in e]

    def test_languages_in_their_order(self):
        self.assertEqual([e["code"] for e in self.languages], CODES)
        self.assertEqual([e for e in self.languages if "variantOf" in e], [{"code": "es-419", "variantOf": "es"}])

    def test_english_is_complete(self):
        self.assertEqual(len(self.english), ENGLISH_KEYS)
        empty = [key for key, text in self.english.items() if not text.strip()]
        self.assertEqual(empty, [])

    def test_every_full_language_has_exactly_the_english_keys_once_filled(self):
        for code in self.full_languages():
            with self.subTest(code=code):
                keys = set(self.texts[code])
                self.assertLessEqual(keys, set(self.english), "keys English does not have")
                # A language not translated yet holds its locale only and
                # falls back to English; once filled, it is filled whole.
                if keys - {"meta.locale"}:
                    self.assertEqual(sorted(set(self.english) - keys), [], "keys still missing")
                self.assertEqual(self.texts[code].get("meta.locale"), code)

    def test_latin_american_spanish_holds_only_its_eleven(self):
        keys = set(self.texts["es-419"])
        self.assertLessEqual(keys, ES_419)
        if keys:
            self.assertEqual(keys, ES_419)
        self.assertNotIn("meta.locale", keys)

    def test_placeholders_match_english(self):
        for code, texts in self.texts.items():
            for key, text in texts.items():
                with self.subTest(code=code, key=key):
                    self.assertEqual(placeholders(text), placeholders(self.english[key]))

    def test_texts_are_plain_text(self):
        for code, texts in self.texts.items():
            for key, text in texts.items():
                with self.subTest(code=code, key=key):
                    self.assertIsInstance(text, str)
                    self.assertNotIn("<", text)

    def test_dates(self):
        for code, texts in self.texts.items():
            with self.subTest(code=code):
                if "desktop.date.months" in texts:
                    months = texts["desktop.date.months"].split(",")
                    self.assertEqual(len(months), 12)
                    self.assertTrue(all(m.strip() for m in months), months)
                if "desktop.date.dayMonth" in texts:
                    self.assertEqual(placeholders(texts["desktop.date.dayMonth"]), ["day", "month"])


class Script(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCRIPT, "rb") as f:
            cls.raw = f.read()
        cls.text = cls.raw.decode("utf-8")

    def test_two_lines_each_ending_with_a_line_feed(self):
        lines = self.text.split("\n")
        self.assertEqual(len(lines), 3, "two lines and nothing after the last line feed")
        self.assertEqual(lines[2], "")
        self.assertTrue(lines[0].startswith("//") and "i18n/" in lines[0] and "not edit" in lines[0], lines[0])
        self.assertTrue(lines[1].startswith("globalThis.ORL_I18N_DATA = {"))
        self.assertTrue(lines[1].endswith("};"))

    def test_compact_json_without_escapes(self):
        body = self.text.split("\n")[1][len("globalThis.ORL_I18N_DATA = "):-1]
        self.assertNotIn("\\u", body)
        data = json.loads(body)
        self.assertEqual(json.dumps(data, ensure_ascii=False, separators=(",", ":")), body)
        self.assertEqual(list(data), ["languages", "catalogs"])
        self.assertEqual([e["code"] for e in data["languages"]], CODES)
        english = data["catalogs"]["en"]
        self.assertEqual(len(english), ENGLISH_KEYS)
        self.assertTrue(all("." not in key for key in english), "stored keys use _ for .")
        self.assertEqual(english["desktop_notify_ready"], "Orlavine is ready")
        self.assertIn("“", english["setup_mic_speak_text"], "typographic characters as themselves")

    def test_matches_the_sources(self):
        with tempfile.TemporaryDirectory(prefix="orlavine-catalogue-") as out:
            fresh = os.path.join(out, "i18n-data.js")
            done = subprocess.run([sys.executable, GENERATOR, "--sources", SOURCES, "--script", fresh],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(fresh, "rb") as f:
                self.assertEqual(f.read(), self.raw, "the built script is not what the sources give; rebuild")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: catalogue_test.py BUILT_i18n-data.js")
    SCRIPT = sys.argv.pop(1)
    unittest.main()
