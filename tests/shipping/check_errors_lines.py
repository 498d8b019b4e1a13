#!/usr/bin/env python3
"""Reads every header's "Errors:" paragraph against what the header declares.

The house conventions (docs/architecture.md, "Errors"): (a) a [[nodiscard]]
bool, true = done; (b) an int, 0 or a negative code; (c) a std::optional or a
pointer that may be null; (d) void, or a value that is always there. A
function's return type gives its letter:

  void, a value, a bool without [[nodiscard]]   (d)
  [[nodiscard]] bool                            (a)
  int, long, ssize_t                            (b)
  std::optional<...>, T*                        (c)

Each function passes when its letter is named in the paragraph; an int or a
value or a pointer that is no convention's (an exit status, a result record,
a documented int, a pointer that is never null) passes when the paragraph
names the function itself, as the module's kept result. Each letter the paragraph names must be some function's, so a
line cannot claim a convention nobody follows. A header that declares no
function says so without a letter.

Usage: check_errors_lines.py SOURCE_DIR
Headers listed in tests/shipping/errors_lines_pending.txt ("path: reason") are
reported but do not fail the check while their modules are reworked.
"""

import pathlib
import re
import subprocess
import sys

LETTERS = "abcd"
INT_TYPES = {"int", "long", "ssize_t", "int32_t", "int64_t", "std::int32_t", "std::int64_t"}
# Words the return type cannot end in: a constructor's or a record's keyword.
NOT_TYPES = {"explicit", "inline", "static", "constexpr", "virtual", "struct", "class", "enum", "return", "new"}
SKIP_WORDS = ("using ", "typedef ", "return ", "friend ", "static_assert")


def errors_paragraph(text):
    """The comment lines from "// Errors:" to the next blank comment line, other
    tag ("// Names:") or code line; None when there is none, or more than one."""
    lines = text.splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.startswith("// Errors:"):
            paragraph = [line[3:]]
            for following in lines[i + 1 :]:
                body = following[2:].strip() if following.startswith("//") else None
                if body is None or body == "" or re.match(r"[A-Z][a-z]+:", body):
                    break
                paragraph.append(body)
            found.append(" ".join(paragraph))
    return found[0] if len(found) == 1 else None


def strip_code(text):
    """The header without comments, string and character literals, and
    preprocessor lines, so that only declarations are left to read."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\])*'", "''", text)
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


FUNCTION = re.compile(
    r"^(?:template\s*<[^;{]*?>\s*)?"
    r"(?P<attributes>(?:\[\[\w+\]\]\s*)*)"
    r"(?:(?:inline|static|constexpr|extern|virtual|explicit)\s+)*"
    r"(?P<ret>[A-Za-z_][\w:<>,\s\*&]*?[\w>\*&])(?:\s+|(?<=[>\*&]))"
    r"(?:\w+::)*(?P<name>~?[A-Za-z_]\w*)\s*\((?P<args>.*)\)\s*"
    r"(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:=\s*(?:0|default|delete)\s*)?$",
    re.S,
)


def declarations(code):
    """(return type, name, nodiscard) of every function the header declares or
    defines, at namespace scope or in a record; bodies are not read."""
    found = []
    start = 0
    parens = 0
    opened = []  # for each open brace: whether what it holds are declarations
    for i, c in enumerate(code):
        if c in "([":
            parens += 1
        elif c in ")]":
            parens -= 1
        if parens > 0 or c not in ";{}":
            continue
        statement = re.sub(r"^(?:(?:public|private|protected)\s*:\s*)+", "", " ".join(code[start:i].split()))
        start = i + 1
        in_body = bool(opened) and not opened[-1]
        match = None
        if not in_body and statement and not statement.startswith(SKIP_WORDS):
            match = FUNCTION.match(statement)
        if c == "{":
            # A function's body, an initializer's braces and whatever they hold are not read.
            opened.append(match is None and not in_body and not statement.endswith("="))
        elif c == "}" and opened:
            opened.pop()
        if match is None:
            continue
        name = match.group("name")
        ret = " ".join(match.group("ret").split())
        if name.startswith(("operator", "~")) or ret.split()[-1] in NOT_TYPES:
            continue
        found.append((ret, name, "nodiscard" in match.group("attributes")))
    return found


def letter_of(ret, nodiscard):
    words = ret.replace("const ", "").replace("static ", "").strip()
    if "std::optional" in words or words.endswith("*"):
        return "c"
    if words == "bool":
        return "a" if nodiscard else "d"
    if words in INT_TYPES:
        return "b"
    return "d"


def check_header(path, text):
    """The problems of one header, each a line."""
    paragraph = errors_paragraph(text)
    if paragraph is None:
        return ["no single \"Errors:\" paragraph"]
    named_letters = set(re.findall(r"\(([abcd])\)", paragraph))
    words = set(re.findall(r"[A-Za-z_]\w*", paragraph))
    functions = declarations(strip_code(text))
    problems = []
    if not functions:
        if named_letters:
            problems.append("declares no function, yet names (" + ", ".join(sorted(named_letters)) + ")")
        return problems
    if not named_letters:
        problems.append("names none of the conventions (a)-(d)")
    used = set()
    for ret, name, nodiscard in functions:
        letter = letter_of(ret, nodiscard)
        used.add(letter)
        if letter in named_letters:
            continue
        # An int, a value or a pointer that no convention's is the header's own
        # kept result when the paragraph names the function.
        may_be_kept = letter == "b" or (letter == "d" and ret != "void") or (letter == "c" and ret.endswith("*"))
        if name in words and may_be_kept:
            continue
        problems.append(f"{name} returns {'[[nodiscard]] ' if nodiscard else ''}{ret}: ({letter}) is not named"
                        + (" (nor is the function, as a kept result)" if may_be_kept else ""))
    for letter in sorted(named_letters - used):
        problems.append(f"names ({letter}), which no function here follows")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    pending_file = root / "tests" / "shipping" / "errors_lines_pending.txt"
    pending = {}
    if pending_file.exists():
        for line in pending_file.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                path, _, reason = line.partition(":")
                pending[path.strip()] = reason.strip()
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard",
                             "*.h"], capture_output=True, text=True, check=True).stdout.split()
    headers = sorted(set(listed))
    failed = 0
    confirmed = 0
    for header in headers:
        path = root / header
        if not path.exists():
            continue
        problems = check_header(header, path.read_text())
        if not problems:
            confirmed += 1
            if header in pending:
                print(f"{header}: passes; take it off {pending_file.name}")
                failed += 1
            continue
        if header in pending:
            print(f"{header}: pending ({pending[header]}): " + "; ".join(problems))
            continue
        failed += 1
        for problem in problems:
            print(f"{header}: {problem}")
    for header in sorted(set(pending) - set(headers)):
        print(f"{header}: listed in {pending_file.name} but no such header")
        failed += 1
    print(f"{confirmed} of {len(headers)} headers' Errors: lines agree with their declarations")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
