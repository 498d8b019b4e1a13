#!/usr/bin/env python3
"""The Errors: check against headers with the faults it is there to catch, and
with the forms it must let pass."""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_errors_lines  # noqa: E402

# (name, header text, a word each expected problem holds; empty: it passes)
CASES = [
    ("void throughout, yet a pointer",
     "// Errors: (d) void throughout.\n#pragma once\nvoid a();\nconst char* pull(int n);\n",
     ["pull returns const char*: (c) is not named"]),
    ("a kept int named as such",
     "// Errors: (d); run gives the exit status.\n#pragma once\nvoid a();\nint run();\n", []),
    ("an int not named",
     "// Errors: (d) nothing fails.\n#pragma once\nvoid a();\nint run();\n",
     ["run returns int: (b) is not named"]),
    ("(a) without [[nodiscard]] is not (a)",
     "// Errors: (a) false when not done, said.\n#pragma once\nbool open_it();\n",
     ["open_it returns bool: (d) is not named", "names (a), which no function here follows"]),
    ("(a) with [[nodiscard]]",
     "// Errors: (a) false when not done, said.\n#pragma once\n[[nodiscard]] bool open_it();\n", []),
    ("std::optional under (c), even when named",
     "// Errors: (d); find gives nothing.\n#pragma once\nstd::optional<int> find();\n",
     ["find returns std::optional<int>: (c) is not named", "names (d), which no function here follows"]),
    ("no letter at all",
     "// Errors: nothing here fails.\n#pragma once\nvoid a();\n",
     ["names none of the conventions", "a returns void: (d) is not named"]),
    ("void is (d) even when named",
     "// Errors: (c) find may give null; a says nothing.\n#pragma once\nvoid a();\nconst int* find();\n",
     ["a returns void: (d) is not named"]),
    ("no paragraph",
     "// A module.\n#pragma once\nvoid a();\n",
     ["no single \"Errors:\" paragraph"]),
    ("a paragraph over several lines, ended by another tag",
     "// Errors: (d) nothing\n// fails; (c) find may give null.\n// Names: ours.\n#pragma once\n"
     "void a();\nconst int* find();\n", []),
    ("function pointers, bodies, records and defaults are not functions of the header",
     "// Errors: (d) nothing fails.\n#pragma once\nstruct r {\n  void (*act)(void* c);\n  int n = 0;\n"
     "  explicit r(int v) : n(v) {}\n  bool ok() const { int x = 1; return x == n; }\n};\n"
     "void a(std::chrono::milliseconds t = {});\nusing hook = int (*)(void*);\n", []),
    ("a header without functions names no letter",
     "// Errors: this header declares nothing of its own.\n#pragma once\nstruct r { int n; };\n", []),
    ("nor claims one",
     "// Errors: (d) nothing fails.\n#pragma once\nstruct r { int n; };\n",
     ["declares no function, yet names (d)"]),
]


class CheckHeader(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in CASES:
            with self.subTest(name):
                problems = check_errors_lines.check_header("case.h", text)
                if not expected:
                    self.assertEqual(problems, [], name)
                    continue
                self.assertEqual(len(problems), len(expected), f"{name}: {problems}")
                for want in expected:
                    self.assertTrue(any(want in p for p in problems), f"{name}: {want!r} not in {problems}")


if __name__ == "__main__":
    unittest.main()
