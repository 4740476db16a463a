#!/usr/bin/env python3
"""Lists the own log records that are written from a file other than their module's file.

Every own record carries the file name of the code that writes it (QLOG_* fill in
__FILE_NAME__), and a reader finds the module by that name. So a record may only be written
from one of the module files below, and inside that file from the module's own namespace (a
record of the program's start-up written from app.cpp would name `app`, not `main`).

Records of the libraries underneath (logger::write_library_log) carry no file and are not
checked. Code that writes no records may live in any file.

Usage: scripts/check_record_files.py [--root DIR]
Prints one line per record out of place and exits 1 when there is any, 0 otherwise.
"""

import argparse
import os
import re
import sys

# Module file -> the namespaces its records may be written from.
MODULE_FILES = {
    # shared foundation
    "base/paths.cpp": {"paths"},
    "base/ipc_client.cpp": {"ipc_client", "ipc_client::detail"},
    "base/locale.cpp": {"locale"},
    "base/exception_handler.cpp": {"exception_handler"},
    "logger/logger.cpp": {"logger"},
    # service
    "service/main.cpp": {""},
    "service/platform/mod.cpp": {"platform"},
    "service/service_runner.cpp": {"service_runner"},
    "service/notification_app.cpp": {"notification_app"},
    "service/vantor_client.cpp": {"vantor_client"},
    "service/token_refresh.cpp": {"token_refresh"},
    "service/event_handler.cpp": {"event_handler"},
    "service/incident.cpp": {"incident"},
    "service/ui_client.cpp": {"ui_client"},
    "service/portal_client.cpp": {"portal_client"},
    "service/http_client.cpp": {"http_client"},
    "service/db.cpp": {"db"},
    "service/config.cpp": {"config"},
    "service/exemption.cpp": {"exemption"},
    # desktop program
    # the program's start-up and its menu-bar icon (task and click)
    "ui/backend/main.cpp": {"", "view_main", "tray"},
    "ui/backend/app.cpp": {"app"},
    "ui/backend/i18n.cpp": {"i18n"},
    "ui/backend/commands.cpp": {"commands"},
    "ui/backend/svc_client.cpp": {"svc_client"},
    "ui/backend/windows.cpp": {"windows"},
    "ui/backend/embedded_assets.cpp": {"embedded_assets"},
    "ui/backend/process_util.cpp": {"process_util"},
    "ui/backend/platform/mac/locale.cpp": {"mac::locale"},
    "ui/backend/platform/mac/focus_mode.cpp": {"mac::focus_mode", "mac::focus_mode::detail"},
    "ui/backend/platform/mac/location.cpp": {"mac::location"},
    "ui/backend/platform/mac/windows.cpp": {"mac::windows"},
    "ui/backend/platform/mac/icon.cpp": {"mac::icon"},
}

SOURCE_FOLDERS = ["base", "logger", "proto", "service", "ui/backend"]
SOURCE_ENDINGS = (".cpp", ".cc", ".h", ".hpp", ".mm")

RECORD_CALL = re.compile(
    r"\b(?:QLOG_(?:TRACE|DEBUG|INFO|WARN|ERROR|AT)|write_log(?:_from_signal)?)\s*\(")
# What stands before the name in the logger's own declaration or definition of `write_log`.
DEFINITION = re.compile(r"\bvoid\s+(?:logger::)?$")
NAMESPACE = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)?\s*(\{|=)")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
RAW_START = re.compile(r'R"([^()\\\s"]{0,16})\(')
LITERALS = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')
# A character literal; a quote after a letter or digit is a digit separator (20'971'520).
CHARACTER = re.compile(r"(?<![\w'])'(?:[^'\\\n]|\\.){1,4}'")


def blank_comments(text):
    """The text with comments and raw string literals replaced by spaces (line breaks kept);
    other literals stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        raw = RAW_START.match(text, i) if text[i] == "R" and (
            i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            j = text.find(")" + raw.group(1) + '"', raw.end())
            j = n if j < 0 else j + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] == '"' or (text[i] == "'" and (i == 0 or not (text[i - 1].isalnum()
                                                                   or text[i - 1] == "_"))):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def blank_literals(text):
    """String and character literals as spaces, so that braces and names in them do not count."""
    text = LITERAL.sub(lambda m: '"' + " " * len(m.group(1)) + '"', text)
    return CHARACTER.sub(lambda m: " " * len(m.group(0)), text)


def blank_macros(text):
    """Preprocessor lines (with their continuations) as spaces: macro bodies are not calls."""
    lines = text.split("\n")
    inside = False
    for k, line in enumerate(lines):
        if inside or line.lstrip().startswith("#"):
            inside = line.rstrip().endswith("\\")
            lines[k] = " " * len(line)
    return "\n".join(lines)


def namespaces_at(code):
    """For each offset of `code`, the named namespaces around it joined by '::'."""
    opening = {m.end() - 1: m.group(1) or "" for m in NAMESPACE.finditer(code)
               if m.group(2) == "{"}
    braces = []  # per open brace: the namespace it opens ("" for any other brace)
    current = []
    result = []
    for i, c in enumerate(code):
        if c == "{":
            name = opening.get(i, "")
            braces.append(name)
            current.extend(name.split("::") if name else [])
        elif c == "}" and braces:
            name = braces.pop()
            if name:
                del current[len(current) - len(name.split("::")):]
        result.append("::".join(current))
    return result


def record_text(text, start):
    """The call's first string literal (adjacent literals joined), for the listing."""
    m = LITERALS.search(text, start, start + 600)
    return "".join(LITERAL.findall(m.group(0))) if m else ""


def scan(root):
    found = []
    for folder in SOURCE_FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = blank_macros(blank_comments(f.read()))
                code = blank_literals(text)
                spaces = None
                for m in RECORD_CALL.finditer(code):
                    line_start = code.rfind("\n", 0, m.start()) + 1
                    if DEFINITION.search(code[line_start:m.start()]):
                        continue  # the logger's own declarations and definitions
                    line = code.count("\n", 0, m.start()) + 1
                    if spaces is None:
                        spaces = namespaces_at(code)
                    found.append((rel, line, spaces[m.start()], record_text(text, m.end())))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the source tree (default: this script's tree)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    misplaced = []
    for rel, line, space, text in scan(root):
        allowed = MODULE_FILES.get(rel)
        if allowed is None:
            misplaced.append((rel, line, "not a module file", text))
        elif space not in allowed:
            misplaced.append((rel, line, f"namespace '{space}' is not this module's", text))

    for rel, line, why, text in misplaced:
        print(f'{rel}:{line}: {why}: "{text}"')
    if misplaced:
        files = sorted({m[0] for m in misplaced})
        print(f"{len(misplaced)} records in {len(files)} files are not written from their "
              f"module's file")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
