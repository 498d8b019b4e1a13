#!/usr/bin/env python3
"""Fails when docs/reference.md does not show a line the daemons print. Every
string literal of a print call (printf, fprintf, fputs, puts, perror, and the
snprintf that builds a line) in the daemons' sources is cut at its conversions
(%s, %d, ...); each fixed piece with some words in it must stand in the
reference, where the conversions are written as PATH, TEXT, N and the like.

    check_printed_lines.py SOURCE_DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
folders = ("volume_daemon", "button_daemon", "common")

call = re.compile(r"\b(?:std::)?(printf|fprintf|fputs|puts|perror|snprintf)\s*\(")
literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
conversion = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.\d+|\.\*)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp%]")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def statement_after(text, start):
    """The call's text up to the ';' that ends the statement."""
    depth = 0
    i = start
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
        i += 1
    return text[start:]


def unescape(s):
    return s.replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\").replace("\\t", "\t")


pieces = {}  # piece -> where
for folder in folders:
    for path in sorted((root / folder).glob("*.cpp")):
        text = strip_comments(path.read_text())
        for m in call.finditer(text):
            body = statement_after(text, m.end() - 1)
            # Adjacent literals are one string.
            joined = re.sub(r'"\s*\n\s*"', "", body)
            for lit in literal.findall(joined):
                for piece in conversion.split(unescape(lit)):
                    piece = piece.strip(" \n")
                    if len(re.findall(r"[A-Za-z]", piece)) < 3:
                        continue
                    for line in piece.split("\n"):
                        line = line.strip()
                        if len(re.findall(r"[A-Za-z]", line)) >= 3:
                            pieces.setdefault(line, path.relative_to(root))

if len(pieces) < 40:
    print(f"check_printed_lines: only {len(pieces)} pieces found; the patterns here need updating", file=sys.stderr)
    sys.exit(1)

reference = (root / "docs" / "reference.md").read_text()
missing = [f"  {p!r} (printed in {w})" for p, w in sorted(pieces.items()) if p not in reference]
print(f"{len(pieces)} printed pieces from the sources")
if missing:
    print("docs/reference.md does not show:\n" + "\n".join(missing), file=sys.stderr)
    sys.exit(1)
