#!/usr/bin/env python3
"""tests/chaos/run in a tree without the front end's packages or without a build: one sentence
saying what to run first, never node's own trace of a missing module or program."""
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RUN = os.path.join(REPO, "tests", "chaos", "run")
PLAYWRIGHT = os.path.join(REPO, "web", "node_modules", "playwright-core")


class FreshClone(unittest.TestCase):
    def tree(self, packages, programs):
        """A clone's layout in a temporary folder: the run script, web/package.json, and on
        request the front end's playwright-core and the two built programs."""
        root = tempfile.mkdtemp(prefix="orrerium-chaos-run-test-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "tests", "chaos"))
        shutil.copy(RUN, os.path.join(root, "tests", "chaos", "run"))
        os.makedirs(os.path.join(root, "web"))
        shutil.copy(os.path.join(REPO, "web", "package.json"), os.path.join(root, "web", "package.json"))
        if packages:
            os.makedirs(os.path.join(root, "web", "node_modules"))
            os.symlink(os.path.realpath(PLAYWRIGHT), os.path.join(root, "web", "node_modules", "playwright-core"))
        os.makedirs(os.path.join(root, "build"))
        for name in programs:
            path = os.path.join(root, "build", name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        return root

    def run_in(self, root, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("ORRERIUM_BIN", "ORRERIUM_CHAOS_TOOL")}
        return subprocess.run([os.path.join(root, "tests", "chaos", "run"), *args], env=env, capture_output=True, text=True)

    def test_each_missing_piece_is_named_in_one_sentence(self):
        if not os.path.isdir(PLAYWRIGHT):
            self.skipTest("web/node_modules has no playwright-core here (run scripts/bootstrap)")
        cases = [
            # (front end's packages, programs built, what the sentence names)
            (False, [], ["front end's packages", "build/orrerium and", "build/orrerium_chaos_tool", "make build"]),
            (True, [], ["a build of", "build/orrerium and", "build/orrerium_chaos_tool", "make build"]),
            (True, ["orrerium"], ["a build of", "build/orrerium_chaos_tool", "make build"]),
            (False, ["orrerium", "orrerium_chaos_tool"], ["front end's packages", "scripts/bootstrap"]),
        ]
        for packages, programs, named in cases:
            for args in (["--coverage"], ["--fixed"]):
                with self.subTest(packages=packages, programs=programs, args=args):
                    result = self.run_in(self.tree(packages, programs), *args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    said = result.stderr.strip()
                    self.assertEqual(said.count("\n"), 0, said)
                    self.assertTrue(said.startswith("tests/chaos/run needs ") and said.endswith("."), said)
                    for words in named:
                        self.assertIn(words, said)
                    for trace in ("MODULE_NOT_FOUND", "ENOENT", "Error"):
                        self.assertNotIn(trace, said)

    def test_programs_named_by_the_environment_are_the_ones_looked_for(self):
        root = self.tree(True, ["orrerium", "orrerium_chaos_tool"]) if os.path.isdir(PLAYWRIGHT) else None
        if root is None:
            self.skipTest("web/node_modules has no playwright-core here (run scripts/bootstrap)")
        env = dict(os.environ, ORRERIUM_BIN=os.path.join(root, "nowhere", "orrerium"))
        env.pop("ORRERIUM_CHAOS_TOOL", None)
        result = subprocess.run([os.path.join(root, "tests", "chaos", "run"), "--fixed"], env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(os.path.join(root, "nowhere", "orrerium"), result.stderr)
        self.assertNotIn("orrerium_chaos_tool", result.stderr)


if __name__ == "__main__":
    unittest.main()
