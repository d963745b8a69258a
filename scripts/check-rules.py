#!/usr/bin/env python3
# Two rules of the house that a grep alone kept (scripts/check-rules.sh runs
# this file; see there for what each rule holds and why).
#
#   raw     no *at system call and no exec*/posix_spawn/system/popen call in a
#           source of the library outside the files of RAW_CALLS_ALLOWED
#   length  no function of the library's or the tests' sources longer than
#           MAX_FUNCTION_LINES lines
#
#   python3 scripts/check-rules.py [DIR]     checks the tree at DIR (default: this tree)
import os
import re
import sys

MAX_FUNCTION_LINES = 120

# The library's sources (every folder of scripts/check-layers.sh, the
# platform's programs included).
LIBRARY_FOLDERS = [
    "platform", "common", "installcommon", "packages", "KwPatchesCommon", "reducedmedia",
    "nPatchDownload", "patchclient",
]
# What the function-length rule reads besides them (the benchmarks' programs
# are not counted).
TEST_FOLDERS = ["tests", "fuzz"]
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")

# The files that may make the raw calls, each with why. Every other source of
# the library reaches a folder and changes what it holds through the folder
# vocabulary, walks with kwtree::Walk and starts a program with KwProcess.
RAW_CALLS_ALLOWED = {
    # The folder vocabulary itself: Reach, its resolver and Folder's verbs.
    "platform/KwFolder.cpp": "the folder vocabulary",
    # The walk: opens each folder below the one it was given, looks at entries.
    "platform/KwTreeWalk.cpp": "the walk",
    # The private removal: moves a folder aside and empties it from its handle.
    "platform/KwPrivateRemoval.cpp": "the private removal",
    # The process starter: starts a checked program from its descriptor.
    "platform/KwProcess.cpp": "the process starter",
    # The archive's extraction makes each entry (file, folder, link, hard
    # link) of an archive below a reached folder as the archive gives it.
    "platform/C7zip.cpp": "the archive's extraction makes links and hard links",
    # A program of its own, started as another user: it copies and removes
    # update files from the handles of the run folder and of the two roots it
    # opens once, each entry opened without following a link.
    "platform/tools/ManageFilesAsUser.cpp": "the helper program run as another user",
}

AT_CALLS = [
    "openat", "openat2", "mkdirat", "unlinkat", "renameat", "renameat2", "linkat", "symlinkat",
    "readlinkat", "fstatat", "fstatat64", "newfstatat", "fchmodat", "fchownat", "faccessat",
    "faccessat2", "utimensat", "mknodat",
]
EXEC_CALLS = [
    "execl", "execlp", "execle", "execv", "execve", "execvp", "execvpe", "execveat", "fexecve",
    "posix_spawn", "posix_spawnp", "system", "popen",
]
RAW_CALL = re.compile(r"(?<![\w.>])(?:::\s*|std::\s*)?(" + "|".join(AT_CALLS + EXEC_CALLS) +
                      r")\s*\(|\bSYS_(" + "|".join(AT_CALLS + ["execveat"]) + r")\b")


def blank_comments_and_strings(text):
    """The text with comments, string and character literals and the
    preprocessor's lines blanked (lines kept), so that a name in a comment or
    a log line is not taken for code, nor a macro's text for a function."""
    text = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",
                  lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root, folders):
    for folder in folders:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root)


def check_raw_calls(root):
    failures = []
    for rel in sources(root, LIBRARY_FOLDERS):
        if rel in RAW_CALLS_ALLOWED:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            code = blank_comments_and_strings(f.read())
        for number, line in enumerate(code.split("\n"), 1):
            for m in RAW_CALL.finditer(line):
                name = m.group(1) or "SYS_" + m.group(2)
                failures.append(f"{rel}:{number}: raw call {name}() outside the folder layer's "
                                "files: reach the folder with kwfolder::Reach and use its verbs "
                                "(platform/KwFolder.h), walk with kwtree::Walk, start a program "
                                "with platform/KwProcess.h")
    for rel in RAW_CALLS_ALLOWED:
        if not os.path.isfile(os.path.join(root, rel)):
            failures.append(f"scripts/check-rules.py: {rel} is allowed the raw calls but does "
                            "not exist: take it off the list")
    return failures


HEADER_SPLIT = re.compile(r"[;{}]")


LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?"
                    r"(?:noexcept\s*)?(?:->\s*[\w:<>,\s*&]+)?\s*$")


def functions(code):
    """(name, lines) of each function body of code: a brace at namespace or
    class level that opens neither a namespace, a class nor an initializer,
    and each lambda's body. A function's lines run from the line its
    declaration starts on to the line of its closing brace; the lines of a
    lambda in it are the lambda's own, not its holder's."""
    stack = []  # kinds of the open braces: "scope", "function", "lambda" or "block"
    header_start = 0  # offset where the text before the next brace began
    line_of = []
    number = 1
    for ch in code:
        line_of.append(number)
        if ch == "\n":
            number += 1
    found = []
    starts = []
    nested = []  # per open function or lambda: the lines of the lambdas in it
    for i, ch in enumerate(code):
        if ch == ";":
            header_start = i + 1
        elif ch == "{":
            header = code[header_start:i]
            inside_function = any(kind in ("function", "lambda") for kind in stack)
            if inside_function and LAMBDA.search(header):
                kind = "lambda"
            elif inside_function:
                kind = "block"
            elif re.search(r"\b(namespace|extern)\b", header) and "(" not in header:
                kind = "scope"
            elif re.search(r"\b(class|struct|union|enum)\b", header.split("(")[0]):
                kind = "scope"
            elif re.search(r"=\s*$", header) or "(" not in header:
                kind = "block"  # an initializer, or the body of a brace-init
            else:
                kind = "function"
            stack.append(kind)
            starts.append((header, header_start, i))
            if kind in ("function", "lambda"):
                nested.append(0)
            header_start = i + 1
        elif ch == "}":
            if stack:
                kind = stack.pop()
                header, start, _ = starts.pop()
                if kind in ("function", "lambda"):
                    stripped = len(header) - len(header.lstrip())
                    first = line_of[min(start + stripped, len(line_of) - 1)]
                    if kind == "lambda":
                        first = line_of[start + LAMBDA.search(header).start()]
                        name = "a lambda"
                    else:
                        names = re.findall(r"([~\w:]+(?:operator\s*\S+?)?)\s*\(", header)
                        name = names[0] if names else "?"
                    own = line_of[i] - first + 1
                    lines = own - nested.pop()
                    if kind == "lambda" and nested:
                        nested[-1] += own
                    found.append((name, first, lines))
            header_start = i + 1
    return found


def check_lengths(root):
    failures = []
    for rel in sources(root, LIBRARY_FOLDERS + TEST_FOLDERS):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            code = blank_comments_and_strings(f.read())
        for name, first, lines in functions(code):
            if lines > MAX_FUNCTION_LINES:
                failures.append(f"{rel}:{first}: function {name} is {lines} lines long, more "
                                f"than {MAX_FUNCTION_LINES}: split it into steps named for what "
                                "each does")
    return failures


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    failures = check_raw_calls(root) + check_lengths(root)
    if failures:
        for failure in failures:
            print(failure, file=sys.stderr)
        sys.exit(1)
    print(f"check-rules: no raw *at or exec call outside the {len(RAW_CALLS_ALLOWED)} files of the "
          f"folder layer, no function longer than {MAX_FUNCTION_LINES} lines")


if __name__ == "__main__":
    main()
