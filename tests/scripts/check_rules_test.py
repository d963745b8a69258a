#!/usr/bin/env python3
# The rules' check (scripts/check-rules.py) on a tree of plants made in a temporary folder: a few
# sources and a compile_commands.json of their own. Each planted fault must fail the check naming
# its file and line, and nothing else may; the tree without the faults must pass.
#
#   python3 tests/scripts/check_rules_test.py        (CTest runs it as check_rules_plants)
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-rules.py")
BOUND = 120  # the house's bound on a function's lines (docs/README.md)

# A function of the folder layer that may make the raw calls, with the file it stands in: the
# plant of an allowed file defines it and one function more.
ALLOWED_FILE = "platform/KwProcess.cpp"
ALLOWED_NAMESPACE = "kwprocess"
ALLOWED_FUNCTION = "StartProgram"
# A function of the backlog of the standard library's opens by path (STANDARD_BY_PATH_TO_MOVE),
# with the file it stands in and the one open it is counted for.
COUNTED_FILE = "platform/FXProcess.cpp"
COUNTED_FUNCTION = "BootTimeSec"


class Source:
    """A source of the plant tree written line by line, remembering the lines of its plants."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.marks = []

    def add(self, *lines):
        self.lines.extend(lines)

    def mark(self, what):
        """The next line added is a plant that must fail the check."""
        self.marks.append((len(self.lines) + 1, what))

    def body(self, count, filler="  n += 1;"):
        self.lines.extend([filler] * count)

    def function(self, header, lines, fault, before=(), inner=None, last="  return n;"):
        """A function of `lines` lines from its first line to its closing brace (the lines of a
        lambda `inner` in it included); a fault when `fault`."""
        if fault:
            self.mark("%s of %d lines" % (header, lines))
        self.add(*before)
        self.add(header + " {", "  int n = 0;")
        used = len(before) + 3  # the header, the first statement, the closing brace
        if inner:
            inner_lines, inner_fault = inner
            if inner_fault:
                self.mark("a lambda of %d lines" % inner_lines)
            self.add("  auto step = [&n]() {")
            self.body(inner_lines - 2)
            self.add("  };", "  step();")
            used += inner_lines + 1
        self.body(lines - used - 1)
        self.add(last, "}")


def plant_tree(root, faults):
    """The plant tree's sources: with the faults when `faults`, else the clean tree only. Returns
    {(file, line): what} of the faults planted."""
    sources = []

    def source(path):
        s = Source(path)
        sources.append(s)
        return s

    header = source("common/Raw.h")
    header.add("// A macro that hides a raw call.", "#pragma once", "#include <fcntl.h>",
               "#define KW_PLANT_OPEN(p) ::openat(AT_FDCWD, (p), O_RDONLY)")

    raw = source("common/RawCalls.cpp")
    raw.add("// Raw calls outside the folder layer.", '#include "common/Raw.h"',
            "#include <cstdlib>", "#include <fcntl.h>", "#include <stdio.h>",
            "#include <sys/stat.h>", "#include <sys/syscall.h>", "#include <unistd.h>",
            "namespace plant {", "int remove(const char*) { return 0; }",
            "int Calls(const char* p) {", "  int n = 0;")
    if faults:
        plants = [
            ("a raw call behind a macro", ["  n += KW_PLANT_OPEN(p);"]),
            ("openat", ["  n += ::openat(AT_FDCWD, p, O_RDONLY);"]),
            ("openat64", ["  n += openat64(AT_FDCWD, p, O_RDONLY);"]),
            ("syscall(SYS_openat)",
             ["  n += static_cast<int>(syscall(SYS_openat, AT_FDCWD, p, 0));"]),
            ("syscall(__NR_openat)",
             ["  n += static_cast<int>(::syscall(__NR_openat, AT_FDCWD, p, 0));"]),
            ("statx", ["  n += statx(AT_FDCWD, p, 0, STATX_SIZE, nullptr);"]),
            ("unlink", ["  n += unlink(p);"]),
            ("mkdir", ["  n += mkdir(p, 0700);"]),
            ("rename", ["  n += rename(p, p);"]),
            ("open with O_DIRECTORY", ["  n += open(p, O_RDONLY | O_DIRECTORY);"]),
            ("system", ["  n += std::system(p);"]),
            ("popen", ["  n += popen(p, \"r\") != nullptr;"]),
            ("the address of execv taken", ["  n += &execv != nullptr;"]),
        ]
        for what, lines in plants:
            raw.mark(what)
            raw.add(*lines)
    # Not raw calls: the program's own function that shares a raw call's name in a namespace
    # of its own, and a name in a comment and a string.
    raw.add("  n += remove(p);", "  // openat(AT_FDCWD, p, 0) in a comment",
            '  n += sizeof("system(p)");', "  return n;", "}", "}")

    allowed = source(ALLOWED_FILE)
    allowed.add("// The folder layer's file: one function of the list, one not.",
                "#include <fcntl.h>", "#include <unistd.h>", "#include <fstream>",
                "#include <string>",
                "namespace %s {" % ALLOWED_NAMESPACE, "namespace {",
                "int %s(const char* p) {" % ALLOWED_FUNCTION,
                "  auto run = [p]() { return execl(p, p, nullptr); };",
                "  return ::openat(AT_FDCWD, p, O_RDONLY) + run();", "}",
                "int %s(const std::string& p) {" % ALLOWED_FUNCTION,
                "  std::ifstream in(p);", "  return in.good();", "}", "}")
    if faults:
        allowed.add("int Other(const char* p) {")
        allowed.mark("a raw call in the layer's file outside its functions")
        allowed.add("  return ::openat(AT_FDCWD, p, O_RDONLY);", "}")
    allowed.add("}")

    # The root a path alone lies below is asked at the one edge only.
    edge = source("platform/KwHostRoots.cpp")
    edge.add("// The edge asks for a path's root.", "#include <string>",
             "namespace kwhost {", "std::string RootOf(const std::string& path);",
             "int ReachFromOutside(const std::string& p) { return RootOf(p).empty() ? 1 : 0; }",
             "}")
    roots = source("common/Roots.cpp")
    roots.add("// A path's root asked away from the edge.", "#include <string>",
              "namespace kwhost {", "std::string RootOf(const std::string& path);", "}",
              "namespace plant {", "int RootOf(int n) { return n; }",
              "int Reach(const std::string& p) {", "  int n = RootOf(1);")
    if faults:
        roots.mark("kwhost::RootOf away from the edge")
        roots.add("  n += static_cast<int>(kwhost::RootOf(p).size());")
    roots.add("  return n;", "}", "}")

    # The standard library's opens by path: file streams made with a path or opened with one,
    # std::filesystem operations on a path.
    streams = source("common/StreamOpens.cpp")
    streams.add("// Files opened by their paths through the standard library.",
                "#include <filesystem>", "#include <fstream>", "#include <string>",
                "#include <system_error>", "#include <utility>",
                "namespace fs = std::filesystem;", "namespace plant {",
                "int Opens(const std::string& p) {", "  int n = 0;",
                "  std::error_code ec;", "  std::ifstream d;", "  std::ofstream e;",
                "  std::ofstream* pe = &e;", "  std::filebuf fb;")
    if faults:
        plants = [
            ("an ifstream made with a path", ["  std::ifstream a(p);"]),
            ("an ofstream made with a path", ["  std::ofstream b(p.c_str(), std::ios::binary);"]),
            ("an fstream made with a path",
             ["  std::fstream c(p, std::ios::in | std::ios::out);"]),
            ("an ifstream's open(path)", ["  d.open(p.c_str());"]),
            ("an ofstream's open(path) through a pointer",
             ["  pe->open(p);"]),
            ("a filebuf's open(path)", ["  n += fb.open(p, std::ios::in) != nullptr;"]),
            ("fs::remove", ["  n += fs::remove(p, ec);"]),
            ("fs::remove_all", ["  n += static_cast<int>(fs::remove_all(fs::path(p)));"]),
            ("fs::rename", ["  fs::rename(p, p + \".new\", ec);"]),
            ("fs::create_directories", ["  n += fs::create_directories(p, ec);"]),
            ("fs::copy_file", ["  n += fs::copy_file(p, p + \".copy\", ec);"]),
            ("fs::exists", ["  n += fs::exists(p);"]),
            ("fs::status", ["  n += fs::status(p, ec).type() == fs::file_type::regular;"]),
            ("fs::directory_iterator",
             ["  for (const auto& entry : fs::directory_iterator(p, ec)) n += entry.path().empty();"]),
            ("fs::recursive_directory_iterator",
             ["  n += fs::recursive_directory_iterator(p, ec) != fs::recursive_directory_iterator();"]),
            ("the address of fs::is_directory taken",
             ["  n += static_cast<bool (*)(const fs::path&)>(&fs::is_directory)(p);"]),
        ]
        for what, lines in plants:
            streams.mark(what)
            streams.add(*lines)
    # Not opens by path: a stream made by moving another, a status looked at without a path, a
    # path's own text.
    streams.add("  std::ifstream unopened;", "  std::ifstream moved(std::move(unopened));",
                "  n += fs::exists(fs::file_status(fs::file_type::regular));",
                "  n += (fs::path(p) / \"x\").filename().empty();", "  return n;", "}", "}")

    # A function of that backlog makes the opens it is counted for; one more fails each of its
    # opens, since which one is new cannot be told.
    counted = source(COUNTED_FILE)
    counted.add("// A function of the backlog and its opens by path.", "#include <fstream>",
                "namespace plant {", "int %s() {" % COUNTED_FUNCTION)
    if faults:
        counted.mark("the open a function of the backlog is counted for, with one more")
    counted.add('  std::ifstream in("/proc/stat");')
    if faults:
        counted.mark("one open more than the backlog counts")
        counted.add('  std::ifstream more("/proc/uptime");')
    counted.add("  return in.good();", "}", "}")

    # A test may make raw calls: the rule is the library's.
    test = source("tests/common/Raw_test.cpp")
    test.add("// A test's own raw call and stream.", "#include <unistd.h>", "#include <fstream>",
             "int Cleanup(const char* p) { return unlink(p) + std::ifstream(p).good(); }")

    lengths = source("common/Lengths.cpp")
    lengths.add("// Functions at the bound and past it.", "#include <vector>", "namespace plant {")
    lengths.function("int AtTheBound()", BOUND, False)
    lengths.function("int OneLineOver()", BOUND + 1 if faults else BOUND, faults)
    # A lambda's lines are the lambda's: taken off its holder once.
    lengths.function("int HoldsALongLambda()", BOUND + 30, False, inner=(40, False))
    lengths.function("int LongEvenWithoutItsLambda()", BOUND + 30, faults,
                     inner=(20 if faults else 30, False))
    lengths.function("int HoldsALambdaPastTheBound()", BOUND + 40, False,
                     inner=(BOUND + 1 if faults else BOUND, faults))
    lengths.add("struct Holder {", "  std::vector<int> values{1, 2, 3};")
    lengths.function("  Holder() : values{4, 5}", BOUND + 12 if faults else BOUND, faults,
                     last="  values.push_back(n);")
    lengths.add("};")
    lengths.function("T Twice(T t)", BOUND + 13 if faults else BOUND, faults,
                     before=("template <class T>",))
    lengths.add("int k = Twice(3);", "}")

    gtest = source("tests/common/Long_test.cpp")
    gtest.add("// A test case's body is a function too.", "#include <gtest/gtest.h>")
    gtest.function("TEST(Plant, LongCase)", BOUND + 1 if faults else BOUND, faults,
                   last="  EXPECT_EQ(n, n);")

    commands = []
    for s in sources:
        path = os.path.join(root, s.path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("\n".join(s.lines) + "\n")
        if s.path.endswith(".cpp"):
            # One command names ccache in front of the compiler, as a build with a launcher does.
            launcher = "ccache " if s.path.startswith("common/") else ""
            commands.append({"directory": os.path.join(root, "build"), "file": path,
                             "command": "%s/usr/bin/c++ -std=c++17 -D_GNU_SOURCE -I%s -o x.o -c %s"
                             % (launcher, root, path)})
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    return {(s.path, line): what for s in sources for line, what in s.marks}


def run_check(root):
    run = subprocess.run([sys.executable, CHECK, "build", "--root", root], capture_output=True,
                         text=True, timeout=900, env=dict(os.environ, KW_JOBS="4"))
    named = {}
    for line in run.stderr.splitlines():
        m = re.match(r"^([\w/.]+):(\d+): ", line)
        if m:
            named[(m.group(1), int(m.group(2)))] = line
    return run, named


class CheckRulesTest(unittest.TestCase):
    def test_each_plant_fails_naming_its_line(self):
        with tempfile.TemporaryDirectory() as root:
            planted = plant_tree(root, True)
            run, named = run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            for where, what in sorted(planted.items()):
                self.assertTrue(where in named, "%s at %s:%d passed the check:\n%s"
                              % (what, where[0], where[1], run.stderr))
            for where, line in sorted(named.items()):
                self.assertTrue(where in planted, "the check failed where nothing was planted: "
                                + line)

    def test_the_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(plant_tree(root, False), {})
            run, named = run_check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("check-rules:", run.stdout)


if __name__ == "__main__":
    unittest.main()
