#!/usr/bin/env python3
# The rules' check (scripts/check-rules.py) on a tree of plants made in a temporary folder: a few
# sources and a compile_commands.json of their own. Each planted fault must fail the check naming
# its file and line, and nothing else may; the tree without the faults must pass.
#
#   python3 tests/scripts/check_rules_test.py        (CTest runs it as check_rules_plants)
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
CHECK = os.path.join(SCRIPTS, "check-rules.py")
BOUND = 120  # the house's bound on a function's lines (docs/README.md)

# The check runs as a copy of the script with entries of the plants' own added to its lists, so
# that each plant of a listed function is made whatever the library's lists hold today: a file of
# the layer with two named functions, a function of each backlog, and the edge functions and
# backlog functions of the calls of the edge, some made stale and some given one call more.
LAYER_FILE = "common/Layer.cpp"
COUNTED_FILE = "common/Counted.cpp"
EDGES_FILE = "common/Edges.cpp"
PLANT_ENTRIES = """
RAW_CALLS_ALLOWED[%(layer)r] = ("the plants' layer", ["plant::layer::Start",
                                                      "plant::Runner::Start"])
BY_PATH_TO_MOVE[%(counted)r] = {"plant::ByPath": 1}
STANDARD_BY_PATH_TO_MOVE[%(counted)r] = {"plant::Streams": 1}
OUTSIDE_REACH_EDGE[%(edges)r] = {"plant::Stale": (1, "a plant"), "plant::OneMore": (1, "a plant"),
                                  "plant::AsListed": (2, "a plant")}
OUTSIDE_REACH_TO_MOVE[%(edges)r] = {"plant::Fewer": 2, "plant::More": 1}
""" % {"layer": LAYER_FILE, "counted": COUNTED_FILE, "edges": EDGES_FILE}
# What the edge functions and backlog functions of EDGES_FILE make: {function: (calls made with
# the faults, calls made without)}, and which of them are stale with the faults.
EDGE_PLANTS = {"plant::Stale": (0, 1), "plant::OneMore": (2, 1), "plant::AsListed": (2, 2),
               "plant::Fewer": (1, 2), "plant::More": (2, 1)}
STALE = ["scripts/check-rules.py: plant::Stale of %s, in OUTSIDE_REACH_EDGE, " % EDGES_FILE,
         "scripts/check-rules.py: plant::Fewer of %s, in OUTSIDE_REACH_TO_MOVE, " % EDGES_FILE]

# The plants' own files: no function of the library's lists is planted in them but the edge's.
PLANT_FILES = (LAYER_FILE, COUNTED_FILE, EDGES_FILE, "platform/KwHostRoots.cpp",
               "platform/KwHost.cpp", "common/Reaches.cpp", "common/Outside.cpp",
               "common/RawCalls.cpp", "common/Families.cpp", "common/Whole.cxx", "common/Roots.cpp",
               "common/StreamOpens.cpp", "common/Lengths.cpp")


def check_module():
    """The script, loaded to read its lists."""
    spec = importlib.util.spec_from_file_location("check_rules", CHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def checked_copy(folder, mutate=None):
    """The script copied into folder with the plants' entries added to its lists (and, for a
    mutation, its text changed by mutate); its path."""
    os.makedirs(os.path.join(folder, "scripts"))
    shutil.copy(os.path.join(SCRIPTS, "kwsources.py"), os.path.join(folder, "scripts"))
    with open(CHECK) as f:
        text = f.read()
    mark = "\nFUNCTION_BODY = "
    text = text.replace(mark, "\n" + PLANT_ENTRIES + mark, 1)
    if mutate:
        text = mutate(text)
    path = os.path.join(folder, "scripts", "check-rules.py")
    with open(path, "w") as f:
        f.write(text)
    return path


def scoped(qualified, body):
    """The lines of a function named qualified ("a::b::F"), each part before the name a
    namespace, with body its lines from its declaration on (the name standing for "%s")."""
    parts = qualified.split("::")
    return (["namespace %s {" % p for p in parts[:-1]] + [line.replace("%s", parts[-1])
                                                          for line in body]
            + ["}"] * (len(parts) - 1))


def plantable(rel, function):
    return (rel not in PLANT_FILES and rel.endswith(".cpp")
            and re.match(r"^[A-Za-z_]\w*(::[A-Za-z_]\w*)*$", function) is not None)


def string_root_backlog():
    """A function of the backlog of the reaches from a string root (STRING_ROOT_REACH_TO_MOVE),
    as the script counts it: (file, function, count), the first of another file than the
    plants' own; None when the backlog is empty."""
    module = check_module()
    for rel, functions in sorted(module.STRING_ROOT_REACH_TO_MOVE.items()):
        for function, count in sorted(functions.items()):
            if plantable(rel, function):
                return rel, function, count
    return None


# The folder vocabulary's two reaches as the plants declare them: from a root named by its
# string, and from a held Folder; and the edge where a path from outside meets the roots.
REACH_DECLARATIONS = (
    "#include <string>",
    "namespace kwfolder {",
    "class Folder {};",
    "int Reach(const std::string& root, const std::string& path, int flags, Folder& out);",
    "int Reach(const Folder& root, const std::string& path, int flags, Folder& out);",
    "}",
    "namespace kwhost {",
    "int ReachFromOutside(const std::string& path, int flags, kwfolder::Folder& out);",
    "int HoldRootFromOutside(const std::string& root, int flags, kwfolder::Folder& held);",
    "struct Turned {};",
    "bool TurnFromOutside(const std::string& root, const std::string& path, Turned& out);",
    "}",
    "bool IsPathUnderRoot(const std::string& root, const std::string& path, std::string* resolved,",
    "                     std::string* why);",
    "bool IsPathUnderSoftwareCacheRoot(const std::string& path, std::string* resolved,",
    "                                  std::string* why);",
)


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


def plant_listed(source, functions, made, edges):
    """The functions {qualified name: calls counted} of a file of the lists of the edge's calls,
    each making the calls made gives it (those it is counted for when made does not name it),
    an edge function's (of edges) each in a lambda; each call of a function that makes more
    than counted is a plant."""
    for function, count in sorted(functions.items()):
        calls = made.get(function, count)
        lines = ["int %s(const std::string& p) {", "  kwfolder::Folder out;", "  int n = 0;"]
        marks = []
        for i in range(calls):
            call = "kwhost::%s(p, 0, out)" % ("ReachFromOutside" if i % 2 == 0
                                             else "HoldRootFromOutside")
            if calls > count:
                marks.append(len(lines) + 1)
            if function in edges:
                lines += ["  auto reach%d = [&]() { return %s; };" % (i, call),
                          "  n += reach%d();" % i]
            else:
                lines.append("  n += %s;" % call)
        lines += ["  return n;", "}"]
        lines = scoped(function, lines)
        start = len(source.lines) + function.count("::")
        for mark in marks:
            source.marks.append((start + mark, "%d calls of the edge where %d are counted"
                                 % (calls, count)))
        source.add(*lines)


def plant_raw_calls(source, faults):
    """Raw calls outside the folder layer, in code the build compiles and in code it does not."""
    raw = source("common/RawCalls.cpp")
    raw.add("// Raw calls outside the folder layer.", '#include "common/Raw.h"',
            "#include <cstdlib>", "#include <fcntl.h>", "#include <stdio.h>",
            "#include <sys/stat.h>", "#include <sys/syscall.h>", "#include <unistd.h>",
            "namespace plant {", "int remove(const char*) { return 0; }",
            "struct Shelf { int remove(const char*) { return 0; } };",
            "int Calls(const char* p) {", "  int n = 0;", "  Shelf shelf;")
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
    # Code this build does not compile is read as text: a raw call of another platform's or of
    # this one under an #if this build does not take fails; in the branch it takes, the
    # program's own function of a raw call's name, a member of one and a name in a comment pass.
    raw.add("#ifdef _WIN32")
    if faults:
        raw.mark("DeleteFileA under #ifdef _WIN32")
        raw.add("  n += DeleteFileA(p);")
        raw.mark("_unlink under #ifdef _WIN32")
        raw.add("  n += ::_unlink(p);")
    raw.add("  n += shelf.remove(p);", "#elif defined(__APPLE__) || defined(__FreeBSD__)")
    if faults:
        raw.mark("unlinkat under #elif defined(__APPLE__)")
        raw.add("  n += ::unlinkat(AT_FDCWD, p, 0);")
    raw.add("  // unlink(p) in a comment", "#else", "  n += remove(p);", "  n += shelf.remove(p);",
            "#endif", "#if 0", '  // system("x") and a name in a string: "unlink(p)"', "#endif")
    # Not raw calls: the program's own function that shares a raw call's name in a namespace
    # of its own, and a name in a comment and a string.
    raw.add("  n += remove(p);", "  // openat(AT_FDCWD, p, 0) in a comment",
            '  n += sizeof("system(p)");', "  return n;", "}", "}")


def plant_families(source, faults):
    """The calls of the system's families, those whose parameters take a path, the temporary
    names, and boost::filesystem's operations on a path."""
    families = source("common/Families.cpp")
    families.add("// Calls of the system's families and of boost::filesystem.",
                 "#include <dirent.h>",
                 "#include <dlfcn.h>", "#include <fts.h>", "#include <stdio.h>",
                 "#include <stdlib.h>", "#include <string.h>", "#include <sys/inotify.h>",
                 "#include <sys/mount.h>", "#include <sys/xattr.h>", "#include <unistd.h>",
                 "#include <boost/filesystem.hpp>", "namespace bfs = boost::filesystem;",
                 "namespace plant {", "int Families(const char* p, int held) {", "  int n = 0;",
                 '  char name[] = "/tmp/plantXXXXXX";', "  DIR* d = nullptr;")
    if faults:
        for what, line in [
                ("fdopendir on a folder's handle", "  d = fdopendir(held);"),
                ("readdir on a DIR*", "  n += readdir(d) != nullptr;"),
                ("dlopen by path", "  n += dlopen(p, RTLD_NOW) != nullptr;"),
                ("dlsym of a raw call by its name",
                 '  n += dlsym(RTLD_DEFAULT, "unlinkat") != nullptr;'),
                ("mount", '  n += mount(p, p, "tmpfs", 0, nullptr);'),
                ("umount2", "  n += umount2(p, MNT_DETACH);"),
                ("setxattr", '  n += setxattr(p, "user.plant", p, 1, 0);'),
                ("inotify_add_watch", "  n += inotify_add_watch(held, p, IN_CREATE);"),
                ("fts_open, a function of fts.h",
                 "  n += fts_open(nullptr, FTS_PHYSICAL, nullptr) != nullptr;"),
                ("mktemp", "  n += mktemp(name) != nullptr;"),
                ("tmpnam", "  n += tmpnam(name) != nullptr;"),
                ("boost::filesystem::remove_all",
                 "  n += static_cast<int>(bfs::remove_all(bfs::path(p)));"),
                ("boost::filesystem::exists", "  n += bfs::exists(p);"),
                ("a boost::filesystem::directory_iterator made from a path",
                 "  n += bfs::directory_iterator(bfs::path(p)) != bfs::directory_iterator();")]:
            families.mark(what)
            families.add(line)
    # Not raw calls: a C library function that takes a string that is no path, and a path's
    # own text.
    families.add("  n += static_cast<int>(strlen(p)) + (getenv(\"HOME\") != nullptr);",
                 "  n += bfs::path(p).filename().empty() + (d == nullptr) + name[0];",
                 "  return n;", "}", "}")


def plant_layer(source, faults):
    """The plants' layer (LAYER_FILE): its two named functions make raw calls, their namesakes
    in another namespace and another class may not, nor may code outside any function; a raw
    call looked up by its name fails even in a named function."""
    layer = source(LAYER_FILE)
    layer.add("// The plants' layer: two named functions and their namesakes.",
              "#include <dlfcn.h>",
              "#include <fcntl.h>", "#include <unistd.h>", "#include <fstream>",
              "#include <string>", "namespace plant {", "namespace layer {", "namespace {",
              "int Start(const char* p) {",
              "  auto run = [p]() { return execl(p, p, nullptr); };", "  int n = run();")
    if faults:
        layer.mark("dlsym of a raw call by its name in a function of the layer")
        layer.add('  n += dlsym(RTLD_DEFAULT, "openat") != nullptr;')
    layer.add("  return ::openat(AT_FDCWD, p, O_RDONLY) + n;", "}",
              "int Start(const std::string& p) {", "  std::ifstream in(p);",
              "  return in.good() + (dlopen(p.c_str(), RTLD_NOW) != nullptr);", "}", "}")
    if faults:
        layer.add("int Other(const char* p) {")
        layer.mark("a raw call in the layer's file outside its functions")
        layer.add("  return ::openat(AT_FDCWD, p, O_RDONLY);", "}")
    layer.add("}", "struct Runner {", "  int Start(const char* p) {",
              "    return ::unlinkat(AT_FDCWD, p, 0);", "  }", "};")
    if faults:
        layer.add("namespace other {", "int Start(const char* p) {")
        layer.mark("a namesake of a named function in another namespace")
        layer.add("  return ::unlinkat(AT_FDCWD, p, 0);", "}", "}", "struct Walker {",
                  "  int Start(const char* p) {")
        layer.mark("a namesake of a named function in another class")
        layer.add("    return ::unlinkat(AT_FDCWD, p, 0);", "  }", "};")
        layer.mark("a raw call of the layer's file outside any function")
        layer.add('const int planted = ::unlinkat(AT_FDCWD, "plant", 0);')
    layer.add("}")


def plant_counted(source, faults):
    """A function of each backlog of the raw calls (BY_PATH_TO_MOVE) and of the standard
    library's opens (STANDARD_BY_PATH_TO_MOVE) with the one it is counted for and, with the
    faults, one more: each of its calls fails then, since which one is new cannot be told."""
    counted = source(COUNTED_FILE)
    counted.add("// Functions of the backlogs and their calls by path.", "#include <unistd.h>",
                "#include <fstream>", "namespace plant {", "int ByPath(const char* p) {",
                "  int n = 0;")
    if faults:
        counted.mark("the raw call a function of the backlog is counted for, with one more")
    counted.add("  n += ::unlink(p);")
    if faults:
        counted.mark("one raw call more than the backlog counts")
        counted.add("  n += ::rmdir(p);")
    counted.add("  return n;", "}", "int Streams() {")
    if faults:
        counted.mark("the open a function of the backlog is counted for, with one more")
    counted.add('  std::ifstream in("/proc/stat");')
    if faults:
        counted.mark("one open more than the backlog counts")
        counted.add('  std::ifstream more("/proc/uptime");')
    counted.add("  return in.good();", "}", "}")


def plant_tree(root, faults):
    """The plant tree's sources: with the faults when `faults`, else the clean tree only. Returns
    {(file, line): what} of the faults planted, and the failures expected of the lists' entries
    made stale (the start of each line)."""
    sources = []

    def source(path):
        s = Source(path)
        sources.append(s)
        return s

    header = source("common/Raw.h")
    header.add("// A macro that hides a raw call.", "#pragma once", "#include <fcntl.h>",
               "#define KW_PLANT_OPEN(p) ::openat(AT_FDCWD, (p), O_RDONLY)")
    plant_raw_calls(source, faults)
    plant_families(source, faults)
    plant_layer(source, faults)
    plant_counted(source, faults)
    # A source the build compiles under another suffix is read like any other.
    whole = source("common/Whole.cxx")
    whole.add("// A source of another suffix.", "#include <fcntl.h>", "#include <unistd.h>",
              "namespace plant {", "int Whole(const char* p) {")
    if faults:
        whole.mark("unlinkat in a source of another suffix")
        whole.add("  return ::unlinkat(AT_FDCWD, p, 0);")
    else:
        whole.add("  return p != nullptr;")
    whole.add("}", "}")

    # The root a path alone lies below is asked at the one edge only, and a root named by its
    # string is reached there (the host's reach below its host root is at the edge too).
    # The edge takes a path's folder as a root of its own by its reach from outside.
    module = check_module()
    edge = source("platform/KwHostRoots.cpp")
    edge.add("// The edge asks for a path's root and reaches from it.", *REACH_DECLARATIONS,
             "namespace kwhost {", "std::string RootOf(const std::string& path);",
             "int ReachFromOutside(const std::string& p, int flags, kwfolder::Folder& out) {",
             "  return kwfolder::Reach(RootOf(p), p, flags, out);", "}",
             "int HoldRootFromOutside(const std::string& root, int flags, "
             "kwfolder::Folder& held) {", "  return ReachFromOutside(root, flags, held);", "}",
             "}")
    # The library's other edge functions of that file, as listed.
    listed = {f: n for f, (n, _) in module.OUTSIDE_REACH_EDGE.get(
        "platform/KwHostRoots.cpp", {}).items() if f.split("::")[-1] not in (
            "ReachFromOutside", "HoldRootFromOutside") and plantable("x.cpp", f)}
    plant_listed(edge, listed, {}, listed)
    host = source("platform/KwHost.cpp")
    host.add("// The edge of the host root's setting reaches from the root it names.",
             *REACH_DECLARATIONS, "namespace kwhost {",
             "int ReachBelowHostRoot(const std::string& p) {", "  kwfolder::Folder out;",
             "  auto reach = [&]() { return kwfolder::Reach(p, p, 0, out); };",
             "  return reach();", "}", "}")

    # Every other reach starts from the root its owner holds.
    reaches = source("common/Reaches.cpp")
    reaches.add("// Reaches from a held folder, and from a root named by its string.",
                *REACH_DECLARATIONS, "namespace plant {",
                "int ReachFromOutside(const std::string& p) {", "  kwfolder::Folder held, out;",
                "  int n = kwfolder::Reach(held, p, 0, out);")
    if faults:
        reaches.mark("a string-root reach in a function of the edge's name in another file")
        reaches.add("  n += kwfolder::Reach(p, p, 0, out);")
    reaches.add("  return n;", "}", "int Library(const std::string& p) {",
                "  kwfolder::Folder held, out;", "  int n = kwfolder::Reach(held, p + \"/x\", 0, out);")
    if faults:
        for what, line in [
                ("a string-root reach in a library function",
                 "  n += kwfolder::Reach(\"/root\", p, 0, out);"),
                ("a string-root reach from a C string",
                 "  n += kwfolder::Reach(p.c_str(), p, 0, out);"),
                ("the address of the string-root reach taken",
                 "  n += static_cast<int (*)(const std::string&, const std::string&, int, "
                 "kwfolder::Folder&)>(&kwfolder::Reach) != nullptr;")]:
            reaches.mark(what)
            reaches.add(line)
    reaches.add("  return n;", "}", "}")

    # A function of that backlog makes the reaches it is counted for; one more fails each.
    backlog = string_root_backlog()
    if backlog:
        rel, function, count = backlog
        counted_reaches = source(rel)
        counted_reaches.add("// A function of the backlog and its string-root reaches.",
                            *REACH_DECLARATIONS)
        lines = ["int %s(const std::string& p) {", "  kwfolder::Folder out;", "  int n = 0;"]
        lines += ["  n += kwfolder::Reach(p, p, 0, out);"] * (count + 1 if faults else count)
        start = len(counted_reaches.lines) + function.count("::") + 3
        if faults:
            counted_reaches.marks += [(start + i, "%d string-root reaches where the backlog "
                                       "counts %d" % (count + 1, count))
                                      for i in range(count + 1)]
        counted_reaches.add(*scoped(function, lines + ["  return n;", "}"]))
    # A path from outside meets the roots at the edge only: a call of the edge elsewhere fails,
    # each of a backlog function's calls when it makes one more than counted.
    outside = source("common/Outside.cpp")
    outside.add("// The edge's calls away from it, and a reach from a held folder.",
                *REACH_DECLARATIONS, "namespace plant {", "int Library(const std::string& p) {",
                "  kwfolder::Folder held, out;", "  int n = kwfolder::Reach(held, p, 0, out);")
    if faults:
        for what, lines in [
                ("kwhost::ReachFromOutside in a library function",
                 ["  n += kwhost::ReachFromOutside(p, 0, out);"]),
                ("kwhost::HoldRootFromOutside in a library function",
                 ["  n += kwhost::HoldRootFromOutside(p, 0, held);"]),
                ("kwhost::ReachFromOutside in a lambda of a library function",
                 ["  auto reach = [&]() { return kwhost::ReachFromOutside(p, 0, out); };",
                  "  n += reach();"]),
                ("the address of kwhost::ReachFromOutside taken",
                 ["  n += &kwhost::ReachFromOutside != nullptr;"]),
                ("the gates' turning of a root and a path as text in a library function",
                 ["  { kwhost::Turned turned; n += kwhost::TurnFromOutside(p, p, turned); }"]),
                ("the update cache's check by path against a root as text",
                 ["  n += IsPathUnderRoot(p, p, nullptr, nullptr);"]),
                ("the update cache's check by path against the cache root",
                 ["  n += IsPathUnderSoftwareCacheRoot(p, nullptr, nullptr);"])]:
            outside.mark(what)
            outside.add(*lines)
    outside.add("  return n;", "}", "int HoldRootFromOutside(const std::string& p) {",
                "  kwfolder::Folder out;", "  int n = 0;")
    if faults:
        outside.mark("a call of the edge in a function of the edge's name in another file")
        outside.add("  n += kwhost::ReachFromOutside(p, 0, out);")
    outside.add("  return n;", "}", "}")
    # The plants' own edge functions and backlog functions of those calls (PLANT_ENTRIES): with
    # the faults, an edge function that no longer calls the edge and a backlog function that
    # makes one call fewer than counted (both stale), an edge function and a backlog function
    # that make one more.
    edges = source(EDGES_FILE)
    edges.add("// Edge functions and backlog functions of the edge's calls.", *REACH_DECLARATIONS)
    counts = {"plant::Stale": 1, "plant::OneMore": 1, "plant::AsListed": 2, "plant::Fewer": 2,
              "plant::More": 1}
    plant_listed(edges, counts, {f: made[0 if faults else 1] for f, made in EDGE_PLANTS.items()},
                 ("plant::Stale", "plant::OneMore", "plant::AsListed"))
    stale = list(STALE) if faults else []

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

    # A test may make raw calls: the rule is the library's.
    test = source("tests/common/Raw_test.cpp")
    test.add("// A test's own raw call, stream and string-root reach.", "#include <unistd.h>",
             "#include <fstream>", *REACH_DECLARATIONS,
             "int Cleanup(const char* p) { return unlink(p) + std::ifstream(p).good(); }",
             "int Setup(const std::string& p) {", "  kwfolder::Folder out;",
             "  return kwfolder::Reach(p, p, 0, out) + kwhost::ReachFromOutside(p, 0, out);",
             "}")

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
        if s.path.endswith((".cpp", ".cxx")):
            # One command names ccache in front of the compiler, as a build with a launcher does.
            launcher = "ccache " if s.path.startswith("common/") else ""
            commands.append({"directory": os.path.join(root, "build"), "file": path,
                             "command": "%s/usr/bin/c++ -std=c++17 -D_GNU_SOURCE -I%s -o x.o -c %s"
                             % (launcher, root, path)})
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    return {(s.path, line): what for s in sources for line, what in s.marks}, stale


def run_check(root, mutate=None):
    """The check (a copy with the plants' entries, its text changed by mutate) run on the plant
    tree: the run, and each failure line by the (file, line) it names."""
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run([sys.executable, checked_copy(folder, mutate), "build", "--root",
                              root], capture_output=True, text=True, timeout=900,
                             env=dict(os.environ, KW_JOBS="4"))
    named = {}
    for line in run.stderr.splitlines():
        m = re.match(r"^([\w/.]+):(\d+): ", line)
        if m:
            named[(m.group(1), int(m.group(2)))] = line
    return run, named


class CheckRulesTest(unittest.TestCase):
    def test_each_plant_fails_naming_its_line(self):
        with tempfile.TemporaryDirectory() as root:
            planted, stale = plant_tree(root, True)
            # Every plant is made whatever the library's lists hold: the stale entries too.
            self.assertEqual(stale, STALE)
            run, named = run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            for where, what in sorted(planted.items()):
                self.assertTrue(where in named, "%s at %s:%d passed the check:\n%s"
                                % (what, where[0], where[1], run.stderr))
            for where, line in sorted(named.items()):
                self.assertTrue(where in planted, "the check failed where nothing was planted: "
                                + line)
            # An entry of a list made stale fails naming the entry, and no other entry does.
            said = [line for line in run.stderr.splitlines()
                    if line.startswith("scripts/check-rules.py: ")]
            for start in stale:
                self.assertTrue(any(line.startswith(start) for line in said),
                                "%sstale, passed the check:\n%s" % (start, run.stderr))
            for line in said:
                self.assertTrue(any(line.startswith(start) for start in stale),
                                "an entry failed that was not made stale: " + line)

    def test_the_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(plant_tree(root, False), ({}, []))
            run, named = run_check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("check-rules:", run.stdout)
            # The closing line says what was read: every source, the first time.
            self.assertRegex(run.stdout, r"\(read all \d+\b")


if __name__ == "__main__":
    unittest.main()
