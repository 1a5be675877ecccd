#!/usr/bin/env python3
"""tools/check-floors on small src/ trees built in a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-floors")

# Three floors: core/; catalog/ and settings/ together; app/. The table sits below prose
# that has backticks of its own, and its third column names things that are not folders.
README = """# src/

Floors, from the ground up: `core/` first.

| floor | folder | what it holds |
| --- | --- | --- |
| ground | `core/` | results, see `planexec` |
| middle | `catalog/` | rows |
| | `settings/` | the user's configuration |
| top | `app/` | start-up |

`main.cpp` is the process entry.
"""
TABLE_LINE = 5  # the header row
ROW = {"core": 7, "catalog": 8, "settings": 9, "app": 10}

CLEAN = {
    "README.md": README,
    "main.cpp": '#include "app/app.h"\n#include "core/result.h"\n',
    "core/result.h": '#pragma once\n#include "local.h"\n#include <vector>\n',
    "core/local.h": "#pragma once\n",
    # same floor both ways, a lower floor, and headers that are not of src/
    "catalog/catalog.cpp": '#include "core/result.h"\n#include "settings/store.h"\n#include "sqlite/sqlite3.h"\n',
    "catalog/catalog.h": "#pragma once\n",
    "settings/store.h": '#pragma once\n#include "catalog/catalog.h"\n',
    "app/app.h": '#pragma once\n#include "catalog/catalog.h"\n#include "settings/store.h"\n#include "core/result.h"\n',
}


class CheckFloorsTest(unittest.TestCase):
    def run_tool(self, changes=(), readme=None):
        """Builds CLEAN with `changes` ({path: text}, None removes) and runs the tool on it."""
        files = dict(CLEAN)
        files.update(changes)
        if readme is not None:
            files["README.md"] = readme
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                if text is None:
                    continue
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as h:
                    h.write(text)
            done = subprocess.run([sys.executable, TOOL, src], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines(), done.stderr

    def test_clean_tree_is_silent(self):
        self.assertEqual(self.run_tool(), (0, [], ""))

    def test_upward_include_names_file_and_line(self):
        cases = [
            ("catalog/rows.cpp", '#include "core/result.h"\n\n#include "app/app.h"\n',
             'catalog/rows.cpp:3: includes app/app.h, floor 3 (app/) above floor 2 (catalog/)'),
            # a folder below the top level of a floor folder is part of it
            ("core/deep/io.h", '#pragma once\n#include "settings/store.h"\n',
             'core/deep/io.h:2: includes settings/store.h, floor 2 (settings/) above floor 1 (core/)'),
            ("settings/x.h", '  #  include "app/app.h"\n',
             'settings/x.h:1: includes app/app.h, floor 3 (app/) above floor 2 (settings/)'),
            # a digit separator and a quote character must not swallow what follows
            ("core/n.cpp", "int n = 1'000'000;\nchar q = '\"';\n#include \"catalog/catalog.h\"\n",
             'core/n.cpp:3: includes catalog/catalog.h, floor 2 (catalog/) above floor 1 (core/)'),
            # a comment that ends on its own line and a string before the include
            ("core/s.cpp", 'const char* s = "// not a comment";\n/* a */ int x;\n#include "app/app.h"\n',
             'core/s.cpp:3: includes app/app.h, floor 3 (app/) above floor 1 (core/)'),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                code, out, err = self.run_tool({path: text})
                self.assertEqual((code, out), (1, [expected]), err)

    def test_includes_in_comments_and_literals_are_ignored(self):
        cases = {
            "line comment": '// #include "app/app.h"\n',
            "block comment": '/* old:\n#include "app/app.h"\n*/\n',
            "comment spliced onto the next line": '// see below \\\n#include "app/app.h"\n',
            "raw string": 'const char* s = R"x(\n#include "app/app.h"\n)x";\n',
            # a quote taken for the start of a literal would hide the comment opener after it
            "comment after a digit separator": "int n = 1'000; /* it's old:\n#include \"app/app.h\"\n*/\n",
            "comment after a quote character": "char q = '\"'; /* \"\n#include \"app/app.h\"\n*/\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_tool({"core/c.cpp": text}), (0, [], ""))

    def test_table_must_match_the_folders(self):
        extra_row = "| | `gone/` | moved away |\n"
        twice_row = "| | `catalog/` | again |\n"
        with_row = lambda row: README.replace("| top |", row.rstrip("\n") + "\n| top |")
        cases = [
            ("unlisted folder", {"extra/e.cpp": '#include "app/app.h"\n'}, None,
             [f"README.md:{TABLE_LINE}: extra/, a folder of src/, has no row"]),
            ("listed folder missing", {}, with_row(extra_row),
             ["README.md:10: gone/ has a row but src/ has no such folder"]),
            ("folder listed twice", {}, with_row(twice_row),
             [f"README.md:10: catalog/ has a second row (first on line {ROW['catalog']})"]),
            ("first row without a floor", {}, README.replace("| ground |", "| |"),
             [f"README.md:{ROW['core']}: the first row of the floors table has no floor name"]),
        ]
        for name, files, readme, expected in cases:
            with self.subTest(name):
                code, out, err = self.run_tool(files, readme)
                self.assertEqual((code, out), (1, expected), err)

    def test_without_a_table_it_cannot_check(self):
        for name, readme in [("no table", "# src/\n\n`core/` and friends.\n"),
                             ("other table", "| name | what |\n| --- | --- |\n| `core/` | x |\n")]:
            with self.subTest(name):
                code, out, err = self.run_tool(readme=readme)
                self.assertEqual((code, out), (2, []))
                self.assertIn("no floors table", err)
        code, out, err = self.run_tool({"README.md": None})
        self.assertEqual((code, out), (2, []))
        self.assertIn("README.md", err)


if __name__ == "__main__":
    unittest.main()
