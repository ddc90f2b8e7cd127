#!/usr/bin/python3
"""Builds the message catalogue script from the sources under i18n/.

i18n/languages.json lists the languages in their order (a variant names the
language that backs it up with "variantOf"); i18n/<code>.json holds one
language's texts as an object from dotted key to text.

Writes:
  --script FILE  the two-line catalogue script the pages load (i18n-data.js)
  --cpp FILE     the same bytes as a C++ source, for the back end
"""

import argparse
import json
import os
import re
import sys

KEY = re.compile(r"^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)*(__[a-z]+)?$")
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")
COMMENT = "// Generated from the catalogue sources under i18n/ by tools/gen_i18n.py. Do not edit.\n"


class SourceError(Exception):
    pass


def load_strict(path):
    """A JSON file whose objects may not repeat a key."""

    def pairs(items):
        obj = {}
        for key, value in items:
            if key in obj:
                raise SourceError(f"{path}: key {key!r} appears twice")
            obj[key] = value
        return obj

    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f, object_pairs_hook=pairs)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SourceError(f"{path}: {e}") from None


def read_languages(source_dir):
    path = os.path.join(source_dir, "languages.json")
    entries = load_strict(path)
    if not isinstance(entries, list) or not entries:
        raise SourceError(f"{path}: expected a non-empty array of languages")
    languages = []
    codes = set()
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("code"), str) or not entry["code"]:
            raise SourceError(f"{path}: every language needs a \"code\" text")
        unknown = set(entry) - {"code", "variantOf"}
        if unknown:
            raise SourceError(f"{path}: {entry['code']}: unknown members {sorted(unknown)}")
        code = entry["code"]
        if code in codes:
            raise SourceError(f"{path}: language {code} listed twice")
        if "variantOf" in entry and entry["variantOf"] not in codes:
            raise SourceError(f"{path}: {code} is a variant of {entry.get('variantOf')!r}, which is not listed before it")
        codes.add(code)
        languages.append({k: entry[k] for k in ("code", "variantOf") if k in entry})
    if "en" not in codes:
        raise SourceError(f"{path}: the catalogue needs English (en)")
    return languages


def read_texts(source_dir, code):
    path = os.path.join(source_dir, f"{code}.json")
    texts = load_strict(path)
    if not isinstance(texts, dict):
        raise SourceError(f"{path}: expected an object from key to text")
    for key, text in texts.items():
        if not KEY.match(key):
            raise SourceError(f"{path}: {key!r} is not a dotted key of lowerCamelCase words")
        if not isinstance(text, str):
            raise SourceError(f"{path}: {key}: the text must be a string")
    return texts


def build_catalogue(source_dir):
    languages = read_languages(source_dir)
    known = {entry["code"] for entry in languages} | {"languages"}
    strays = sorted(
        name for name in os.listdir(source_dir) if name.endswith(".json") and name[: -len(".json")] not in known
    )
    if strays:
        raise SourceError(f"{source_dir}: files of languages that languages.json does not list: {strays}")

    english = read_texts(source_dir, "en")
    catalogs = {}
    for entry in languages:
        code = entry["code"]
        texts = english if code == "en" else read_texts(source_dir, code)
        for key, text in texts.items():
            if key not in english:
                raise SourceError(f"{code}.json: {key} has no English text")
            extra = set(PLACEHOLDER.findall(text)) - set(PLACEHOLDER.findall(english[key]))
            if extra:
                raise SourceError(f"{code}.json: {key} uses placeholders the English text lacks: {sorted(extra)}")
        catalogs[code] = {key.replace(".", "_"): text for key, text in texts.items()}
    return {"languages": languages, "catalogs": catalogs}


def script_text(catalogue):
    body = json.dumps(catalogue, ensure_ascii=False, separators=(",", ":"))
    return COMMENT + "globalThis.ORL_I18N_DATA = " + body + ";\n"


def cpp_literal_lines(data, width=120):
    """The bytes as adjacent narrow string literals; every byte that is not
    plain printable ASCII is written as a three-digit octal escape, which can
    never run into the next character."""
    lines = []
    line = []
    for byte in data:
        ch = chr(byte)
        if byte < 0x20 or byte >= 0x7F or ch in '"\\?':
            line.append(f"\\{byte:03o}")
        else:
            line.append(ch)
        if len(line) >= width:
            lines.append('    "' + "".join(line) + '"')
            line = []
    if line or not lines:
        lines.append('    "' + "".join(line) + '"')
    return lines


def cpp_text(script):
    data = script.encode("utf-8")
    return (
        "// Generated by tools/gen_i18n.py from the catalogue sources under i18n/. Do not edit.\n"
        '#include "desktop/base/catalogue_script.h"\n\n'
        "namespace orlavine::desktop {\n\n"
        "namespace {\n"
        "constexpr char kScript[] =\n" + "\n".join(cpp_literal_lines(data)) + ";\n"
        "}  // namespace\n\n"
        f"std::string_view i18n_catalogue_script() {{ return std::string_view(kScript, {len(data)}); }}\n\n"
        "}  // namespace orlavine::desktop\n"
    )


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True, help="the i18n/ folder")
    parser.add_argument("--script", help="where to write i18n-data.js")
    parser.add_argument("--cpp", help="where to write the C++ source")
    args = parser.parse_args(argv)
    try:
        catalogue = build_catalogue(args.sources)
    except SourceError as e:
        print(f"gen_i18n: {e}", file=sys.stderr)
        return 1
    script = script_text(catalogue)
    if args.script:
        write_if_changed(args.script, script)
    if args.cpp:
        write_if_changed(args.cpp, cpp_text(script))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
