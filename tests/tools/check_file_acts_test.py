#!/usr/bin/env python3
"""tools/check-file-acts on small src/ trees built in a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-file-acts")

# platform/ lowest, then catalog/ and outbox/ together, then library/, then import/ above it.
README = """# src/

| floor | folder | what it holds |
| --- | --- | --- |
| platform | `platform/` | durable writes |
| catalog | `catalog/` | rows |
| | `outbox/` | small records |
| library files | `library/` | the wall |
| import | `importer/` | staging |
"""

# What may stand anywhere: reads, the program's own objects' methods, declarations, the
# algorithms, comments and strings that name the calls.
CLEAN = {
    "README.md": README,
    "platform/durable.cpp": '#include <fstream>\nvoid f(){ ::unlink("x"); std::filesystem::remove_all(p); std::ofstream o("x"); }\n',
    "library/held.cpp": 'int g(int fd){ return ::unlinkat(fd, "x", 0) + ::mkdirat(fd, "d", 0755); }\n',
    "catalog/reader.cpp": (
        '#include <fstream>\n'
        '#include <filesystem>\n'
        'namespace fs = std::filesystem;\n'
        'int read(const char* p) {\n'
        '    std::ifstream in(p);\n'
        '    FILE* f = std::fopen(p, "rb");\n'
        '    int fd = ::open(p, O_RDONLY | O_CLOEXEC);\n'
        '    auto t = fs::last_write_time(p);\n'
        '    std::error_code ec;\n'
        '    auto u = fs::last_write_time(p, ec);\n'
        '    // ::unlink(p) would remove it; "std::filesystem::remove(p)" in a string too\n'
        '    const char* s = "rename(a, b)";\n'
        '    v.erase(std::remove(v.begin(), v.end(), 3), v.end());\n'
        '    std::copy(a.begin(), a.end(), b.begin());\n'
        '    return fd;\n'
        '}\n'),
        # the program's own objects and declarations by the same names
    "outbox/own.cpp": (
        'Status remove(const Entry& e);\n'
        'int link(int a);\n'
        'void use(Folder& folder, Held* held) {\n'
        '    folder.remove("x");\n'
        '    held->rename("a", "b");\n'
        '    Folder::open(p);\n'
        '    reader.open(p, O_WRONLY);\n'
        '    platform::replace_file_durably(p, "{}");\n'
        '}\n'),
    "importer/stage.cpp": 'void s(){ library::remove_own_temporary(held, name); held.create("a", O_WRONLY); }\n',
    "main.cpp": 'int main(){ return 0; }\n',
}


class CheckFileActsTest(unittest.TestCase):
    def run_tool(self, changes=()):
        files = dict(CLEAN)
        files.update(changes)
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

    def test_each_kind_of_file_act_is_found_with_its_line(self):
        raw = "std::filesystem::{} changes a file outside library/ and platform/"
        sysc = "{}() changes a file outside library/ and platform/"
        opened = "{}() opens a file for writing outside library/ and platform/"
        cases = [
            ("fs::remove(p);", raw.format("remove")),
            ("std::filesystem::remove_all(p, ec);", raw.format("remove_all")),
            ("fs::rename(a, b);", raw.format("rename")),
            ("fs::copy(a, b);", raw.format("copy")),
            ("fs::copy_file(a, b, fs::copy_options::none);", raw.format("copy_file")),
            ("fs::copy_symlink(a, b);", raw.format("copy_symlink")),
            ("fs::create_directory(p);", raw.format("create_directory")),
            ("fs::create_directories(p, ec);", raw.format("create_directories")),
            ("create_directories(p);", raw.format("create_directories")),  # found by its argument
            ("fs::create_symlink(a, b);", raw.format("create_symlink")),
            ("fs::create_directory_symlink(a, b);", raw.format("create_directory_symlink")),
            ("fs::create_hard_link(a, b);", raw.format("create_hard_link")),
            ("fs::resize_file(p, 0);", raw.format("resize_file")),
            ("fs::permissions(p, fs::perms::owner_all);", raw.format("permissions")),
            ("fs::last_write_time(p, when);", raw.format("last_write_time")),
            ("fs::last_write_time(p, when, ec);", raw.format("last_write_time")),
            ('std::ofstream out(p);', "std::ofstream writes a file outside library/ and platform/"),
            ('std::fstream io(p);', "std::fstream writes a file outside library/ and platform/"),
            ('FILE* f = fopen(p, "w");', opened.format("fopen")),
            ('FILE* f = std::fopen(p, "ab");', opened.format("fopen")),
            ('FILE* f = fopen(p, "r+");', opened.format("fopen")),
            ('FILE* f = fopen(p, mode);', opened.format("fopen")),  # a mode it cannot read
            ('freopen(p, "w", stdout);', opened.format("freopen")),
            ('FILE* f = fdopen(fd, "w");', opened.format("fdopen")),
            ("int fd = ::open(p, O_WRONLY | O_CREAT, 0644);", opened.format("open")),
            ("int fd = open(p, O_RDWR);", opened.format("open")),
            ("int fd = ::openat(dir, n, O_TRUNC | O_WRONLY);", opened.format("openat")),
            ("int fd = open64(p, O_APPEND | O_WRONLY);", opened.format("open64")),
            ("int fd = creat(p, 0644);", "creat() makes a file outside library/ and platform/"),
        ]
        for name in ("unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
                     "symlinkat", "mkdir", "mkdirat", "rmdir", "truncate", "ftruncate", "fchmod", "chmod",
                     "utimensat", "futimens"):
            cases.append((f"::{name}(a, b);", sysc.format(name)))
        cases.append(("std::remove(p);", sysc.format("remove")))
        cases.append(("if (unlink(p) != 0) return;", sysc.format("unlink")))
        cases.append(("std::rename(a, b);", sysc.format("rename")))
        # a wrapper of a raw removal is the removal
        cases.append(("core::remove_quietly(p);", "core::remove_quietly removes a file outside library/ and platform/"))
        for statement, message in cases:
            with self.subTest(statement=statement):
                text = "#include <cstdio>\nvoid f() {\n    int x = 0;\n    " + statement + "\n}\n"
                code, out, _ = self.run_tool({"catalog/acts.cpp": text})
                self.assertEqual(code, 1)
                self.assertEqual(out, [f"catalog/acts.cpp:4: {message}"])

    def test_platform_verbs_are_refused_only_above_the_library_floor(self):
        below = {"outbox/trim.cpp": "void t(){ platform::trash_send(places, paths); }\n"}
        self.assertEqual(self.run_tool(below), (0, [], ""))
        for path in ("importer/move.cpp", "main.cpp"):
            with self.subTest(path=path):
                code, out, _ = self.run_tool({path: "void t(){\n  platform::replace_file_durably(p, b);\n}\n"})
                self.assertEqual(code, 1)
                self.assertEqual(out, [f"{path}:2: platform::replace_file_durably is platform's file verb; "
                                       f"above the library floor go through library/"])
        # every verb of platform's headers that changes a file, the Trash's restores among them
        verbs = [
            "platform::write_fully(fd, bytes);",
            "platform::write_new_file_synced(p, b);",
            "int fd = platform::open_new_file(p, O_WRONLY);",
            "int fd = platform::open_new_file_at(dir, n, O_WRONLY);",
            "auto t = platform::TemporaryFile::create(dir, \"a\", \"b\");",
            "platform::write_temporary_synced(dir, \"a\", \"b\", bytes);",
            "platform::rename_no_replace(a, b);",
            "int e = platform::rename_no_replace_code(a, b);",
            "int e = platform::rename_no_replace_at(d1, a, d2, b);",
            "platform::rename_replace(a, b);",
            "platform::replace_file_durably(p, b);",
            "platform::remove_leftover_temporaries(dir);",
            "platform::trash_send(places, paths);",
            "platform::trash_restore(places, infos);",
            "platform::trash_restore_slot(places, trash, id, to, stamp);",
            "platform::trash_restore_slot_into(places, trash, id, to, fd, stamp);",
            "platform::trash_restore_slot_moved_into(places, trash, id, from, to, fd, stamp);",
            "platform::ensure_folder(p);",
            "platform::make_folders(p);",
            "platform::append_log_line(logs, m);",
            "auto l = platform::logs_dir(env);",
            "auto m = platform::models_dir(env);",
            "auto f = platform::OwnFolder::open(base);",
            "platform::rewrite_held_file(fd, bytes);",
        ]
        for statement in verbs:
            name = statement.split("platform::")[1].split("(")[0].split("::")[0]
            with self.subTest(statement=statement):
                code, out, _ = self.run_tool({"importer/move.cpp": "void t(){\n  " + statement + "\n}\n"})
                self.assertEqual(code, 1)
                self.assertEqual(out, [f"importer/move.cpp:2: platform::{name} is platform's file verb; "
                                       f"above the library floor go through library/"])
        # library/ itself is the wall and calls platform's verbs freely
        self.assertEqual(self.run_tool({"library/w.cpp": "void t(){ platform::trash_send(a, b); }\n"}),
                         (0, [], ""))

    def test_every_finding_of_a_file_is_listed(self):
        text = 'void a() {\n  fs::remove(p);\n}\nvoid b() {\n  std::ofstream o(p);\n  ::rmdir(d);\n}\n'
        code, out, err = self.run_tool({"importer/two.cpp": text})
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            "importer/two.cpp:2: std::filesystem::remove changes a file outside library/ and platform/",
            "importer/two.cpp:5: std::ofstream writes a file outside library/ and platform/",
            "importer/two.cpp:6: rmdir() changes a file outside library/ and platform/",
        ])
        self.assertIn("3 finding(s)", err)

    def test_without_a_library_row_the_tool_refuses(self):
        readme = "| floor | folder | what |\n| --- | --- | --- |\n| ground | `catalog/` | rows |\n"
        code, out, err = self.run_tool({"README.md": readme, "library/held.cpp": None, "outbox/own.cpp": None,
                                        "importer/stage.cpp": None, "platform/durable.cpp": None})
        self.assertEqual(code, 2)
        self.assertIn("library/", err)


if __name__ == "__main__":
    unittest.main()
