#!/usr/bin/env python3
# Three rules of the house, checked on the compiler's view of the built tree:
# clang-query reads each source of BUILD/compile_commands.json as the build
# compiles it, so a call behind a macro, a template's body and a constructor
# are seen as the compiler sees them.
#
#   raw     no raw file or process call in a source of the library outside the
#           functions of RAW_CALLS_ALLOWED, named by file, each file's with its
#           reason: denied by default, a raw call is a call of any function of the
#           C library or POSIX, declared in the system's headers, that takes a path
#           or a folder's handle: by name (RAW_CALLS: the *at calls and their
#           64-bit and syscall() forms, the calls that take a path, the temporary
#           names, exec*, posix_spawn*, system, popen; and kwhost::RootOf, the root
#           a path alone lies below, asked at the one edge only), by a parameter
#           named as a path (PATH_PARAMETERS) and by family (SYSTEM_FAMILIES:
#           dirent.h, dlfcn.h, sys/mount.h, sys/xattr.h, sys/inotify.h, ...); a
#           call behind a macro counts where the macro is used, a use without a call
#           (the function's address) counts as a call, a raw call's address looked
#           up by its name (dlsym) fails anywhere, and a call of a raw call's name
#           in a branch of an #if this build does not compile counts too (read as
#           text); the calls by path or handle of BY_PATH_TO_MOVE's functions are
#           counted, each function's; and no file opened by its path through the
#           standard library (STREAM_CLASSES: a file stream or buffer made with a
#           path, or its open(path)) nor a std::filesystem or boost::filesystem
#           operation on a path (FILESYSTEM_NAMESPACES) outside those functions,
#           and, with their count each, those of STANDARD_BY_PATH_TO_MOVE; every
#           list names a function with its namespaces and classes
#   reach   no reach from a root named by its string (kwfolder::Reach(const
#           std::string& root, ...), called or its address taken) in a source
#           of the library outside the edge functions of STRING_ROOT_REACH_EDGE,
#           where a path from outside meets the configured roots, and, with
#           their count each, those of STRING_ROOT_REACH_TO_MOVE: every other
#           reach starts from the root its owner holds (a kwfolder::Folder); and
#           no call of that edge (kwhost::ReachFromOutside, HoldRootFromOutside,
#           and the turnings on them that take a root and a path as text:
#           OUTSIDE_REACH_CALLS, called or its address taken) outside the
#           functions of OUTSIDE_REACH_EDGE, where a path arrives from outside
#           the library's owners, each with its count and where from, and, with their count
#           each, those of OUTSIDE_REACH_TO_MOVE; an edge function that makes
#           none, or a backlog function that makes fewer than counted, is stale
#           and fails (checked wherever the checked tree holds its file)
#   length  no function body of the library's or the tests' sources
#           (constructors and templates included) longer than
#           MAX_FUNCTION_LINES lines, counted from the line its declaration
#           starts on (a template's "template <...>" line) to the line of its
#           closing brace; a lambda is a function of its own and its lines are
#           taken off the function that holds it
#
#   python3 scripts/check-rules.py [BUILD] [--root DIR] [--list]
#       BUILD: a configured build (default: KW_TEST_BUILD_DIR, else build-test); DIR: the tree
#       whose sources are checked (default: this tree). --list prints every function's length
#       and every raw call, string-root reach and call of the edge found, allowed or not. Runs
#       KW_JOBS clang-query processes at once (default: every processor); a source whose compile
#       command and own headers are as at the last check (BUILD/rules-cache.json) is not read
#       again; a long read says its progress.
#
# Each failure is one line naming the file and line; the exit status is 1 when any failed.
import functools
import hashlib
import inspect
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kwsources  # noqa: E402

MAX_FUNCTION_LINES = 120

# The library's sources (every folder of scripts/check-layers.sh, the platform's programs
# included).
LIBRARY_FOLDERS = [
    "platform", "common", "installcommon", "packages", "KwPatchesCommon", "reducedmedia",
    "nPatchDownload", "patchclient",
]
# What the function-length rule reads besides them (the benchmarks' programs are not counted).
TEST_FOLDERS = ["tests", "fuzz"]
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c++", ".C", ".c")

# The raw calls. A call to one of these, or its address taken, in a source of the library is
# refused outside the functions of RAW_CALLS_ALLOWED.
RAW_CALLS = {
    # The *at calls, their 64-bit forms, and syscall(), whatever number it is given.
    "at": [
        "openat", "openat64", "openat2", "mkdirat", "unlinkat", "renameat", "renameat2", "linkat",
        "symlinkat", "readlinkat", "fstatat", "fstatat64", "newfstatat", "fchmodat", "fchownat",
        "faccessat", "faccessat2", "utimensat", "futimesat", "mknodat", "mkfifoat", "statx",
        "name_to_handle_at", "open_by_handle_at", "syscall",
    ],
    # The calls that take a path and resolve it from the process's working folder or /.
    "path": [
        "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "unlink", "remove",
        "mkdir", "rmdir", "rename", "link", "symlink", "readlink", "stat", "stat64", "lstat",
        "lstat64", "chmod", "lchmod", "chown", "lchown", "access", "euidaccess", "eaccess",
        "truncate", "truncate64", "opendir", "mkfifo", "mknod", "utime", "utimes", "lutimes",
        "realpath", "mkstemp", "mkstemp64", "mkostemp", "mkdtemp", "chroot", "chdir",
        "statvfs", "statfs", "nftw", "ftw", "scandir", "glob",
    ],
    # The root a path alone lies below: asked at the one edge where a path from outside meets
    # the roots (kwhost::ReachFromOutside); every other reach names the root its owner holds.
    "root": ["kwhost::RootOf"],
    # The calls that start a program.
    "exec": [
        "execl", "execlp", "execle", "execv", "execve", "execvp", "execvpe", "execveat",
        "fexecve", "posix_spawn", "posix_spawnp", "system", "popen",
    ],
    # The calls by a path whose parameter the C library names otherwise (PATH_PARAMETERS), the
    # temporary names, and what changes the folder a path is resolved from.
    "named": [
        "unlink", "rmdir", "realpath", "canonicalize_file_name", "access", "euidaccess",
        "eaccess", "acct", "shm_open", "shm_unlink", "mq_open", "mq_unlink", "sem_open",
        "sem_unlink", "tmpnam", "tmpnam_r", "tempnam", "tmpfile", "tmpfile64",
        "mkstemps", "mkstemps64", "mkostemps", "mkostemps64", "fchdir", "pathconf",
    ],
    # Named for the text of what this build does not compile only: the calls that the compiler's
    # view finds by their families (every function of SYSTEM_FAMILIES' headers: the folder
    # handles, the libraries loaded by path, the mounts, the extended attributes, the watches)
    # and by their parameters (PATH_PARAMETERS: mktemp's __template).
    "text": [
        "mktemp",
        "opendir", "fdopendir", "readdir", "readdir64", "readdir_r", "readdir64_r", "closedir",
        "rewinddir", "seekdir", "telldir", "dirfd", "scandirat", "getdents64", "dlopen",
        "dlmopen", "dlsym", "dlvsym", "dlclose", "dladdr", "dlinfo", "mount", "umount",
        "umount2", "setxattr", "lsetxattr", "fsetxattr", "getxattr", "lgetxattr", "fgetxattr",
        "listxattr", "llistxattr", "flistxattr", "removexattr", "lremovexattr", "fremovexattr",
        "inotify_init", "inotify_init1", "inotify_add_watch", "inotify_rm_watch",
        "fanotify_init", "fanotify_mark", "setmntent",
    ],
}

# The names the C library gives a parameter that takes a path (open's __file, mkdir's __path,
# fopen's __filename, rename's __old and __new, link's __from and __to, mount's __special_file
# and __dir, mkstemp's __template, system's __command): every function of the C library and of
# POSIX declared in the system's headers with a character pointer of one of these names is a
# raw call, but those of PATH_PARAMETER_EXCEPTIONS, which only read a path's text.
PATH_PARAMETERS = ["__file", "__filename", "__path", "__pathname", "__dir", "__template",
                   "__old", "__new", "__from", "__to", "__special_file", "__command",
                   "__wtmp_file", "__wtmpx_file"]
PATH_PARAMETER_EXCEPTIONS = ["basename", "dirname", "__xpg_basename", "__assert",
                             "__assert_fail", "__assert_perror_fail", "__builtin_alloca"]
# The system headers every function of which is a raw call: the folder handles (dirent.h), the
# libraries loaded by path and their symbols (dlfcn.h), the walks and patterns (ftw.h, fts.h,
# glob.h, wordexp.h), the mount table (mntent.h), the program starts (spawn.h), the mounts,
# extended attributes, watches and file systems' figures (sys/mount.h, sys/xattr.h,
# sys/inotify.h, sys/fanotify.h, sys/statvfs.h, sys/statfs.h, sys/vfs.h, sys/swap.h).
SYSTEM_FAMILIES = ("/(dirent|dlfcn|ftw|fts|glob|wordexp|mntent|spawn)[.]h$|"
                   "/sys/(mount|xattr|inotify|fanotify|statvfs|statfs|vfs|swap)[.]h$")
# The calls that look a function up by its name's text: given a raw call's name as a literal,
# they take its address (a raw call anywhere, a function of the layer included).
LOOKUP_CALLS = ["dlsym", "dlvsym"]
# The platform calls of a build this one is not (Windows), read in the text of what this build
# does not compile (RAW_CALLS' names are read there too).
OTHER_PLATFORM_CALLS = [
    "CreateFileA", "CreateFileW", "CreateFile", "DeleteFileA", "DeleteFileW", "DeleteFile",
    "RemoveDirectoryA", "RemoveDirectoryW", "RemoveDirectory", "CreateDirectoryA",
    "CreateDirectoryW", "CreateDirectory", "MoveFileA", "MoveFileW", "MoveFile", "MoveFileExA",
    "MoveFileExW", "MoveFileEx", "CopyFileA", "CopyFileW", "CopyFile", "FindFirstFileA",
    "FindFirstFileW", "FindFirstFile", "GetFileAttributesA", "GetFileAttributesW",
    "GetFileAttributes", "SetFileAttributesA", "SetFileAttributesW", "SetFileAttributes",
    "LoadLibraryA", "LoadLibraryW", "LoadLibrary", "LoadLibraryExA", "LoadLibraryExW",
    "CreateProcessA", "CreateProcessW", "CreateProcess", "ShellExecuteA", "ShellExecuteW",
    "ShellExecute", "_open", "_wopen", "_wfopen", "_unlink", "_wunlink", "_rmdir", "_wrmdir",
    "_mkdir", "_wmkdir", "_stat", "_wstat", "_access", "_waccess", "_popen", "_wpopen",
    "_wsystem", "_spawnl", "_spawnv", "_wspawnl", "_wspawnv", "_findfirst", "_wfindfirst",
]

# The standard library's opens by path: a file stream (or its buffer) made with a path, or
# opened with open(path); and every operation of std::filesystem and boost::filesystem given a
# path (a function of the namespace that takes a path, not a path's own nor an operator, nor
# one of FILESYSTEM_PATH_ONLY: exists(file_status) looks at nothing), called or its address
# taken, and an object of the namespace made from a path (an iterator, an entry, boost's
# streams). Each is a call by path.
STREAM_CLASSES = ["basic_ifstream", "basic_ofstream", "basic_fstream", "basic_filebuf"]
PATH_TYPES = ["::std::filesystem::path", "::boost::filesystem::path"]
FILESYSTEM_NAMESPACES = {"fs": "^::std::(__1::)?filesystem::",
                         "bfs": "^::boost::filesystem::"}
FILESYSTEM_PATH_ONLY = ["swap", "hash_value", "begin", "end"]

# How deep the namespaces and classes around a function are read for its name.
CONTEXT_DEPTH = 6

# The functions of the folder layer that may make the raw calls, by the file they stand in (a
# function is named as it is declared, with the named namespaces and classes around it, an
# anonymous namespace adding no part; overloads share their name; a lambda's call counts as its
# holder's), with why. No file is allowed whole: a namesake in another namespace or class, and
# code outside any function, fail like a call elsewhere. Every other function of the library
# reaches a folder and changes what it holds through the folder vocabulary, walks with
# kwtree::Walk and starts a program with KwProcess; a new function of these files that makes a
# raw call is named here.
RAW_CALLS_ALLOWED = {
    "platform/KwFolder.cpp": (
        "the folder vocabulary: Reach, its resolver (openat2 through syscall) and Folder's verbs",
        ["kwfolder::Anchor::RealParts", "kwfolder::AtomicFile::Abandon",
         "kwfolder::AtomicFile::Commit", "kwfolder::AtomicFile::LinkUnnamed",
         "kwfolder::AtomicFile::Open", "kwfolder::Folder::Allows", "kwfolder::Folder::CheckLink",
         "kwfolder::Folder::CopyLinkIn", "kwfolder::Folder::HardLink", "kwfolder::Folder::List",
         "kwfolder::Folder::Look", "kwfolder::Folder::MakeLink", "kwfolder::Folder::MakeNewChild",
         "kwfolder::Folder::OpenFile", "kwfolder::Folder::ReadLink", "kwfolder::Folder::Remove",
         "kwfolder::Folder::RemoveStale",
         "kwfolder::Folder::Rename", "kwfolder::Folder::SetMode", "kwfolder::Folder::TempFile",
         "kwfolder::Folder::TempFolder", "kwfolder::MayAccessOpenFile", "kwfolder::OpenBeneath",
         "kwfolder::OpenToLookFromOutside",
         "kwfolder::OpenDir", "kwfolder::OpenRoot", "kwfolder::OpenSeenEntry",
         "kwfolder::ProcFdAvailable", "kwfolder::Resolved", "kwfolder::Resolver::Follow",
         "kwfolder::Resolver::OpenLast", "kwfolder::Resolver::Walk", "kwfolder::WhereItStands",
         "kwfolder::WherePathStands"]),
    "platform/KwTreeWalk.cpp": (
        "the walk: opens each folder below the one it was given, looks at entries",
        ["kwtree::ParentIs", "kwtree::TreeWalker::Visit"]),
    "platform/KwPrivateRemoval.cpp": (
        "the private removal: moves a folder aside and empties it from its handle, and tells "
        "the mounts below a folder",
        ["kwremove::HomeOf", "kwremove::LookAt", "kwremove::MountOf", "kwremove::MountPoints",
         "kwremove::PrivateFoldersOf", "kwremove::Remover::Enter", "kwremove::Remover::Finish",
         "kwremove::Remover::FinishTop", "kwremove::Remover::MakePrivate",
         "kwremove::Remover::Run", "kwremove::Remover::Stop", "kwremove::Remover::Visit",
         "kwremove::Remover::~Remover", "kwremove::SweepLeftovers"]),
    "platform/KwProcess.cpp": (
        "the process starter: starts a checked program from its descriptor, watches and ends "
        "what it started (pidfd and close_range through syscall)",
        ["CloseAllBut", "EndWhatIsLeft", "ExecPlan", "KillChildrenOf",
         "KwProcess::FolderOthersMayChange", "KwProcess::PathNamesFile", "KwProcess::Run",
         "ParentOf", "PathNamesCheckedFile", "StartProgram", "StartWatched", "Watch"]),
    "platform/C7zip.cpp": (
        "the archive's extraction makes each entry (file, folder, link, hard link) of an "
        "archive below a reached folder as the archive gives it; it opens the archive it is "
        "given by its path, and measures the room left on the destination's file system from "
        "its handle",
        ["C7zip::Initialize", "ClearName", "Extraction::IsPlainFileInside", "Extraction::Open",
         "Extraction::Place", "ExtractionBudget"]),
    "platform/FXProcess.cpp": (
        "a process's facts read from the system's fixed folder /proc, below none of the roots "
        "the folder layer reaches from, by its fixed path alone",
        ["ReadSmallFile"]),
    "platform/KwLibraryLoad.cpp": (
        "the loading of a library: the file opened by the folder layer handed to the loader "
        "(its descriptor's name), a soname to the loader's own search; its symbols and its "
        "unload",
        ["kwlib::Library::Symbol", "kwlib::Library::Unload", "kwlib::LoadOpened",
         "kwlib::LoadSystem", "kwlib::LoaderText"]),
    "platform/KwFreeSpace.cpp": (
        "the room left on a file system, read from a handle the folder layer opened",
        ["kwfreespace::RoomOf"]),
    "platform/KwHostRoots.cpp": (
        "the one edge where a path from outside meets the configured roots",
        ["kwhost::ReachFromOutside"]),
    "platform/tools/ManageFilesAsUser.cpp": (
        "the helper program run as another user: it copies and removes update files from the "
        "handles of the run folder and of the two roots it opens once, each entry opened "
        "without following a link",
        ["CopyFileAt", "CopyTree", "DeeperThan", "DoWork", "OpenFolder", "OpenOwnFile",
         "ReadNameList", "RemoveAt", "TakeCall", "WriteOwnFile"]),
}

# The raw calls by path or by a folder's handle (never one that starts a program) that functions
# outside the folder layer made when the rule came to take them, with how many lines of each
# hold one (the calls named after each): each is still to be moved onto the folder vocabulary (a
# reach and a verb, the walk, KwProcess) or into the layer. A count only goes down: one call
# more in a function fails each of its calls, one fewer asks for the count to be lowered, a
# function that no longer makes one is to be taken off, and a call in any other function fails.
BY_PATH_TO_MOVE = {}

# The standard library's opens by path (STREAM_CLASSES, FILESYSTEM_NAMESPACES)
# that functions outside the folder layer made when the rule came to take them, with how many
# each makes (the lines that hold one): each is still to be moved onto the folder vocabulary
# (Folder::OpenFile, ReadFile, WriteAtomic from the folder's root) or into the layer. A count
# only goes down: one open more in a function fails, one fewer asks for the count to be
# lowered, and a function that no longer makes one is to be taken off.
STANDARD_BY_PATH_TO_MOVE = {}

# The edge functions where a path that arrives from outside (a request's field, a setting's
# value) meets the configured roots: the only functions of the library that reach from a root
# named by its string (kwfolder::Reach(const std::string& root, ...)), by the file they stand in
# (named as the raw calls' functions are), each with the reaches it makes (one more fails).
# Every other reach starts from a kwfolder::Folder its owner holds; the reach below the host root
# that a setting names is the host's.
STRING_ROOT_REACH_EDGE = {
    "platform/KwHost.cpp": {"kwhost::ReachBelowHostRoot": 1},
    "platform/KwHostRoots.cpp": {"kwhost::ReachFromOutside": 1},
}

# The reaches from a root named by its string that functions outside the edge made when the rule
# came to take them, with how many each makes (the lines that hold one): each is still to reach
# from the root its owner holds, or from kwhost::ReachFromOutside for a path from outside. A
# count only goes down: one reach more in a function fails, one fewer asks for the count to be
# lowered, and a function that no longer makes one is to be taken off. One function a line.
STRING_ROOT_REACH_TO_MOVE = {}

# The calls that find the root a path lies below (kwhost::ReachFromOutside) or take a path's
# folder as a root of its own (kwhost::HoldRootFromOutside), the edge a path from outside meets
# the roots at, the hold of a root a setting names that an owner lends to its gates
# (kwhost::HoldNamedRoot), and the turnings built on them that take a root and a path as text:
# the gates' (kwhost::TurnFromOutside) and the names of the update cache's former checks by path
# (IsPathUnderRoot, IsPathUnderSoftwareCacheRoot). A caller of any of them finds a root from a
# path; a gate that turns a path below the root its owner lent (kwhost::TurnBelowRoot,
# IsPathUnderHeldRoot) does not, nor does an owner that takes hold of the cache-root setting
# through HoldCacheRootSetting, which is given no path (the setting is read, and its root held,
# in that edge function alone, as the host root's setting is in kwhost::ReachBelowHostRoot).
OUTSIDE_REACH_CALLS = ["kwhost::ReachFromOutside", "kwhost::HoldRootFromOutside",
                       "kwhost::TurnFromOutside", "kwhost::HoldNamedRoot", "IsPathUnderRoot",
                       "IsPathUnderSoftwareCacheRoot"]
OUTSIDE_LIST = ", ".join(OUTSIDE_REACH_CALLS)


def outside_name(name):
    """The qualified name of the call of OUTSIDE_REACH_CALLS named name."""
    return next((n for n in OUTSIDE_REACH_CALLS if n.split("::")[-1] == name), name)


# The edge functions where a path arrives from outside the library's owners and meets the roots:
# the only functions of the library that call OUTSIDE_REACH_CALLS (or take their address), by the
# file they stand in (named as the raw calls' functions are), each with the lines of it that
# hold a call (one more fails each of its calls, one fewer asks for the count to be lowered) and
# where its path comes from. Every other function reaches from the root its owner holds
# (kwfolder::Reach with the held Folder, or Folder::Child) and passes it down; a function here
# that no longer makes such a call is to be taken off.
OUTSIDE_REACH_EDGE = {
    "KwPatchesCommon/KwSyncPartner.cpp": {
        "LocalAndRemClientDetails::HoldLocalCache":
            (1, "the source cache a request's description names, held as its record is built"),
    },
    "KwPatchesCommon/UpdateCacheGuards.cpp": {
        "HoldCacheRootSetting":
            (1, "the cache-root setting, read here and taken hold of for the owner that lends it "
                "to its gates (the worker's and the update-cache reader's SoftwareCacheRoot, the "
                "download job at its start)"),
    },
    "KwPatchesCommon/UpdateCacheAppliance.cpp": {
        "ExtractAppliancePatchesFromCache":
            (1, "the appliance folder the caller of this named entry names by path (the "
                "library's own readers hold theirs and call ExtractAppliancePatchesFrom)"),
        "ExtractUnixOSApplPatchesFromCache":
            (1, "the appliance folder the caller of this named entry names by path (the CDN "
                "request builder holds its cache and calls ExtractUnixOSApplPatchesFrom)"),
        "ExtractWinOSApplPatchesFromCache":
            (1, "the appliance folder the caller of this named entry names by path (no caller "
                "here)"),
    },
    "KwPatchesCommon/UpdateCacheLayout.cpp": {
        "KWUpdateCache::TakeHoldOfCacheRoot":
            (2, "a request's cache root, the cache-root setting or a named folder"),
    },
    "KwPatchesCommon/UpdateCacheObsolete.cpp": {
        "HolderByPathAlone":
            (1, "an obsolete file the caller of the named entry DeleteObsoleteMediaFromCache names"
             " by path, with no request or one without a usable cache root"),
    },
    "common/KwCacheLock.cpp": {
        "TakeLock":
            (2, "the install-directory setting the named entry getLockOnSwCache reads at each "
                "taking (client 2's, else the install home; held, or made when missing): no "
                "owner holds it, and takers in every process meet at the folder it names"),
    },
    "common/KwCacheNaming.cpp": {
        "GetHighestSP":
            (1, "the folder the caller of this named entry names by path (the library's own "
                "readers hold theirs and list it with HighestSPIn)"),
    },
    "common/KwPatchNames.cpp": {
        "TurnToHolder":
            (1, "the file path the caller of the named entries ReadAttrFromFile and "
                "ExtractTimestamp gives (library callers that hold the folder call the held "
                "forms)"),
    },
    "common/KwFileUtils.cpp": {
        "TurnPath": (1, "a path the entry's caller gives"),
    },
    "installcommon/CPatchInstallCommonFiles.cpp": {
        "nPatchDownload::CPatchInstallCommon::CreateTempFolder":
            (1, "the dHOME setting this named entry reads, the one place; no owner in the "
                "library holds that folder (the temporary folder it makes is handed out held "
                "to the job's private folder)"),
        "nPatchDownload::ReachParent":
            (1, "the path the caller of the named entries CopyFolder, CopySingleFile or "
                "DeleteDirectories gives (their callers here are named entries given paths)"),
    },
    "installcommon/CPatchInstallCommonMisc.cpp": {
        "nPatchDownload::CPatchInstallCommon::CopyLooseFiles":
            (1, "the source path the caller of this named entry gives (no caller here)"),
    },
    "nPatchDownload/ApplianceFiles.cpp": {
        "nPatchDownload::appliance::generatePatchList":
            (1, "the appliance root the caller of this named entry names by path (the job's "
                "check holds its cache root and calls PendingBelow)"),
    },
    "nPatchDownload/CComponentsRetrieval.cpp": {
        "nPatchDownload::InstallerCacheToUse":
            (1, "the installer-cache setting (SoftwareCache / sInstallerCachePath), read and its "
                "folder reached here once for what the retrieval reads in it"),
    },
    "nPatchDownload/RetrievalPaths.cpp": {
        "nPatchDownload::JoinRelativePath":
            (1, "a relative path a description names, below the root it is joined to"),
    },
    "packages/KwMakeTar.cpp": {
        "ReachAsNamed": (1, "the archive path or the folder or file an add names, turned once"),
    },
    "packages/PackageDescriptions.cpp": {
        "KWPackageCache::setDvdLocation": (1, "the media location its caller gives"),
        "KWPackageCache::getXMLDetails":
            (1, "a description path the caller of this named entry gives"),
        "KWPackageCache::SetParams": (
            1, "the install home the object's creator gives (read from its setting, or the "
            "base path its own caller gave): held once for the object's length"),
        "KWPackageCache::SetTempPath": (
            1, "the temp folder its caller sets (the named entry's, or the host's private "
            "temporary folder): held once until the next"),
    },
    "packages/PackageListFile.cpp": {
        "KWPackageCache::ComputeFileList": (1, "the media location the caller of this named entry gives"),
    },
    "patchclient/KwCacheAgent.cpp": {
        "CKwPatchesUpdateDBClient::TestSWCacheAccessibility": (
            2, "the cache path the caller of this named entry gives (a request's): a cache that is"
            " there held as named, or a missing one's folder above, where it is made"),
    },
    "patchclient/KwCacheDeletion.cpp": {
        "CKwPatchesUpdateDBClient::DeleteSWCache": (1, "a request's cache root"),
        "CKwPatchesUpdateDBClient::DeleteSWCacheGranular": (1, "a request's cache root"),
    },
    "patchclient/KwCdnDownload.cpp": {
        "CKwPatchesUpdateDBClient::SendAkamaiDownloadReq": (1, "a request's source cache"),
    },
    "patchclient/KwInstalledUpdates.cpp": {
        "CKwPatchesUpdateDBClient::GatherUpdateInfoFromRegistry_Unix":
            (1, "the summary file the caller of this named entry names by path"),
    },
    "patchclient/KwLegacyRemoteCopy.cpp": {
        "CKwPatchesUpdateDBClient::CreateConfigFiles": (1, "a request's config folder"),
    },
    "patchclient/KwPackagePrecheck.cpp": {
        "PrecheckSource::Reach":
            (1, "a precheck request's source folder, reached once, when the check sends its "
                "first tool from it"),
    },
    "patchclient/KwPushInstall.cpp": {
        "CKwPatchesUpdateDBClient::remoteCopyPackages":
            (1, "the source folder the caller of this named entry gives (the push sends from the "
                "media folder it holds, through the held body)"),
    },
    "patchclient/KwPushReceiveHelpers.cpp": {
        "CKwPatchesUpdateDBClient::CheckDiskSpace":
            (2, "the folder the caller of this named entry gives (a self-patching request's)"),
        "CKwPatchesUpdateDBClient::HoldInstallHome":
            (2, "the install-home setting, where the worker takes hold of it and of the "
                "folder above it"),
        "MissingAtDestination":
            (1, "a push's destination its peer names, given to the named entry copyToDest (the"
             " push's gate only checks it; the helper program places the files by its name)"),
    },
    "patchclient/KwRemoteCacheSync.cpp": {
        "HoldApplianceFolder":
            (1, "the appliance folder beside the media folder a sync's record names, held once "
                "per list (the names a sync peer sends are turned below it)"),
    },
    "patchclient/KwPooledCopy.cpp": {
        "CKwPatchesUpdateDBClient::CopylooseFilesUsingTP":
            (1, "the source folder the caller of this named entry gives (a sync's record), "
                "reached once for the copy: every file is sent from below it"),
    },
    "patchclient/KwSerialCopy.cpp": {
        "CKwPatchesUpdateDBClient::CopyAllPatchFilesUnix":
            (1, "the source folder the caller of this named entry gives (a request's field)"),
        "CKwPatchesUpdateDBClient::CopylooseFiles":
            (1, "the source folder the caller of this named entry gives (library callers that "
                "hold theirs call CopylooseFilesFrom)"),
    },
    "patchclient/KwTrustedSources.cpp": {
        "ReachReceiveFolder":
            (2, "a pushed file's folder its peer names, or the cache path the Mainhost answers "
                "for that peer"),
        "IsDestinationUnder":
            (1, "a push's destination its peer names, below the cache path the Mainhost answers"),
    },
    "patchclient/KwUpdateSummary.cpp": {
        "NearestExistingFolder": (1, "a destination folder a peer's request names"),
    },
    "platform/C7zip.cpp": {
        "TurnExtractionDestination":
            (2, "an extraction's destination named by path (ExtractZipFile's, the path forms')"),
    },
    "platform/CKwNetwork.cpp": {
        "CKwNetwork::OpenFileToSend":
            (1, "the source folder the caller of the named entry PutFileRequest gives"),
        "OpenPartialFile": (1, "a received file's folder (a message's field)"),
        "ConfineToAllowed": (1, "a received file's folder (a message's field)"),
    },
    "platform/CTqFile.cpp": {
        "TurnPath": (1, "the path a caller gives a call that takes a bare path"),
    },
    "platform/KWPassword.cpp": {
        "TurnKeyFilePath":
            (1, "the key-file setting, or the path the caller of WriteNewKeyFile gives"),
    },
    "platform/KwHostRoots.cpp": {
        "kwhost::HoldRootFromOutside": (1, "the edge itself"),
        "kwhost::TurnFromOutside": (1, "the gates' turning of a root and a path from outside"),
        "kwhost::HoldNamedRoot":
            (1, "a root a setting names, taken hold of once by the owner that lends it to the "
                "gates below it"),
    },
    "platform/KwHostTable.cpp": {
        "kwnet::ReachCurrentTable":
            (1, "the shared host table the host root's link names (--hosts at its set-up)"),
    },
    "platform/KwLibraryLoad.cpp": {
        "kwlib::OpenPath": (1, "a library named by a path alone (a setting's value, an option)"),
    },
    "platform/MediaAccess.cpp": {
        "nPatchDownload::CMediaAccess::HoldSource":
            (1, "the download center's folder its configuration names (copy mode)"),
        "nPatchDownload::DestinationFolders::OpenNamed":
            (1, "a destination's folder the caller of GetFile names outside the cache lent"),
    },
    "platform/service/kwhostd.cpp": {
        "HelperBesideThisProgram":
            (1, "the folder this program stands in, as the system tells it (/proc/self/exe)"),
        "HoldSettingRoot": (1, "a configured root's setting, read at the start"),
        "HoldSharedTableFolder": (1, "the folder of the host table the --hosts option names"),
        "OpenNamedLibrary": (1, "the library the --library option names"),
        "SetupLibraryRefusal": (1, "the install-home setting, read at the start"),
        "SoftwareCacheRootFault": (2, "the cache-root setting, a root of its own"),
    },
    "patchclient/KwUpdatesToClient.cpp": {
        "ReachUpdateFolder":
            (1, "the software cache a push's request names for this machine's side (its cache "
                "path), turned once where the request arrives and held for the update list and the "
                "files sent"),
    },
    "reducedmedia/ReducedUpdates.cpp": {
        "ComputeUnixSeedUpdates":
            (1, "the seed folder and the update cache the caller of this named entry gives, each "
                "held once and passed down (the cache operation, which holds the cache, calls the "
                "held form)"),
        "ReducedPackBuilder::ComputeReducedUpdates":
            (1, "a media path its callers give (ComputeReducedUpdate's, the console list's)"),
        "ReducedPackBuilder::SetUpdatesFolderUnix":
            (1, "a media folder the builder's callers name, held for its walk and listings"),
    },
}

# The functions that called OUTSIDE_REACH_CALLS when the rule came to take them although the
# root their path lies below is one an owner up the chain holds or could hold (the install home,
# the cache object's root, the download job's root, the host root), with how many lines of each
# hold one: each is still to reach from the held root. A count only goes down: one call more in
# a function fails, one fewer asks for the count to be lowered, and a function that no longer
# makes one is to be taken off. One function a line.
OUTSIDE_REACH_TO_MOVE = {}

FUNCTION_BODY = ("isDefinition(), has(compoundStmt()), unless(isImplicit()), "
                 "unless(isDefaulted()), unless(isExpansionInSystemHeader())")


def raw_name_matchers():
    """The matchers of the raw calls, each a clang-query matcher of a function's declaration, by
    what it takes: the names of RAW_CALLS, a C library function whose parameter names a path, and
    every function of SYSTEM_FAMILIES' headers."""
    names = ", ".join('"::%s"' % n for kind, group in RAW_CALLS.items() for n in group
                      if kind != "text")
    character_pointer = "hasType(pointerType(pointee(isAnyCharacter())))"
    return {
        "names": "hasAnyName(%s)" % names,
        "path parameter": "isExternC(), isExpansionInSystemHeader(), hasAnyParameter(parmVarDecl("
                          "hasAnyName(%s), %s)), unless(hasAnyName(%s))"
                          % (", ".join('"%s"' % n for n in PATH_PARAMETERS), character_pointer,
                             ", ".join('"::%s"' % n for n in PATH_PARAMETER_EXCEPTIONS)),
        "family": "isExternC(), isExpansionInSystemHeader(), isExpansionInFileMatching(\"%s\")"
                  % SYSTEM_FAMILIES,
    }


def query_text():
    """The clang-query script: each source's functions, templates and lambdas (where each
    starts, as the macros expand, and where it ends), each function's enclosing namespaces and
    classes, and its raw calls."""
    streams = ", ".join('"::std::%s"' % n for n in STREAM_CLASSES)
    path_types = ", ".join('"%s"' % n for n in PATH_TYPES)
    path_parameter = "anyOf(hasType(references(cxxRecordDecl(hasAnyName(%s)))), " \
                     "hasType(cxxRecordDecl(hasAnyName(%s))))" % (path_types, path_types)
    string_parameter = ('hasType(references(qualType(hasCanonicalType(hasDeclaration('
                        'cxxRecordDecl(hasName("::std::basic_string")))))))')
    context = "decl(anyOf(namespaceDecl(), cxxRecordDecl())%s).bind(\"c%d\")"
    contexts = ""
    for depth in range(CONTEXT_DEPTH, 0, -1):
        contexts = "optionally(hasDeclContext(%s))" % (context % (
            ", " + contexts if contexts else "", depth))
    function = ("functionDecl(%s, unless(hasParent(functionTemplateDecl())), "
                "unless(isTemplateInstantiation()), "
                "unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda())))))" % FUNCTION_BODY)
    template = "functionTemplateDecl(has(functionDecl(%s)))" % FUNCTION_BODY
    lines = [
        "set bind-root false",
        "set output diag",
        "enable output dump",
        # A function that is no template, and no instantiation of one, and not a lambda's.
        "m %s.bind(\"function\")" % function,
        # A template: from its "template <...>" line.
        "m %s.bind(\"function\")" % template,
        "m lambdaExpr(unless(isExpansionInSystemHeader())).bind(\"lambda\")",
    ]
    # The raw calls, called or their address taken.
    for matcher in raw_name_matchers().values():
        lines.append("m declRefExpr(to(functionDecl(%s)), unless(isExpansionInSystemHeader()))"
                     ".bind(\"raw\")" % matcher)
    lines += [
        # A file stream made with a path (any constructor that takes an argument but the copy
        # and the move), or opened with one.
        "m cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName(%s)), "
        "unless(isCopyConstructor()), unless(isMoveConstructor()), hasParameter(0, anything()))), "
        "unless(isExpansionInSystemHeader())).bind(\"stream\")" % streams,
        "m memberExpr(member(cxxMethodDecl(hasName(\"open\"), ofClass(hasAnyName(%s)))), "
        "unless(isExpansionInSystemHeader())).bind(\"stream\")" % streams,
    ]
    # An operation of std::filesystem or boost::filesystem given a path (any function of the
    # namespace, not a path's own, nor an operator, that takes one), called or its address
    # taken, and an object of the namespace made from a path (a stream, an iterator, an entry).
    for kind, space in FILESYSTEM_NAMESPACES.items():
        lines += [
            "m declRefExpr(to(functionDecl(matchesName(\"%s\"), unless(cxxMethodDecl()), "
            "unless(matchesName(\"::operator\")), unless(hasAnyName(%s)), hasAnyParameter(%s))), "
            "unless(isExpansionInSystemHeader())).bind(\"%s\")"
            % (space, ", ".join('"%s"' % n for n in FILESYSTEM_PATH_ONLY), path_parameter, kind),
            "m cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(matchesName(\"%s\")), "
            "unless(ofClass(hasAnyName(%s))), hasAnyParameter(%s))), "
            "unless(isExpansionInSystemHeader())).bind(\"%s\")"
            % (space, path_types, path_parameter, kind + "made"),
        ]
    lines += [
        # A reach from a root named by its string, called or its address taken.
        "m declRefExpr(to(functionDecl(hasName(\"::kwfolder::Reach\"), hasParameter(0, %s))), "
        "unless(isExpansionInSystemHeader())).bind(\"reach\")" % string_parameter,
        # A call of the edge where a path from outside meets the roots, or its address taken.
        "m declRefExpr(to(functionDecl(hasAnyName(%s))), unless(isExpansionInSystemHeader()))"
        ".bind(\"outside\")" % ", ".join('"::%s"' % n for n in OUTSIDE_REACH_CALLS),
        # A function's name looked up by its text (dlsym, dlvsym): the literal it is given.
        "m stringLiteral(hasAncestor(callExpr(callee(functionDecl(hasAnyName(%s))))), "
        "unless(isExpansionInSystemHeader())).bind(\"lookup\")"
        % ", ".join('"::%s"' % n for n in LOOKUP_CALLS),
        # Where each function stands: the namespaces and classes around it, the innermost
        # first (their places only: the names are read from the text).
        "disable output dump",
        "m %s.bind(\"qualified\")" % function.replace(FUNCTION_BODY, FUNCTION_BODY + ", "
                                                       + contexts, 1),
        "m functionTemplateDecl(has(functionDecl(%s)), %s).bind(\"qualified\")"
        % (FUNCTION_BODY, contexts),
    ]
    return "\n".join(lines) + "\n"


BINDS = re.compile(r'^(.+?):(\d+):(\d+): note: "(\w+)" binds here$')
# A dumped node's first line: its kind, its address and those of its parent and previous
# declaration, and its source range; a location is a file's, "line:L:C" (the file of the one
# before) or "col:C" (the line of the one before).
NODE = re.compile(r"^(\w+) 0x[0-9a-f]+(?: (?:parent|prev) 0x[0-9a-f]+)* "
                  r"<((?:<[^<>]*>|[^<>,])+)(?:, ((?:<[^<>]*>|[^<>,])+))?>(.*)$")
LOCATION = re.compile(r"^(?:(?:line:(\d+):(\d+))|(?:col:(\d+))|(.+):(\d+):(\d+))$")
REFERENCED = re.compile(r"\bFunction 0x[0-9a-f]+ '(\w+)'")
# A made object's type as written and, after it, as the compiler knows it.
TYPED = re.compile(r"^\s*'([^']+)'(?::'([^']+)')?")
# The kinds of what the query binds that are calls by path of the standard library.
STANDARD_KINDS = ("stream", "fs", "fsmade", "bfs", "bfsmade")
# A string literal's text, at the end of its node's first line.
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"\s*$')


def standard_name(rest, kind):
    """What a standard library's open by path is, from the rest of its node's first line: the
    std::filesystem or boost::filesystem function referred to, "open" for a file stream's
    open(), else the type of the object made (as written when it names std:: or boost::, else
    as the compiler knows it)."""
    ref = REFERENCED.search(rest)
    if ref and kind in ("fs", "bfs"):
        return "%s::filesystem::%s()" % ("std" if kind == "fs" else "boost", ref.group(1))
    if re.search(r"'<bound member function type>' (?:\.|->)open\b", rest):
        return "open"
    typed = TYPED.match(rest)
    if not typed:
        return "?"
    if typed.group(1).startswith(("std::", "boost::")) or not typed.group(2):
        return typed.group(1)
    return typed.group(2)


def end_of_range(begin, end):
    """The file and line of a dumped range's end."""
    b = LOCATION.match(begin)
    if not b or not b.group(4):
        return None, None
    file, line = b.group(4), int(b.group(5))
    if end is None:
        return file, line
    e = LOCATION.match(end)
    if not e:
        return None, None
    if e.group(1):
        return file, int(e.group(1))
    if e.group(3):
        return file, line
    return e.group(4), int(e.group(5))


def parse(output):
    """(kind, file, line, column, end line, name) of each node clang-query bound, the location
    where its first token stands as the macros expand, its end as written; a function's place
    ("qualified") with, for its name, the places of the namespaces and classes around it, the
    innermost first ("file:line:column|...")."""
    found = []
    current = None
    contexts = []
    lines = output.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = BINDS.match(line)
        if m and m.group(4) == "qualified":
            found.append(("qualified", m.group(1), int(m.group(2)), int(m.group(3)), None,
                          "|".join(contexts)))
            contexts = []
        elif m and re.match(r"^c\d+$", m.group(4)):
            contexts.append("%s:%s:%s" % (m.group(1), m.group(2), m.group(3)))
        elif m:
            current = [m.group(4), m.group(1), int(m.group(2)), int(m.group(3))]
        elif line.startswith("Binding for ") and current and i + 1 < len(lines):
            node = NODE.match(lines[i + 1])
            end_file, end_line, name = None, None, ""
            if node:
                end_file, end_line = end_of_range(node.group(2), node.group(3))
                rest = node.group(4)
                if current[0] in ("raw", "reach", "outside"):
                    ref = REFERENCED.search(rest)
                    name = ref.group(1) if ref else "?"
                elif current[0] in STANDARD_KINDS:
                    name = standard_name(rest, current[0])
                elif current[0] == "lookup":
                    literal = LITERAL.search(rest)
                    name = literal.group(1) if literal else "?"
                else:
                    named = re.search(r"(?:line:|col:|\S+:\d+:)[\d:]+ (?:(?:used|referenced|implicit|"
                                      r"constexpr|invalid) )*(~?[\w]+|operator\S+)", rest)
                    name = named.group(1) if named else ""
            same_file = end_file and os.path.realpath(end_file) == os.path.realpath(current[1])
            found.append((current[0], current[1], current[2], current[3],
                          end_line if same_file else None, name))
            current = None
            i += 1
        elif line.startswith("Match #"):
            current = None
            contexts = []
        i += 1
    return found


def source_key(path, entry, salt, texts):
    """A digest of what clang-query's answer for a source depends on: this script, the tool,
    the compile command and every file the source includes that is found through the command's
    include folders (the others are the system's). None when an include cannot be followed."""
    digest = hashlib.sha256(salt)
    digest.update(json.dumps(kwsources.compile_arguments(entry)).encode())
    return kwsources.add_included(digest, path, entry, texts)


def checked_sources(root):
    """The sources of the checked folders, relative to root."""
    found = []
    for folder in LIBRARY_FOLDERS + TEST_FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(base, name), root))
    return found


def commands_for(root, build):
    """Source -> its compile command. A source the build does not compile (a fuzz target, which
    its own script builds) takes the command of a test source of the same language, its file
    replaced."""
    path = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(path):
        sys.exit("check-rules: %s is missing: configure the build first (cmake -S . -B %s "
                 "-G Ninja ...)" % (path, build))
    with open(path) as f:
        entries = json.load(f)
    by_path = {}
    for e in entries:
        by_path[os.path.realpath(os.path.join(e["directory"], e["file"]))] = e
    commands, borrowed = {}, []
    for rel in checked_sources(root):
        entry = by_path.get(os.path.realpath(os.path.join(root, rel)))
        if entry is None:
            like = [e for p, e in sorted(by_path.items())
                    if os.path.splitext(p)[1] == os.path.splitext(rel)[1]
                    and os.path.relpath(p, os.path.realpath(root)).startswith("tests" + os.sep)]
            like = like or [e for p, e in sorted(by_path.items())
                            if os.path.splitext(p)[1] == os.path.splitext(rel)[1]]
            if not like:
                sys.exit("check-rules: %s has no compile command in %s, nor a source of its "
                         "language to borrow one from" % (rel, path))
            model = like[0]
            absolute = os.path.join(root, rel)
            args = [a for a in kwsources.compile_arguments(model)]
            source = os.path.realpath(os.path.join(model["directory"], model["file"]))
            args = [absolute if os.path.realpath(os.path.join(model["directory"], a)) == source
                    else a for a in args]
            # No object file is written: clang-query only parses.
            entry = {"directory": model["directory"], "file": absolute, "arguments": args}
            borrowed.append(rel)
        commands[rel] = entry
    # No source the build compiles in the checked folders goes unread, whatever its name.
    for path, entry in sorted(by_path.items()):
        rel = os.path.relpath(path, os.path.realpath(root))
        if not rel.startswith("..") and rel.split(os.sep)[0] in LIBRARY_FOLDERS + TEST_FOLDERS \
                and rel not in commands and os.path.isfile(path):
            commands[rel] = entry
    return commands, borrowed


class Failed(Exception):
    pass


def query_source(root, db, rel, query):
    with tempfile.NamedTemporaryFile("w", suffix=".query", delete=False) as f:
        f.write(query)
    try:
        # Without warnings: the build's -Werror would make clang's own an error here.
        run = subprocess.run(["clang-query", "-p", db, "--extra-arg=-w", "-f", f.name,
                              os.path.join(root, rel)],
                             capture_output=True, text=True, timeout=1800)
    finally:
        os.unlink(f.name)
    errors = re.findall(r"^\S+:\d+:\d+: error: .*$", run.stderr, re.M)
    if run.returncode != 0 or not run.stdout or (errors and rel.split(os.sep)[0] in
                                                   LIBRARY_FOLDERS):
        # A source of the library that does not parse whole could hide a raw call.
        raise Failed("check-rules: clang-query could not read %s:\n%s"
                     % (rel, run.stderr[-2000:]))
    # A test's source that clang does not take whole (a lambda that captures a structured
    # binding, which GCC takes in C++17) is measured as clang recovered it: its functions stand
    # where they are written. Its errors are said.
    return {"nodes": parse(run.stdout), "errors": errors,
            "compiled": compiled_lines(root, db, rel)}


def compiled_lines(root, db, rel):
    """{file of the library: [first, last] of each run of its lines that the preprocessor
    kept with some text} for the source and the library's headers it includes, as its compile
    command preprocesses them (what an #if this build does not take leaves out is not kept)."""
    if rel.split(os.sep)[0] not in LIBRARY_FOLDERS:
        return {}
    with open(os.path.join(db, "compile_commands.json")) as f:
        entry = [e for e in json.load(f) if e["file"] == os.path.join(root, rel)][0]
    args, i, kept = entry["arguments"], 1, []
    while i < len(args):
        if args[i] in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if args[i] not in ("-c", "-MD", "-MMD") and not args[i].startswith("-Werror"):
            kept.append(args[i])
        i += 1
    run = subprocess.run([args[0], "-E", "-w"] + kept, cwd=entry["directory"],
                         capture_output=True, text=True, errors="replace", timeout=600)
    if run.returncode != 0:
        raise Failed("check-rules: the preprocessor could not read %s:\n%s"
                     % (rel, run.stderr[-2000:]))
    lines, file, number = {}, None, 0
    for text in run.stdout.splitlines():
        marker = re.match(r'^# (\d+) "([^"]*)"', text)
        if marker:
            number, path = int(marker.group(1)), marker.group(2)
            file = project_file(root, os.path.join(entry["directory"], path))
            if file and file.split(os.sep)[0] not in LIBRARY_FOLDERS:
                file = None
            continue
        if file and text.strip():
            runs = lines.setdefault(file, [])
            if runs and runs[-1][1] >= number - 1:
                runs[-1][1] = max(runs[-1][1], number)
            else:
                runs.append([number, number])
        number += 1
    return lines


@functools.lru_cache(maxsize=None)
def project_file(root, path):
    """path relative to root when it is a source of the checked folders, else None."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    if rel.startswith("..") or rel.split(os.sep)[0] not in LIBRARY_FOLDERS + TEST_FOLDERS:
        return None
    return rel


@functools.lru_cache(maxsize=None)
def text_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().split("\n")
    except OSError:
        return []


def context_name(place):
    """The name of the namespace or class whose declaration starts at place ("file:line:col"),
    read from its text; "" for one without a name (an anonymous namespace)."""
    path, line, col = place.rsplit(":", 2)
    lines = text_of(path)
    text = " ".join(lines[int(line) - 1:int(line) + 3])[int(col) - 1:] if lines else ""
    m = re.match(r"^(?:inline\s+)?namespace\s*([\w:]*)|"
                 r"^(?:template\s*<[^{;]*?>\s*)?(?:class|struct|union)\s+"
                 r"(?:(?:\[\[[^\]]*\]\]|alignas\([^)]*\)|__attribute__\(\([^)]*\)\)|[A-Z_]+_EXPORT)\s*)*"
                 r"(\w*)", text)
    if not m:
        return "?"
    return m.group(1) if m.group(1) is not None else m.group(2)


def qualified_name(name, places):
    """A function's name with the namespaces and classes around it, the outermost first (an
    anonymous namespace leaves no part)."""
    parts = [context_name(p) for p in reversed(places.split("|"))] if places else []
    return "::".join([p for p in parts if p] + [name])


def unbuilt_calls(root, answers):
    """(file, line, name) of each call, by its text, of a raw call's name (RAW_CALLS,
    OTHER_PLATFORM_CALLS) in a branch of an #if of a library file that no source of this build
    compiles: the branch holds code and none of its lines was kept by the preprocessor."""
    kept = {}
    for answer in answers.values():
        for rel, runs in answer.get("compiled", {}).items():
            kept.setdefault(rel, set()).update(n for a, b in runs for n in range(a, b + 1))
    names = set(n for group in RAW_CALLS.values() for n in group) | set(OTHER_PLATFORM_CALLS)
    call = re.compile(r"(?<![\w.>])(?<!\w::)\b(\w+)\s*\(")
    found = []
    for rel, lines in sorted(kept.items()):
        text = code_text(text_of(os.path.join(root, rel)))
        branches, stack = [], []
        for number, line in enumerate(text, 1):
            directive = re.match(r"^\s*#\s*(\w+)", line)
            word = directive.group(1) if directive else None
            if word in ("if", "ifdef", "ifndef"):
                stack.append([])
                branches.append(stack[-1])
            elif word in ("elif", "else") and stack:
                stack[-1] = []
                branches.append(stack[-1])
            elif word == "endif" and stack:
                stack.pop()
            elif stack and not directive and line.strip():
                stack[-1].append(number)
        inner = set()
        for branch in branches:
            if branch and not any(n in lines for n in branch):
                inner.update(branch)
        for number in sorted(inner):
            for m in call.finditer(text[number - 1]):
                if m.group(1) in names:
                    found.append((rel, number, m.group(1)))
    return found


def code_text(lines):
    """The lines with their comments and string literals blanked (a directive's line kept)."""
    text = "\n".join(lines)
    text = re.sub(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'',
                  lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return text.split("\n")


def analyse(root, answers):
    """Each function's (file, first line, name, lines, last line), sorted, its name with the
    namespaces and classes around it, and each raw call's (file, line, name, the function that
    holds it, kind) in the library's sources, those of the code this build does not compile
    ("unbuilt") among them."""
    functions = {}  # (file, line, column) -> [kind, end line, name]
    places = {}  # (file, line, column) -> the places of the namespaces and classes around it
    raws = set()
    for answer in answers.values():
        for kind, path, line, col, end, name in answer["nodes"]:
            rel = project_file(root, path)
            if rel is None:
                continue
            if kind in ("raw", "reach", "outside", "lookup") or kind in STANDARD_KINDS:
                if rel.split(os.sep)[0] in LIBRARY_FOLDERS:
                    raws.add((rel, line, name, kind))
            elif kind == "qualified":
                places[(rel, line, col)] = name
            elif kind in ("function", "lambda") and end is not None and end >= line:
                # (A function whose closing brace a macro writes is the macro's text.)
                functions[(rel, line, col)] = [kind, end, name]
    for rel, line, name in unbuilt_calls(root, answers):
        raws.add((rel, line, name, "unbuilt"))
    # A lambda's lines are taken off the function or lambda that holds it, the innermost.
    by_file = {}
    for (rel, line, col), (kind, end, name) in functions.items():
        if kind != "lambda":
            name = qualified_name(name, places.get((rel, line, col), ""))
        by_file.setdefault(rel, []).append((line, col, end, kind, name))
    lengths = []
    for rel, items in sorted(by_file.items()):
        own = {item: item[2] - item[0] + 1 for item in items}
        for item in items:
            if item[3] != "lambda":
                continue
            holders = [h for h in items if h is not item and (h[0], h[1]) < (item[0], item[1])
                       and h[2] >= item[2]]
            if holders:
                own[max(holders, key=lambda h: (h[0], h[1]))] -= item[2] - item[0] + 1
        for item in items:
            lengths.append((rel, item[0], item[4] if item[3] != "lambda" else "a lambda",
                            own[item], item[2]))
    lengths.sort()
    held = []
    for rel, line, name, kind in sorted(raws):
        holders = [n for r, first, n, _, end in lengths
                   if r == rel and first <= line <= end and n != "a lambda"]
        held.append((rel, line, name, holders[-1] if holders else "?", kind))
    return lengths, held


def said_call(name, kind):
    """How a failure line names a call."""
    if kind == "raw":
        return "raw call %s()" % name
    if kind == "unbuilt":
        return "raw call %s() in code this build does not compile (#if)" % name
    if kind == "lookup":
        return "the address of %s() taken by its name through dlsym" % name
    if kind == "reach":
        return "kwfolder::Reach(const std::string& root, ...)"
    if kind == "outside":
        return "%s()" % outside_name(name)
    if name == "open":
        return "a file stream's open() by path"
    if kind in ("fs", "bfs"):
        return "%s on a path" % name
    return "%s made with a path" % name


def stale_count_failures(listed, list_name, what, made_by, holds_file):
    """The entries of a counted backlog whose function makes fewer calls than the list counts
    (made_by(file, function)), where holds_file(file) says the checked tree holds its file: each
    asks for its count to be lowered, or for it to be taken off when it makes none."""
    failures = []
    for rel, functions in sorted(listed.items()):
        for holder, counted in sorted(functions.items()):
            made = made_by(rel, holder)
            if made < counted and holds_file(rel):
                failures.append("scripts/check-rules.py: %s of %s, in %s, makes %d %s where the "
                                "list counts %d: %s"
                                % (holder, rel, list_name, made, what, counted,
                                   "take it off the list" if made == 0
                                   else "lower its count to %d" % made))
    return failures


def by_path_failures(by_path, this_tree):
    """The failures of the raw calls by path or by a folder's handle outside the folder layer:
    each line of a function that is not of the backlog, or that makes more than the backlog
    counts; a function of the backlog that makes fewer (or none) asks for its count to be
    lowered (or for it to be taken off)."""
    failures = []
    for (rel, holder), calls in sorted(by_path.items()):
        counted = BY_PATH_TO_MOVE.get(rel, {}).get(holder, 0)
        lines = sorted(set(line for line, _, _ in calls))
        if len(lines) <= counted:
            continue
        for line, name, kind in sorted(calls):
            failures.append("%s:%d: %s in %s, which is not a function of the folder layer "
                            "(RAW_CALLS_ALLOWED in scripts/check-rules.py)%s: reach the folder "
                            "with kwfolder::Reach and use its verbs (platform/KwFolder.h), walk "
                            "with kwtree::Walk" % (rel, line, said_call(name, kind), holder,
                                                   ", and makes %d where BY_PATH_TO_MOVE counts %d"
                                                   % (len(lines), counted) if counted else ""))
    # (A tree of plants, checked with --root, holds few of these files.)
    return failures + stale_count_failures(
        BY_PATH_TO_MOVE, "BY_PATH_TO_MOVE", "raw calls",
        lambda rel, holder: len(set(line for line, _, _ in by_path.get((rel, holder), []))),
        lambda rel: this_tree)


def standard_failures(standard, this_tree):
    """The failures of the standard library's opens by path: each line of a function that is
    not of the backlog, or that makes more than the backlog counts; a function of the backlog
    that makes fewer (or none) asks for its count to be lowered (or for it to be taken off)."""
    failures = []
    for (rel, holder), calls in sorted(standard.items()):
        counted = STANDARD_BY_PATH_TO_MOVE.get(rel, {}).get(holder, 0)
        lines = sorted(set(line for line, _, _ in calls))
        if len(lines) <= counted:
            continue
        for line, name, kind in sorted(calls):
            failures.append("%s:%d: %s in %s, which is not a function of the folder layer "
                            "(RAW_CALLS_ALLOWED in scripts/check-rules.py)%s: reach the folder "
                            "with kwfolder::Reach from its root and open or change the file "
                            "with its verbs (Folder::OpenFile, ReadFile, WriteAtomic, Remove, "
                            "platform/KwFolder.h), walk with kwtree::Walk"
                            % (rel, line, said_call(name, kind), holder,
                               ", and makes %d where STANDARD_BY_PATH_TO_MOVE counts %d"
                               % (len(lines), counted) if counted else ""))
    return failures + stale_count_failures(
        STANDARD_BY_PATH_TO_MOVE, "STANDARD_BY_PATH_TO_MOVE", "opens by path",
        lambda rel, holder: len(set(line for line, _, _ in standard.get((rel, holder), []))),
        lambda rel: this_tree)


def string_root_failures(reaches, this_tree):
    """The failures of the reaches from a root named by its string: each line of a function that
    is neither an edge function nor of the backlog, or that makes more than the backlog counts;
    a function of the backlog that makes fewer (or none) asks for its count to be lowered (or for
    it to be taken off)."""
    failures = []
    for (rel, holder), lines in sorted(reaches.items()):
        edge = STRING_ROOT_REACH_EDGE.get(rel, {}).get(holder, 0)
        if edge and len(lines) > edge:
            failures += ["%s:%d: kwfolder::Reach from a root named by its string in %s, an edge "
                         "function that makes %d where STRING_ROOT_REACH_EDGE counts %d: a "
                         "listed function takes no new reach" % (rel, line, holder, len(lines),
                                                                 edge) for line in lines]
        if edge:
            continue
        counted = STRING_ROOT_REACH_TO_MOVE.get(rel, {}).get(holder, 0)
        if len(lines) <= counted:
            continue
        for line in lines:
            failures.append("%s:%d: kwfolder::Reach from a root named by its string in %s, which is "
                            "not an edge function (STRING_ROOT_REACH_EDGE in "
                            "scripts/check-rules.py)%s: reach from the root the owner holds (a "
                            "kwfolder::Folder) or, for a path from outside, "
                            "kwhost::ReachFromOutside"
                            % (rel, line, holder,
                               ", and makes %d where STRING_ROOT_REACH_TO_MOVE counts %d"
                               % (len(lines), counted) if counted else ""))
    return failures + stale_count_failures(
        STRING_ROOT_REACH_TO_MOVE, "STRING_ROOT_REACH_TO_MOVE",
        "reaches from a root named by its string",
        lambda rel, holder: len(reaches.get((rel, holder), [])), lambda rel: this_tree)


def outside_reach_failures(calls, listed_here):
    """The failures of the calls of the edge where a path from outside meets the roots: each line
    of a function that is neither an edge function nor of the backlog, or that makes more than the
    backlog counts; an entry of either list whose function makes none (or fewer than the backlog
    counts) is stale, where listed_here(file) says the checked tree holds its file."""
    failures = []
    for (rel, holder), lines in sorted(calls.items()):
        edge = OUTSIDE_REACH_EDGE.get(rel, {}).get(holder)
        if edge:
            if len(lines) > edge[0]:
                failures += ["%s:%d: %s() in %s, an edge function where a path arrives "
                             "from outside that makes %d calls where OUTSIDE_REACH_EDGE counts "
                             "%d: a listed function takes no new call; reach from the root the "
                             "owner holds (kwfolder::Reach with the held Folder, or Folder::Child)"
                             % (rel, line, outside_name(name), holder, len(lines), edge[0])
                             for line, name in lines]
            continue
        counted = OUTSIDE_REACH_TO_MOVE.get(rel, {}).get(holder, 0)
        if len(lines) <= counted:
            continue
        for line, name in lines:
            failures.append(
                "%s:%d: %s() in %s, which is not an edge function where a path arrives "
                "from outside (OUTSIDE_REACH_EDGE in scripts/check-rules.py)%s: reach from the "
                "root the owner holds (kwfolder::Reach with the held Folder, or Folder::Child)%s"
                % (rel, line, outside_name(name), holder,
                   ", and makes %d calls where OUTSIDE_REACH_TO_MOVE counts %d"
                   % (len(lines), counted) if counted
                   else " nor counted in OUTSIDE_REACH_TO_MOVE",
                   "; a function of the backlog takes no new call" if counted
                   else "; where the path does arrive here from outside, name the function in "
                   "OUTSIDE_REACH_EDGE[\"%s\"] with where it comes from" % rel))
    for rel, functions in sorted(OUTSIDE_REACH_EDGE.items()):
        for holder, (counted, _) in sorted(functions.items()):
            made = len(calls.get((rel, holder), []))
            if not made and listed_here(rel):
                failures.append("scripts/check-rules.py: %s of %s, in OUTSIDE_REACH_EDGE, calls "
                                "none of %s: take it off the list" % (holder, rel, OUTSIDE_LIST))
            elif made < counted and listed_here(rel):
                failures.append("scripts/check-rules.py: %s of %s, in OUTSIDE_REACH_EDGE, makes "
                                "%d calls of %s where the list counts %d: lower its "
                                "count to %d" % (holder, rel, made, OUTSIDE_LIST, counted, made))
            if holder in OUTSIDE_REACH_TO_MOVE.get(rel, {}):
                failures.append("scripts/check-rules.py: %s of %s is in OUTSIDE_REACH_EDGE and in "
                                "OUTSIDE_REACH_TO_MOVE: keep it in one" % (holder, rel))
    return failures + stale_count_failures(
        OUTSIDE_REACH_TO_MOVE, "OUTSIDE_REACH_TO_MOVE",
        "calls of " + OUTSIDE_LIST,
        lambda rel, holder: len(calls.get((rel, holder), [])), listed_here)


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if "--root" in argv:
        root = argv[argv.index("--root") + 1]
        args.remove(root)
    root = os.path.abspath(root)
    this_tree = os.path.realpath(root) == os.path.realpath(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    build = args[0] if args else os.environ.get("KW_TEST_BUILD_DIR") or "build-test"
    build = os.path.abspath(os.path.join(root, build))
    if subprocess.run(["sh", "-c", "command -v clang-query"], capture_output=True).returncode:
        sys.exit("check-rules: clang-query is not installed (Debian package clang-tools; "
                 "bash scripts/setup.sh installs it)")
    commands, borrowed = commands_for(root, build)
    workers = kwsources.jobs("check-rules")
    query = query_text()
    version = subprocess.run(["clang-query", "--version"], capture_output=True).stdout
    # What a source's answer depends on besides its text: the tool, the query, and how its
    # output is read (the lists of allowed functions are applied after, on every run).
    salt = version + query.encode() + inspect.getsource(parse).encode() + \
        inspect.getsource(end_of_range).encode() + NODE.pattern.encode() + \
        inspect.getsource(standard_name).encode() + inspect.getsource(compiled_lines).encode()
    cache_path = os.path.join(build, "rules-cache.json")
    try:
        with open(cache_path) as f:
            cache = json.load(f)
        if cache.get("root") != root:
            cache = {}
    except (OSError, ValueError):
        cache = {}
    kept = cache.get("sources", {})
    texts, keys, answers, todo = {}, {}, {}, []
    for rel, entry in sorted(commands.items()):
        keys[rel] = source_key(os.path.join(root, rel), entry, salt, texts)
        if keys[rel] and rel in kept and kept[rel].get("key") == keys[rel]:
            answers[rel] = kept[rel]["answer"]
        else:
            todo.append(rel)
    # The largest first, so that no long one starts last.
    todo.sort(key=lambda s: -os.path.getsize(os.path.join(root, s)))
    if len(todo) > 20:
        print("check-rules: reading %d sources with clang-query on %d processors (see "
              "docs/testing.md for the time it takes; later runs read only what changed)"
              % (len(todo), workers), flush=True)

    def save():
        if not todo:
            return  # nothing read: the cache holds every answer already
        # A source (or a header of it) changed while the run read it: its answer may be of
        # either text, so it is not kept under the key taken before, and is read again next time.
        now = {}
        for s in todo:
            if s in answers and keys[s] and \
                    source_key(os.path.join(root, s), commands[s], salt, now) != keys[s]:
                keys[s] = None
        text = json.dumps({"root": root, "sources": {s: {"key": keys[s], "answer": answers[s]}
                                                     for s in answers if keys[s]}})
        with open(cache_path + ".new", "w") as f:
            f.write(text)
        os.replace(cache_path + ".new", cache_path)

    with tempfile.TemporaryDirectory() as db:
        # The compile commands as clang-query takes them: each source with its arguments, no
        # launcher (ccache) in front of the compiler.
        with open(os.path.join(db, "compile_commands.json"), "w") as f:
            json.dump([{"directory": e["directory"], "file": os.path.join(root, rel),
                        "arguments": kwsources.compile_arguments(e)} for rel, e in commands.items()], f)
        pool = ThreadPoolExecutor(max_workers=workers)
        try:
            futures = {pool.submit(query_source, root, db, rel, query): rel for rel in todo}
            said, last = 0, time.monotonic()
            for done, future in enumerate(as_completed(futures), 1):
                answers[futures[future]] = future.result()
                # Progress on a long read: every tenth of the sources, or every 30 s.
                if len(todo) > 20 and done < len(todo) and (
                        done * 10 // len(todo) > said * 10 // len(todo)
                        or time.monotonic() - last >= 30):
                    print("check-rules: %d of %d sources read" % (done, len(todo)), flush=True)
                    said, last = done, time.monotonic()
        except Failed as failed:
            pool.shutdown(cancel_futures=True)
            save()  # what was read is not read again
            print(failed, file=sys.stderr)
            return 1
        pool.shutdown()
    save()

    lengths, raws = analyse(root, answers)
    if "--list" in argv:
        for rel, line, name, lines, _ in lengths:
            print("%s:%d: %s %d lines" % (rel, line, name, lines))
        for rel, line, name, holder, kind in raws:
            print("%s:%d: %s in %s" % (rel, line, said_call(name, kind), holder))
        return 0
    failures = []
    used = set()
    by_path = {}  # (file, function) -> the raw calls of a function outside the layer
    standard = {}  # (file, function) -> the lines of its standard opens by path
    reaches = {}  # (file, function) -> the lines of its reaches from a string root
    outside = {}  # (file, function) -> {line: the edge's call on it}
    looked_up = set(n for group in RAW_CALLS.values() for n in group) | set(OTHER_PLATFORM_CALLS)
    for rel, line, name, holder, kind in raws:
        if kind == "lookup":
            # A raw call's address taken by its name's text fails wherever it stands.
            if name in looked_up:
                failures.append("%s:%d: %s in %s: call it by its name where a function of the "
                                "folder layer may (RAW_CALLS_ALLOWED in scripts/check-rules.py), "
                                "never through a lookup by its name"
                                % (rel, line, said_call(name, kind), holder))
            continue
        if kind == "outside":
            outside.setdefault((rel, holder), {})[line] = name
            continue
        if kind == "reach":
            reaches.setdefault((rel, holder), set()).add(line)
            continue
        if holder in RAW_CALLS_ALLOWED.get(rel, ("", []))[1]:
            used.add((rel, holder))
            continue
        if kind in STANDARD_KINDS:
            standard.setdefault((rel, holder), []).append((line, name, kind))
            continue
        if name == "RootOf":
            failures.append("%s:%d: kwhost::RootOf() called in %s: reach from the root the owner "
                            "holds (kwfolder::Reach with the held Folder, or Folder::Child); a "
                            "path that arrives from outside is reached with "
                            "kwhost::ReachFromOutside" % (rel, line, holder))
            continue
        if name in RAW_CALLS["exec"]:
            failures.append("%s:%d: %s in %s, which is not a function of the folder layer "
                            "(RAW_CALLS_ALLOWED in scripts/check-rules.py): start a program with "
                            "platform/KwProcess.h" % (rel, line, said_call(name, kind), holder))
            continue
        by_path.setdefault((rel, holder), []).append((line, name, kind))
    failures += by_path_failures(by_path, this_tree)
    failures += standard_failures(standard, this_tree)
    failures += string_root_failures({k: sorted(v) for k, v in reaches.items()}, this_tree)
    # (A tree of plants, checked with --root, holds few of the listed files: an entry is checked
    # where the tree holds its file.)
    failures += outside_reach_failures(
        {k: sorted(v.items()) for k, v in outside.items()},
        lambda rel: this_tree or os.path.isfile(os.path.join(root, rel)))
    for rel, line, name, lines, _ in lengths:
        if lines > MAX_FUNCTION_LINES:
            failures.append("%s:%d: function %s is %d lines long, more than %d: split it into "
                            "steps named for what each does" % (rel, line, name, lines,
                                                                 MAX_FUNCTION_LINES))
    listed = [(rel, f, "RAW_CALLS_ALLOWED") for rel, (_, fs) in RAW_CALLS_ALLOWED.items()
              for f in fs]
    for rel, function, table in listed:
        # (A tree of plants, checked with --root, holds few of these files.)
        if (rel, function) not in used and this_tree:
            failures.append("scripts/check-rules.py: %s of %s, in %s, makes no raw call: take "
                            "it off the list" % (function, rel, table))
    recovered = sorted(rel for rel, a in answers.items() if a.get("errors"))
    if failures:
        for failure in failures:
            print(failure, file=sys.stderr)
        return 1
    read = ("read all %d" % len(todo) if len(todo) == len(commands)
            else "%d read, %d unchanged since the last check" % (len(todo),
                                                                  len(commands) - len(todo)))
    print("check-rules: %d sources on the compiler's view (%s%s%s): no raw call outside the %d "
          "functions of the folder layer and the %d that still call by path or by a folder's "
          "handle (%d calls), and the %d that still open by path through the standard library "
          "(%d opens); no reach from a string root outside the %d edge functions and the %d that "
          "still make one (%d reaches); no call of the turnings of a path from outside "
          "(%s) outside the %d edge functions where a path arrives from "
          "outside and the %d that still find a root an owner holds (%d call lines, %d of them "
          "the backlog's); none of the %d functions longer than %d lines"
          % (len(commands), read,
             "; %d with a test source's command: %s" % (len(borrowed), " ".join(borrowed))
             if borrowed else "",
             "; %d tests' sources as clang recovered them from its errors: %s"
             % (len(recovered), " ".join(recovered)) if recovered else "",
             sum(len(fs) for _, fs in RAW_CALLS_ALLOWED.values()),
             sum(len(fs) for fs in BY_PATH_TO_MOVE.values()),
             sum(n for fs in BY_PATH_TO_MOVE.values() for n in fs.values()),
             sum(len(fs) for fs in STANDARD_BY_PATH_TO_MOVE.values()),
             sum(n for fs in STANDARD_BY_PATH_TO_MOVE.values() for n in fs.values()),
             sum(len(fs) for fs in STRING_ROOT_REACH_EDGE.values()),
             sum(len(fs) for fs in STRING_ROOT_REACH_TO_MOVE.values()),
             sum(n for fs in STRING_ROOT_REACH_TO_MOVE.values() for n in fs.values()),
             OUTSIDE_LIST, sum(len(fs) for fs in OUTSIDE_REACH_EDGE.values()),
             sum(len(fs) for fs in OUTSIDE_REACH_TO_MOVE.values()),
             sum(len(v) for v in outside.values()),
             sum(n for fs in OUTSIDE_REACH_TO_MOVE.values() for n in fs.values()),
             len(lengths), MAX_FUNCTION_LINES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
