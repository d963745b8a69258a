#!/usr/bin/env python3
# Checks that the developers' pages say what the tree holds.
#
#   python3 scripts/check-docs.py state BUILD   every variable with static or thread
#       storage that is not const, in the library's own sources (found with clang-query over
#       BUILD/compile_commands.json), has a row in docs/state.md under its folder's heading
#       that names it and its file. Needs a configured BUILD, not a built one.
#       Runs KW_JOBS clang-query processes at once (default: every processor); a source whose
#       compile command and own headers are as at the last check (BUILD/state-cache.json) is not
#       read again.
#   python3 scripts/check-docs.py state BUILD --list
#       prints what the matcher finds ("file:line name"), one a line.
#   python3 scripts/check-docs.py tests BUILD   the ctest command of each page (docs/*.md,
#       README.md) selects at least one test per suite name its -R list gives, selects every
#       test of the suites of each test file the page names, and its ninja line builds the
#       programs those tests are in. Needs a built BUILD (it asks `ctest -N`).
#   python3 scripts/check-docs.py errors        prints the table of docs/errors.md "Who uses
#       which", counted in the sources.
#
# Each failure is one line saying what to add where; the exit status is 1 when any failed.
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kwsources  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY_FOLDERS = ["platform", "common", "installcommon", "packages", "KwPatchesCommon",
                   "reducedmedia", "nPatchDownload", "patchclient"]
STATE_MATCHER = ("m varDecl(hasGlobalStorage(), unless(hasType(isConstQualified())), "
                 "unless(isExpansionInSystemHeader()), unless(parmVarDecl()))")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def library_sources():
    found = []
    for folder in LIBRARY_FOLDERS:
        for base, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if name.endswith(".cpp"):
                    found.append(os.path.relpath(os.path.join(base, name), ROOT))
    return sorted(found)


# ---------------------------------------------------------------------------
# docs/state.md

DECL = re.compile(r"^VarDecl 0x[0-9a-f]+ (?:parent 0x[0-9a-f]+ )?(?:prev 0x[0-9a-f]+ )?"
                  r"<([^<>:]+):(\d+):\d+.*?> (?:col|line):[0-9:]+ "
                  r"(?:(?:used|referenced|invalid|implicit) )*([A-Za-z_]\w*) '")


def query_file(build, source, query_path):
    # Without warnings: the build's -Werror (KW_WERROR) would make clang's own an error here.
    run = subprocess.run(["clang-query", "-p", build, "--extra-arg=-w", "-f", query_path, source],
                         cwd=ROOT, capture_output=True, text=True, timeout=600)
    found = set()
    for line in run.stdout.splitlines():
        m = DECL.match(line)
        if not m:
            continue
        path = os.path.relpath(os.path.realpath(m.group(1)), os.path.realpath(ROOT))
        if path.startswith(".."):
            continue
        found.add((path, int(m.group(2)), m.group(3)))
    if run.returncode != 0 or re.search(r"\berror:", run.stderr):
        # A file that does not parse whole could hide an object.
        sys.exit("check-docs: clang-query could not read %s:\n%s" % (source, run.stderr[-2000:]))
    return found


def source_key(source, entry, salt, texts):
    """A digest of what clang-query's answer for a source depends on: this script, the tool,
    the compile command and every file of the tree the source includes, followed through the
    command's include folders (headers found nowhere there are the system's). None when an
    include cannot be followed (one named by a macro)."""
    digest = hashlib.sha256(salt)
    digest.update(json.dumps(entry, sort_keys=True).encode())
    return kwsources.add_included(digest, os.path.join(ROOT, source), entry, texts)


def state_objects(build):
    """The objects clang-query finds, and the number of sources it read (the others' answers
    come from the last check's)."""
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        sys.exit("check-docs: %s/compile_commands.json is missing: configure the build first "
                 "(cmake -S . -B %s -G Ninja ...)" % (build, build))
    if subprocess.run(["sh", "-c", "command -v clang-query"], capture_output=True).returncode:
        sys.exit("check-docs: clang-query is not installed (Debian package clang-tools; "
                 "bash scripts/setup.sh installs it)")
    workers = kwsources.jobs("check-docs")
    query_path = os.path.join(build, "state.query")
    with open(query_path, "w") as f:
        f.write("set output dump\n" + STATE_MATCHER + "\n")
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = {os.path.realpath(os.path.join(e["directory"], e["file"])): e
                   for e in json.load(f)}
    version = subprocess.run(["clang-query", "--version"], capture_output=True).stdout
    with open(os.path.abspath(__file__), "rb") as f:
        salt = version + STATE_MATCHER.encode() + f.read()
    cache_path = os.path.join(build, "state-cache.json")
    try:
        with open(cache_path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}
    sources = library_sources()
    texts, keys, answers, todo = {}, {}, {}, []
    for source in sources:
        entry = entries.get(os.path.realpath(os.path.join(ROOT, source)))
        keys[source] = source_key(source, entry, salt, texts) if entry else None
        kept = cache.get(source)
        if keys[source] and kept and kept.get("key") == keys[source]:
            answers[source] = {tuple(o) for o in kept["found"]}
        else:
            todo.append(source)
    # The largest first, so that no long one starts last.
    todo.sort(key=lambda s: -os.path.getsize(os.path.join(ROOT, s)))
    if len(todo) > 20:
        print("check-docs: reading %d sources with clang-query on %d processors for "
              "docs/state.md (about %d s of processor time on a quiet machine, several times "
              "that under load; later runs read only what changed)"
              % (len(todo), workers, round(len(todo) * 0.6)), flush=True)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for source, part in zip(todo, pool.map(lambda s: query_file(build, s, query_path),
                                               todo)):
            answers[source] = part
    cache = {s: {"key": keys[s], "found": sorted(answers[s])} for s in sources if keys[s]}
    with open(cache_path + ".new", "w") as f:
        json.dump(cache, f)
    os.replace(cache_path + ".new", cache_path)
    found = set()
    for part in answers.values():
        found |= part
    return sorted(found), len(sources), len(todo)


def state_sections(text):
    """Heading -> its table rows and paragraphs, each one unit of text (the text before the
    first heading under the key "")."""
    sections = {"": []}
    current, paragraph = "", []

    def flush():
        if paragraph:
            sections[current].append(" ".join(paragraph))
            paragraph.clear()

    for line in text.splitlines():
        if line.startswith("## "):
            flush()
            current = line[3:].strip()
            sections[current] = []
        elif line.startswith("|"):
            flush()
            sections[current].append(line)
        elif line.strip():
            paragraph.append(line.strip())
        else:
            flush()
    flush()
    return sections


def mentions(line, name):
    return re.search(r"`[^`]*\b%s\b[^`]*`" % re.escape(name), line) is not None


def names_file(line, path):
    return ("`%s`" % path) in line


def check_state(build, list_only):
    objects, sources, read_now = state_objects(build)
    if list_only:
        for path, line, name in objects:
            print("%s:%d %s" % (path, line, name))
        return 0
    text = read("docs/state.md")
    sections = state_sections(text)
    defined = {name for path, _, name in objects if path.endswith(".cpp")}
    failures = []
    for path, line, name in objects:
        if path.endswith(".h") and name in defined:
            continue  # the declaration of an object defined (and listed) in a source file
        folder = path.split("/")[0] + "/"
        rows = sections.get(folder, [])
        # A row of the folder's table, or a line before the tables (the constants left out).
        if any(mentions(r, name) and names_file(r, path) for r in rows + sections[""]):
            continue
        elsewhere = [h for h, rs in sections.items()
                     if h != folder and any(mentions(r, name) and names_file(r, path) for r in rs)]
        if elsewhere:
            failures.append("docs/state.md: `%s` (%s:%d) is listed under \"## %s\": move its row "
                            "under \"## %s\"" % (name, path, line, elsewhere[0], folder))
        else:
            failures.append("docs/state.md: `%s` (%s:%d) has no row: add one to the table under "
                            "\"## %s\" naming `%s` and `%s` (what it holds, its guard, when it "
                            "is set and cleared; a mutex is named in the guard column of what "
                            "it guards)" % (name, path, line, folder, name, path))
    for f in failures:
        print(f)
    if not failures:
        if read_now == sources:
            read_part = "clang-query read them all"
        elif read_now == 0:
            read_part = "none changed since the last check, whose findings stand"
        else:
            read_part = ("clang-query read %d of them, the others are unchanged since the last "
                         "check" % read_now)
        print("check-docs: docs/state.md has a row for every object with static or thread storage "
              "of the library's %d sources (%d declarations; %s)"
              % (sources, len(objects), read_part))
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# The pages' test commands

SUITE_MACRO = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,",
                         re.M)
TEST_FILE = re.compile(r"(?<![\w/])((?:tests/[\w/]+/)?\w+_test\.cpp)")


def pages():
    names = ["README.md"] + ["docs/" + n for n in sorted(os.listdir(os.path.join(ROOT, "docs")))
                             if n.endswith(".md")]
    return names


def code_blocks(text):
    """The commands of the page's indented code blocks, continuation lines joined."""
    commands, current = [], ""
    for line in text.splitlines():
        if line.startswith("    "):
            piece = line.strip()
            current = current + " " + piece if current else piece
            if current.endswith("\\"):
                current = current[:-1].rstrip()
                continue
            commands.append(current)
            current = ""
        else:
            if current:
                commands.append(current)
            current = ""
    if current:
        commands.append(current)
    return commands


def ctest_filter(command):
    m = re.search(r"\s-R\s+'([^']*)'", command)
    return m.group(1) if m else None


def suite_list(pattern):
    """The suite names of a filter written as (^|/)Name\\. or (^|/)(A|B|...)\\., else None."""
    m = re.fullmatch(r"\(\^\|/\)(?:\(([\w|]+)\)|(\w+))\\\.", pattern)
    if not m:
        return None
    return (m.group(1) or m.group(2)).split("|")


def test_program_of_suites():
    """Suite -> the test programs (test_<folder>) whose sources define it; test file -> its
    suites."""
    programs, suites_of_file = {}, {}
    tests_root = os.path.join(ROOT, "tests")
    for folder in sorted(os.listdir(tests_root)):
        path = os.path.join(tests_root, folder)
        if not os.path.isdir(path) or folder == "support":
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".cpp"):
                continue
            rel = "tests/%s/%s" % (folder, name)
            suites = sorted(set(SUITE_MACRO.findall(read(rel))))
            suites_of_file[rel] = suites
            for s in suites:
                programs.setdefault(s, set()).add("test_" + folder)
    return programs, suites_of_file


def ctest_names(build, pattern=None):
    args = ["ctest", "--test-dir", build, "-N"]
    if pattern is not None:
        args += ["-R", pattern]
    run = subprocess.run(args, cwd=ROOT, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("check-docs: %s failed:\n%s" % (" ".join(args), run.stderr))
    return re.findall(r"^\s*Test\s+#\d+: (\S+)", run.stdout, re.M)


def suite_of(test):
    """The suite of a CTest name: Suite.Case, or Prefix/Suite.Case/N."""
    m = re.match(r"(?:[^/.]+/)?([^/.]+)\.", test)
    return m.group(1) if m else test


def check_tests(build):
    programs, suites_of_file = test_program_of_suites()
    all_tests = ctest_names(build)
    tests_of_suite = {}
    for t in all_tests:
        tests_of_suite.setdefault(suite_of(t), set()).add(t)
    by_base = {}
    for rel in suites_of_file:
        by_base.setdefault(os.path.basename(rel), []).append(rel)
    failures = []
    checked = 0
    for page in pages():
        text = read(page)
        commands = code_blocks(text)
        ctests = [(i, c) for i, c in enumerate(commands)
                  if c.startswith("ctest ") and ctest_filter(c) is not None]
        if not ctests:
            continue
        checked += 1
        built = set()
        for c in commands:
            if c.startswith("ninja "):
                built |= set(w for w in c.split() if w.startswith("test_"))
        selected = set()
        for _, command in ctests:
            pattern = ctest_filter(command)
            chosen = set(ctest_names(build, pattern))
            selected |= chosen
            names = suite_list(pattern)
            if names is None:
                if not chosen:
                    failures.append("%s: the filter '%s' selects no test: mend it" %
                                    (page, pattern))
                continue
            chosen_suites = {suite_of(t) for t in chosen}
            for name in names:
                if name not in chosen_suites:
                    failures.append("%s: the suite name %s in its ctest command selects no test: "
                                    "correct or remove it" % (page, name))
        for name in sorted({suite_of(t) for t in selected}):
            needed = programs.get(name, set())
            if needed and not needed & built:
                failures.append("%s: its ctest command runs suite %s of %s, which its ninja line "
                                "does not build: add %s to `ninja -C build ...`" %
                                (page, name, "/".join(sorted(needed)), sorted(needed)[0]))
        named = set()
        for token in TEST_FILE.findall(text):
            if token.startswith("tests/"):
                files = [token] if token in suites_of_file else []
            else:
                files = by_base.get(token, [])
            if not files:
                failures.append("%s: names the test file %s, which is not in tests/<folder>/: "
                                "correct the name" % (page, token))
            named |= set(files)
        for rel in sorted(named):
            if not suites_of_file[rel]:
                continue
            for suite in suites_of_file[rel]:
                tests = tests_of_suite.get(suite, set())
                if not tests:
                    failures.append("%s: suite %s of %s has no test that CTest knows (ctest -N): "
                                    "is the program built and discovered?" % (page, suite, rel))
                elif not tests <= selected:
                    failures.append("%s: names %s, but its ctest command does not run suite %s "
                                    "of it: add %s to the -R list of the command under \"## "
                                    "Running this area's tests\"" % (page, rel, suite, suite))
    for f in failures:
        print(f)
    if not failures:
        print("check-docs: the ctest commands of %d pages select every suite they list and every "
              "test file the page names, and their ninja lines build them" % checked)
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# docs/errors.md

def count_errors():
    types = ["bool", "int", "CTqError", "void"]
    print("| folder | `bool` | `int` | `CTqError` | `void` | worker's text set | events recorded "
          "| job manager reports |")
    print("|---|---|---|---|---|---|---|---|")
    for folder in LIBRARY_FOLDERS:
        text = "".join(read(f) for f in library_sources() if f.startswith(folder + "/"))
        cells = [len(re.findall(r"^(?:static )?%s [A-Za-z_0-9:~]+\(" % t, text, re.M))
                 for t in types]
        lines = text.splitlines()
        for pattern in (r"setLastError\(|failWithLastError\(", r"SetSpecificError\(",
                        r"fnKwUpdateDBJMStatus"):
            cells.append(sum(1 for line in lines if re.search(pattern, line)))
        print("| `%s/` | %s |" % (folder, " | ".join(str(c) if c else "" for c in cells)))
    return 0


def main(argv):
    if len(argv) >= 1 and argv[0] == "errors":
        return count_errors()
    if len(argv) >= 2 and argv[0] == "state":
        return check_state(os.path.abspath(argv[1]), "--list" in argv[2:])
    if len(argv) >= 2 and argv[0] == "tests":
        return check_tests(os.path.abspath(argv[1]))
    sys.exit(__doc__ or "usage: check-docs.py state BUILD [--list] | tests BUILD | errors")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
