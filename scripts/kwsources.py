# What the checks that read the build's compile commands share
# (scripts/check-docs.py, scripts/check-rules.py): the number of processes
# they run (KW_JOBS), a compile command's arguments and include folders, and
# the digest of a source with every header of the tree it includes, which
# keys their caches of clang-query's answers.
import os
import re
import shlex
import sys

LAUNCHERS = ("ccache", "sccache", "distcc", "icecc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ANY_INCLUDE = re.compile(r"^\s*#\s*include")


def jobs(tool):
    """KW_JOBS (every processor when unset): decimal digits, leading zeros allowed ("04" is
    4), as the scripts take it; anything else stops the check naming tool."""
    value = os.environ.get("KW_JOBS")
    if value is None:
        return os.cpu_count() or 1
    if not re.fullmatch(r"0*[1-9][0-9]{0,3}", value):
        sys.exit('%s: KW_JOBS="%s" is not a whole number from 1 to 9999' % (tool, value))
    return int(value, 10)


def compile_arguments(entry):
    """A compile command's arguments, without a launcher in front of the compiler."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    while len(args) > 1 and os.path.basename(args[0]) in LAUNCHERS:
        args = args[1:]
    return args


def include_dirs(entry):
    """The folders a compile command adds to the include path, in its order."""
    args, dirs, i = compile_arguments(entry), [], 0
    while i < len(args):
        for flag in ("-iquote", "-isystem", "-I"):
            if args[i].startswith(flag):
                value = args[i][len(flag):] or (args[i + 1] if i + 1 < len(args) else "")
                if not args[i][len(flag):]:
                    i += 1
                dirs.append(os.path.join(entry["directory"], value))
                break
        i += 1
    return dirs


def add_included(digest, path, entry, texts):
    """Adds to digest the source at path and every file it includes that is found through the
    compile command's include folders (headers found nowhere there are the system's), each
    read once into texts. The hex digest; None when an include cannot be followed (one named
    by a macro)."""
    dirs = include_dirs(entry)
    todo, seen = [path], set()
    while todo:
        path = os.path.realpath(todo.pop())
        if path in seen:
            continue
        seen.add(path)
        if path not in texts:
            with open(path, "rb") as f:
                texts[path] = f.read()
        text = texts[path]
        digest.update(b"\0%s\0%d\0" % (path.encode(), len(text)))
        digest.update(text)
        for line in text.decode("utf-8", "replace").splitlines():
            if not ANY_INCLUDE.match(line):
                continue
            m = INCLUDE.match(line)
            if not m:
                return None
            here = [os.path.dirname(path)] if m.group(1) == '"' else []
            for d in here + dirs:
                candidate = os.path.join(d, m.group(2))
                if os.path.isfile(candidate):
                    todo.append(candidate)
                    break
    return digest.hexdigest()
