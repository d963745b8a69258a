#!/usr/bin/env python3
# Three rules of the house, checked on the compiler's view of the built tree:
# clang-query reads each source of BUILD/compile_commands.json as the build
# compiles it, so a call behind a macro, a template's body and a constructor
# are seen as the compiler sees them.
#
#   raw     no raw file or process call (RAW_CALLS: the *at calls and their
#           64-bit and syscall() forms, the calls that take a path, exec*,
#           posix_spawn*, system, popen; and kwhost::RootOf, the root a path
#           alone lies below, asked at the one edge only) in a source of the library outside
#           the functions of RAW_CALLS_ALLOWED, named by file, each file's with
#           its reason, and, for the calls by path, those of BY_PATH_TO_MOVE;
#           a call behind a macro counts where the macro is used, a use without
#           a call (the function's address) counts as a call; and no file opened
#           by its path through the standard library (STREAM_CLASSES: a file
#           stream or buffer made with a path, or its open(path)) nor a
#           std::filesystem operation on a path (FILESYSTEM_CALLS,
#           FILESYSTEM_CLASSES) outside those functions, and, with their count
#           each, those of STANDARD_BY_PATH_TO_MOVE
#   reach   no reach from a root named by its string (kwfolder::Reach(const
#           std::string& root, ...), called or its address taken) in a source
#           of the library outside the edge functions of STRING_ROOT_REACH_EDGE,
#           where a path from outside meets the configured roots, and, with
#           their count each, those of STRING_ROOT_REACH_TO_MOVE: every other
#           reach starts from the root its owner holds (a kwfolder::Folder); and
#           no call of that edge (kwhost::ReachFromOutside, HoldRootFromOutside:
#           OUTSIDE_REACH_CALLS, called or its address taken) outside the
#           functions of OUTSIDE_REACH_EDGE, where a path arrives from outside
#           the library's owners, each with where from, and, with their count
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
#       again.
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
from concurrent.futures import ThreadPoolExecutor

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
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")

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
}

# The standard library's opens by path: a file stream (or its buffer) made with a path, or
# opened with open(path); and the std::filesystem operations that take a path (their overloads
# whose first parameter is a path: exists(file_status) looks at nothing), with the iterators and
# the entry made from a path. Each is a call by path.
STREAM_CLASSES = ["basic_ifstream", "basic_ofstream", "basic_fstream", "basic_filebuf"]
FILESYSTEM_CALLS = [
    "absolute", "canonical", "weakly_canonical", "copy", "copy_file", "copy_symlink",
    "create_directory", "create_directories", "create_hard_link", "create_symlink",
    "create_directory_symlink", "current_path", "equivalent", "exists", "file_size",
    "hard_link_count", "is_block_file", "is_character_file", "is_directory", "is_empty",
    "is_fifo", "is_other", "is_regular_file", "is_socket", "is_symlink", "last_write_time",
    "permissions", "read_symlink", "relative", "proximate", "remove", "remove_all", "rename",
    "resize_file", "space", "status", "symlink_status",
]
FILESYSTEM_CLASSES = ["directory_iterator", "recursive_directory_iterator", "directory_entry"]

# The functions of the folder layer that may make the raw calls, by the file they stand in (a
# function is named as it is declared, without its class or namespace, and a lambda's call
# counts as its holder's), with why. Every other function of the library reaches a folder and
# changes what it holds through the folder vocabulary, walks with kwtree::Walk and starts a
# program with KwProcess; a new function of these files that makes a raw call is named here.
RAW_CALLS_ALLOWED = {
    "platform/KwFolder.cpp": (
        "the folder vocabulary: Reach, its resolver (openat2 through syscall) and Folder's verbs",
        ["Abandon", "Allows", "CheckLink", "Commit", "CopyLinkIn", "Follow", "HardLink",
         "LinkUnnamed", "List", "Look", "MakeNewChild", "MayAccessOpenFile", "Open",
         "OpenBeneath", "OpenDir", "OpenFile", "OpenLast", "OpenRoot", "OpenSeenEntry",
         "ProcFdAvailable", "ReadLink", "RealParts", "Remove", "RemoveStale", "Rename", "Resolved",
         "SetMode", "TempFile", "TempFolder", "Walk", "WhereItStands"]),
    "platform/KwTreeWalk.cpp": (
        "the walk: opens each folder below the one it was given, looks at entries",
        ["ParentIs", "Visit"]),
    "platform/KwPrivateRemoval.cpp": (
        "the private removal: moves a folder aside and empties it from its handle, and tells "
        "the mounts below a folder",
        ["Enter", "Finish", "FinishTop", "HomeOf", "LookAt", "MakePrivate", "MountOf", "MountPoints",
         "PrivateFoldersOf", "Run", "Stop", "SweepLeftovers", "Visit", "~Remover"]),
    "platform/KwProcess.cpp": (
        "the process starter: starts a checked program from its descriptor, watches and ends "
        "what it started (pidfd and close_range through syscall)",
        ["CloseAllBut", "EndWhatIsLeft", "ExecPlan", "FolderOthersMayChange", "KillChildrenOf",
         "ParentOf", "PathNamesCheckedFile", "PathNamesFile", "Run", "StartProgram",
         "StartWatched", "Watch"]),
    "platform/C7zip.cpp": (
        "the archive's extraction makes each entry (file, folder, link, hard link) of an "
        "archive below a reached folder as the archive gives it; it opens the archive it is "
        "given by its path",
        ["ClearName", "Initialize", "IsPlainFileInside", "Open", "Place"]),
    "platform/KwHostRoots.cpp": (
        "the one edge where a path from outside meets the configured roots",
        ["ReachFromOutside"]),
    "platform/tools/ManageFilesAsUser.cpp": (
        "the helper program run as another user: it copies and removes update files from the "
        "handles of the run folder and of the two roots it opens once, each entry opened "
        "without following a link",
        ["CopyFileAt", "CopyTree", "DeeperThan", "DoWork", "OpenFolder", "OpenOwnFile",
         "ReadNameList", "RemoveAt", "WriteOwnFile", "main"]),
}

# The calls by path that functions outside the folder layer made when the rule came to take
# them: each is still to be moved onto the folder vocabulary (a reach and a verb) or into the
# layer. The list only shrinks: a call by path in any other function fails, and a function here
# that no longer makes one is to be taken off.
BY_PATH_TO_MOVE = {
    "KwPatchesCommon/UpdateCacheAppliance.cpp": ["IsMiniConfig"],
    "KwPatchesCommon/UpdateCacheLegacy.cpp": ["GrabManifest"],
    "common/KwFileUtils.cpp": ["copyOrMoveDirImpl"],
    "nPatchDownload/CComponentsRetrieval.cpp": ["DoCopyIfNeeded", "IsEmptyRegularFile"],
    "nPatchDownload/CComponentsRetrievalGet.cpp": ["IsRegularFile"],
    "packages/KwMakeTar.cpp": ["AddFileRelative", "AddFolder", "EnterEntry"],
    "packages/PackageDescriptions.cpp": ["EntryIsCurrent", "TextIdOfFile"],
    "patchclient/KwAdditionalPackages.cpp": ["CopyPackageFolders"],
    "patchclient/KwCacheAgent.cpp": ["TestSWCacheAccessibility"],
    "patchclient/KwCacheAsUser.cpp": ["LogDeletedList", "RunCacheHelper"],
    "patchclient/KwCacheOpsReceive.cpp": ["AnswerUnreachedFolder"],
    "patchclient/KwHelperProgram.cpp": ["KwRunHelperProgram"],
    "patchclient/KwInstalledUpdates.cpp": ["GatherUpdateInfoFromRegistry_Unix",
                                           "GetPatchesInfo"],
    "patchclient/KwLegacyRemoteCopy.cpp": ["ConfiguredInstallUser", "ResolvePlacement"],
    "patchclient/KwLegacyUpdateReq.cpp": ["initiatePatchInstallation", "launchOInstaller"],
    "patchclient/KwPushReceiveHelpers.cpp": ["CheckDiskSpace", "copyToDest", "getTempCache",
                                             "notePushedFile"],
    "patchclient/KwRemoteBaseline.cpp": ["KeepFilesTheSourceHolds"],
    "patchclient/KwSerialCopy.cpp": ["WalkAndSend"],
    "patchclient/KwTrustedSources.cpp": ["ResolveDestination"],
    "patchclient/KwUpdateInstaller.cpp": ["InitiatePatchInstall10PlusUnixClient"],
    "patchclient/KwUpdateSummary.cpp": ["DeleteUpgradePackages", "NearestExistingFolder"],
    "platform/CKwNetwork.cpp": ["OpenFileToSend"],
    "platform/CTqFile.cpp": ["GetSpaceUsage", "IsEmpty", "Open", "Stat", "Walk"],
    "platform/EvDebug.cpp": ["HandleFor"],
    "platform/KWInstallAccess.cpp": ["KWInstallAccess", "KWInstallmystat"],
    "platform/KwFileTests.h": ["EntryExists", "Exists", "IsDirectory", "IsExecutableFile",
                               "IsRegularEntry", "IsRegularFile"],
    "platform/KwHostRoots.cpp": ["LookAtRootKeys"],
    "platform/KwHostTable.cpp": ["CurrentHostTable"],
    "platform/KwSafePath.cpp": ["ConfinePath", "RealPath"],
    "platform/MediaAccess.cpp": ["CheckConnection", "CopyFile"],
    "platform/service/kwhostd.cpp": ["DistinctRoots", "HelperBesideThisProgram", "InitHostRoot",
                                     "IsSetUp", "JoinSharedTable", "SayAlreadySetUp",
                                     "SetupLibraryRefusal", "SoftwareCacheRootFault",
                                     "TableLock", "WriteHostTable", "main"],
}

# The standard library's opens by path (STREAM_CLASSES, FILESYSTEM_CALLS, FILESYSTEM_CLASSES)
# that functions outside the folder layer made when the rule came to take them, with how many
# each makes (the lines that hold one): each is still to be moved onto the folder vocabulary
# (Folder::OpenFile, ReadFile, WriteAtomic from the folder's root) or into the layer. A count
# only goes down: one open more in a function fails, one fewer asks for the count to be
# lowered, and a function that no longer makes one is to be taken off.
STANDARD_BY_PATH_TO_MOVE = {
    "KwPatchesCommon/UpdateCacheINI.cpp": {"ReadNewUpdateINIFile": 1},
    "KwPatchesCommon/UpdateCacheInstallMaps.cpp": {"LoadMapCommon": 1},
    "nPatchDownload/CComponentsRetrievalRootFiles.cpp": {"GenerateNewPkgFile": 1},
    "nPatchDownload/XmlFileReader.cpp": {"LoadInto": 1},
    "platform/FXProcess.cpp": {"BootTimeSec": 1, "ReadSmallFile": 1},
    "platform/KWJobCtrlClient.cpp": {"Finish": 1, "ReadOwner": 1},
    "platform/KwHostRoots.cpp": {"InstallHelperProgram": 1},
    "platform/KwHostTable.cpp": {"Load": 1},
}

# The edge functions where a path that arrives from outside (a request's field, a setting's
# value) meets the configured roots: the only functions of the library that reach from a root
# named by its string (kwfolder::Reach(const std::string& root, ...)), by the file they stand in
# (named as the raw calls' functions are). Every other reach starts from a kwfolder::Folder its
# owner holds; the reach below the host root that a setting names is the host's.
STRING_ROOT_REACH_EDGE = {
    "platform/KwHost.cpp": ["ReachBelowHostRoot"],
    "platform/KwHostRoots.cpp": ["ReachFromOutside"],
}

# The reaches from a root named by its string that functions outside the edge made when the rule
# came to take them, with how many each makes (the lines that hold one): each is still to reach
# from the root its owner holds, or from kwhost::ReachFromOutside for a path from outside. A
# count only goes down: one reach more in a function fails, one fewer asks for the count to be
# lowered, and a function that no longer makes one is to be taken off. One function a line.
STRING_ROOT_REACH_TO_MOVE = {}

# The calls that find the root a path lies below (kwhost::ReachFromOutside) or take a path's
# folder as a root of its own (kwhost::HoldRootFromOutside), the edge a path from outside meets
# the roots at.
OUTSIDE_REACH_CALLS = ["ReachFromOutside", "HoldRootFromOutside"]

# The edge functions where a path arrives from outside the library's owners and meets the roots:
# the only functions of the library that call OUTSIDE_REACH_CALLS (or take their address), by the
# file they stand in (named as the raw calls' functions are), each with where its path comes
# from. Every other function reaches from the root its owner holds (kwfolder::Reach with the
# held Folder, or Folder::Child) and passes it down; a function here that no longer makes such a
# call is to be taken off.
OUTSIDE_REACH_EDGE = {
    "common/KwCacheLock.cpp": {
        "Release": "the lock path its holder was given",
        "checkForValidLocks": "a lock folder its callers name by path",
        "getLockOnSwCache": "the install-directory setting it reads",
    },
    "common/KwFileUtils.cpp": {
        "GetDirectorySize": "a path-only entry its callers give",
        "ListFolderByPath": "a path-only entry its callers give",
        "MakeFolders": "a path-only entry its callers give",
        "OpenFileByPath": "a path-only entry its callers give",
        "ReachHolder": "the path of DeleteDir or RemoveDirUnix, no root held",
        "ReachWalkRoot": "a path-only entry its callers give",
        "RemoveDir": "a path-only entry its callers give",
        "RemoveSourceFolder": "a path-only entry its callers give",
        "RenameFolder": "a path-only entry its callers give",
    },
    "common/KwPatchNames.cpp": {"getServicePackNumber": "a media path its callers give"},
    "installcommon/CPatchInstallCommonCRC.cpp": {
        "ExtractZipFile": "an archive and folders its callers name by path",
    },
    "installcommon/CPatchInstallCommonFiles.cpp": {
        "CreateDirectories": "a path-only entry its callers give",
        "CreateTempFolder": "the dHOME setting it reads",
        "ReachParent": "a path-only entry its callers give",
    },
    "installcommon/CPatchInstallCommonMisc.cpp": {
        "CopyLooseFiles": "a source path its callers give",
    },
    "installcommon/CacheFolder.cpp": {
        "Take": "a cache root its owner names by path (a setting's value, a job's field)",
    },
    "KwPatchesCommon/UpdateCacheChecksums.cpp": {
        "CalcCheckSumForFileUsingTP": "a file the walk by path names",
    },
    "KwPatchesCommon/UpdateCacheLayout.cpp": {
        "TakeHoldOfCacheRoot": "a request's cache root, the cache-root setting or a named folder",
    },
    "KwPatchesCommon/UpdateCacheObsolete.cpp": {
        "HolderByPathAlone": "an obsolete file named by path with no cache root",
    },
    "nPatchDownload/CComponentsRetrievalRootFiles.cpp": {
        "StagingFolder": "a staging path its caller names",
    },
    "nPatchDownload/JobPrivateFolder.cpp": {"Make": "the dHOME setting it reads"},
    "packages/KwMakeTar.cpp": {
        "CreateTar": "an archive path its callers give",
        "ReachAsNamed": "a folder its callers name by path",
    },
    "packages/PackageListFile.cpp": {
        "ComputeFileList": "the media location its callers give",
        "ReachListFileFolder": "the base or temp folder setting",
    },
    "patchclient/KwCacheAgent.cpp": {
        "PackageInfo": "a request's cache path",
        "ProcessPackageSupportCheckRequest": "the cache-root setting",
        "TestSWCacheAccessibility": "a request's cache path",
    },
    "patchclient/KwCacheDeletion.cpp": {
        "DeleteSWCache": "a request's cache root",
        "DeleteSWCacheGranular": "a request's cache root",
    },
    "patchclient/KwCacheOpsReceive.cpp": {
        "ProcessNewGetCacheInfoReq": "a request's cache path",
        "ProcessRenameSPDirReq": "the cache-root setting",
    },
    "patchclient/KwCdnDownload.cpp": {"SendAkamaiDownloadReq": "a request's source cache"},
    "patchclient/KwDownloadJob.cpp": {"HoldCacheRoot": "a request's cache root"},
    "patchclient/KwInstallerLaunch.cpp": {
        "checkLaunchInputs": "an installer folder a request names",
    },
    "patchclient/KwLegacyRemoteCopy.cpp": {"CreateConfigFiles": "a request's config folder"},
    "patchclient/KwPushInstall.cpp": {"CheckRequest": "the cache-root setting"},
    "patchclient/KwPushReceiveHelpers.cpp": {
        "CheckDiskSpace": "a folder its callers name by path",
        "HoldInstallHome": "the install-home setting, where the worker takes hold of it",
    },
    "patchclient/KwRemoveUpdates.cpp": {
        "createRemoveUpdatesAnswerFile": "the install-home setting it reads",
        "launchRemoveUpdates": "the install-home setting it reads",
    },
    "patchclient/KwTrustedSources.cpp": {"ReachReceiveFolder": "a pushed file's folder or cache"},
    "patchclient/KwUpdateInstaller.cpp": {
        "MakeFolder": "a path-only entry its callers give",
        "OpenInstaller": "a request's update location",
    },
    "patchclient/KwUpdateSummary.cpp": {
        "DeleteUpgradePackages": "the folder above the install-home setting it reads",
    },
    "platform/C7zip.cpp": {"PrepareDestination": "an extraction's destination its callers give"},
    "platform/CKwNetwork.cpp": {"ReceiveFileImpl": "a received file's folder (a message's field)"},
    "platform/KWPassword.cpp": {
        "KWPassword": "the key-file setting",
        "WriteNewKeyFile": "a path-only entry its callers give",
    },
    "platform/KwHostRoots.cpp": {
        "HoldRootFromOutside": "the edge itself",
        "InstallHelperProgram": "an install home a caller names by path",
    },
    "platform/MediaAccess.cpp": {
        "OpenNamed": "a folder outside the cache its callers name",
        "TakeHold": "the local cache when no owner lends one",
    },
    "platform/service/kwhostd.cpp": {
        "HoldSettingRoot": "a configured root's setting, read at the start",
        "MakeFolder": "a path its callers read from settings",
        "WarnOfCacheFoldersLeadingOut": "the cache-root setting",
        "WriteWhole": "the host table the --hosts option names",
    },
    "reducedmedia/ReducedUpdates.cpp": {
        "ComputeReducedUpdates": "a media path its callers give",
        "ComputeUnixSeedUpdates": "a seed folder its callers give",
        "CopyEntryAt": "an entry its callers name by path",
        "ListEntries": "a folder the builder's callers name",
        "WalkUpdatesFolderUnix": "a folder the builder's callers name",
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


def query_text():
    """The clang-query script: each source's functions, templates and lambdas (where each
    starts, as the macros expand, and where it ends) and its raw calls."""
    names = ", ".join('"::%s"' % n for group in RAW_CALLS.values() for n in group)
    streams = ", ".join('"::std::%s"' % n for n in STREAM_CLASSES)
    fs_calls = ", ".join('"::std::filesystem::%s"' % n for n in FILESYSTEM_CALLS)
    fs_classes = ", ".join('"::std::filesystem::%s"' % n for n in FILESYSTEM_CLASSES)
    path_parameter = ('hasType(references(cxxRecordDecl(hasName("::std::filesystem::path"))))')
    string_parameter = ('hasType(references(qualType(hasCanonicalType(hasDeclaration('
                        'cxxRecordDecl(hasName("::std::basic_string")))))))')
    lines = [
        "set bind-root false",
        "set output diag",
        "enable output dump",
        # A function that is no template, and no instantiation of one, and not a lambda's.
        "m functionDecl(%s, unless(hasParent(functionTemplateDecl())), "
        "unless(isTemplateInstantiation()), "
        "unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda()))))).bind(\"function\")"
        % FUNCTION_BODY,
        # A template: from its "template <...>" line.
        "m functionTemplateDecl(has(functionDecl(%s))).bind(\"function\")" % FUNCTION_BODY,
        "m lambdaExpr(unless(isExpansionInSystemHeader())).bind(\"lambda\")",
        "m declRefExpr(to(functionDecl(hasAnyName(%s))), unless(isExpansionInSystemHeader()))"
        ".bind(\"raw\")" % names,
        # A file stream made with a path (any constructor that takes an argument but the copy
        # and the move), or opened with one.
        "m cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName(%s)), "
        "unless(isCopyConstructor()), unless(isMoveConstructor()), hasParameter(0, anything()))), "
        "unless(isExpansionInSystemHeader())).bind(\"stream\")" % streams,
        "m memberExpr(member(cxxMethodDecl(hasName(\"open\"), ofClass(hasAnyName(%s)))), "
        "unless(isExpansionInSystemHeader())).bind(\"stream\")" % streams,
        # A std::filesystem operation on a path, called or its address taken, and an iterator or
        # entry made from a path.
        "m declRefExpr(to(functionDecl(hasAnyName(%s), hasParameter(0, %s))), "
        "unless(isExpansionInSystemHeader())).bind(\"fs\")" % (fs_calls, path_parameter),
        "m cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName(%s)), "
        "hasParameter(0, %s))), unless(isExpansionInSystemHeader())).bind(\"fs\")"
        % (fs_classes, path_parameter),
        # A reach from a root named by its string, called or its address taken.
        "m declRefExpr(to(functionDecl(hasName(\"::kwfolder::Reach\"), hasParameter(0, %s))), "
        "unless(isExpansionInSystemHeader())).bind(\"reach\")" % string_parameter,
        # A call of the edge where a path from outside meets the roots, or its address taken.
        "m declRefExpr(to(functionDecl(hasAnyName(%s))), unless(isExpansionInSystemHeader()))"
        ".bind(\"outside\")" % ", ".join('"::kwhost::%s"' % n for n in OUTSIDE_REACH_CALLS),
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
STANDARD_KINDS = ("stream", "fs")


def standard_name(rest):
    """What a standard library's open by path is, from the rest of its node's first line: the
    std::filesystem function referred to, "open" for a file stream's open(), else the type of the
    object made (as written when it names std::, else as the compiler knows it)."""
    ref = REFERENCED.search(rest)
    if ref:
        return "std::filesystem::" + ref.group(1)
    if re.search(r"'<bound member function type>' (?:\.|->)open\b", rest):
        return "open"
    typed = TYPED.match(rest)
    if not typed:
        return "?"
    if typed.group(1).startswith("std::") or not typed.group(2):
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
    where its first token stands as the macros expand, its end as written."""
    found = []
    current = None
    lines = output.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = BINDS.match(line)
        if m:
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
                    name = standard_name(rest)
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
    return {"nodes": parse(run.stdout), "errors": errors}


@functools.lru_cache(maxsize=None)
def project_file(root, path):
    """path relative to root when it is a source of the checked folders, else None."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    if rel.startswith("..") or rel.split(os.sep)[0] not in LIBRARY_FOLDERS + TEST_FOLDERS:
        return None
    return rel


def analyse(root, answers):
    """Each function's (file, first line, name, lines, last line), sorted, and each raw call's
    (file, line, name, the function that holds it) in the library's sources."""
    functions = {}  # (file, line, column) -> [kind, end line, name]
    raws = set()
    for answer in answers.values():
        for kind, path, line, col, end, name in answer["nodes"]:
            rel = project_file(root, path)
            if rel is None:
                continue
            if kind in ("raw", "reach", "outside") or kind in STANDARD_KINDS:
                if rel.split(os.sep)[0] in LIBRARY_FOLDERS:
                    raws.add((rel, line, name, kind))
            elif kind in ("function", "lambda") and end is not None and end >= line:
                # (A function whose closing brace a macro writes is the macro's text.)
                functions[(rel, line, col)] = [kind, end, name]
    # A lambda's lines are taken off the function or lambda that holds it, the innermost.
    by_file = {}
    for (rel, line, col), (kind, end, name) in functions.items():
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
    if kind == "reach":
        return "kwfolder::Reach(const std::string& root, ...)"
    if kind == "outside":
        return "kwhost::%s()" % name
    if name == "open":
        return "a file stream's open() by path"
    if name.startswith("std::filesystem::") and name.split("::")[-1] in FILESYSTEM_CALLS:
        return "%s() on a path" % name
    return "%s made with a path" % name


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
    for rel, functions in sorted(STANDARD_BY_PATH_TO_MOVE.items()):
        for holder, counted in sorted(functions.items()):
            made = len(set(line for line, _, _ in standard.get((rel, holder), [])))
            # (A tree of plants, checked with --root, holds few of these files.)
            if made < counted and this_tree:
                failures.append("scripts/check-rules.py: %s of %s, in STANDARD_BY_PATH_TO_MOVE, "
                                "makes %d opens by path where the list counts %d: %s"
                                % (holder, rel, made, counted,
                                   "take it off the list" if made == 0
                                   else "lower its count to %d" % made))
    return failures


def string_root_failures(reaches, this_tree):
    """The failures of the reaches from a root named by its string: each line of a function that
    is neither an edge function nor of the backlog, or that makes more than the backlog counts;
    a function of the backlog that makes fewer (or none) asks for its count to be lowered (or for
    it to be taken off)."""
    failures = []
    for (rel, holder), lines in sorted(reaches.items()):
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
    for rel, functions in sorted(STRING_ROOT_REACH_TO_MOVE.items()):
        for holder, counted in sorted(functions.items()):
            made = len(reaches.get((rel, holder), []))
            # (A tree of plants, checked with --root, holds few of these files.)
            if made < counted and this_tree:
                failures.append("scripts/check-rules.py: %s of %s, in STRING_ROOT_REACH_TO_MOVE, "
                                "makes %d reaches from a root named by its string where the list "
                                "counts %d: %s"
                                % (holder, rel, made, counted,
                                   "take it off the list" if made == 0
                                   else "lower its count to %d" % made))
    return failures


def outside_reach_failures(calls, listed_here):
    """The failures of the calls of the edge where a path from outside meets the roots: each line
    of a function that is neither an edge function nor of the backlog, or that makes more than the
    backlog counts; an entry of either list whose function makes none (or fewer than the backlog
    counts) is stale, where listed_here(file) says the checked tree holds its file."""
    failures = []
    for (rel, holder), lines in sorted(calls.items()):
        if holder in OUTSIDE_REACH_EDGE.get(rel, {}):
            continue
        counted = OUTSIDE_REACH_TO_MOVE.get(rel, {}).get(holder, 0)
        if len(lines) <= counted:
            continue
        for line, name in lines:
            failures.append(
                "%s:%d: kwhost::%s() in %s, which is not an edge function where a path arrives "
                "from outside (OUTSIDE_REACH_EDGE in scripts/check-rules.py)%s: reach from the "
                "root the owner holds (kwfolder::Reach with the held Folder, or Folder::Child)%s"
                % (rel, line, name, holder,
                   ", and makes %d calls where OUTSIDE_REACH_TO_MOVE counts %d"
                   % (len(lines), counted) if counted
                   else " nor counted in OUTSIDE_REACH_TO_MOVE",
                   "; a function of the backlog takes no new call" if counted
                   else "; where the path does arrive here from outside, name the function in "
                   "OUTSIDE_REACH_EDGE[\"%s\"] with where it comes from" % rel))
    for rel, functions in sorted(OUTSIDE_REACH_EDGE.items()):
        for holder in sorted(functions):
            if not calls.get((rel, holder)) and listed_here(rel):
                failures.append("scripts/check-rules.py: %s of %s, in OUTSIDE_REACH_EDGE, calls "
                                "neither kwhost::ReachFromOutside nor kwhost::HoldRootFromOutside: "
                                "take it off the list" % (holder, rel))
            if holder in OUTSIDE_REACH_TO_MOVE.get(rel, {}):
                failures.append("scripts/check-rules.py: %s of %s is in OUTSIDE_REACH_EDGE and in "
                                "OUTSIDE_REACH_TO_MOVE: keep it in one" % (holder, rel))
    for rel, functions in sorted(OUTSIDE_REACH_TO_MOVE.items()):
        for holder, counted in sorted(functions.items()):
            made = len(calls.get((rel, holder), []))
            if made < counted and listed_here(rel):
                failures.append("scripts/check-rules.py: %s of %s, in OUTSIDE_REACH_TO_MOVE, "
                                "makes %d calls of kwhost::ReachFromOutside or "
                                "kwhost::HoldRootFromOutside where the list counts %d: %s"
                                % (holder, rel, made, counted,
                                   "take it off the list" if made == 0
                                   else "lower its count to %d" % made))
    return failures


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
        inspect.getsource(standard_name).encode()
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
            for rel, answer in zip(todo, pool.map(lambda s: query_source(root, db, s, query),
                                                  todo)):
                answers[rel] = answer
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
    by_path = set(RAW_CALLS["path"])
    used = set()
    standard = {}  # (file, function) -> the lines of its standard opens by path
    reaches = {}  # (file, function) -> the lines of its reaches from a string root
    outside = {}  # (file, function) -> {line: the edge's call on it}
    for rel, line, name, holder, kind in raws:
        if kind == "outside":
            outside.setdefault((rel, holder), {})[line] = name
            continue
        if kind == "reach":
            if holder not in STRING_ROOT_REACH_EDGE.get(rel, []):
                reaches.setdefault((rel, holder), set()).add(line)
            continue
        if holder in RAW_CALLS_ALLOWED.get(rel, ("", []))[1]:
            used.add((rel, holder))
            continue
        if kind in STANDARD_KINDS:
            standard.setdefault((rel, holder), []).append((line, name, kind))
            continue
        if name in by_path and holder in BY_PATH_TO_MOVE.get(rel, []):
            used.add((rel, holder))
            continue
        if name == "RootOf":
            failures.append("%s:%d: kwhost::RootOf() called in %s: reach from the root the owner "
                            "holds (kwfolder::Reach with the held Folder, or Folder::Child); a "
                            "path that arrives from outside is reached with "
                            "kwhost::ReachFromOutside" % (rel, line, holder))
            continue
        failures.append("%s:%d: raw call %s() in %s, which is not a function of the folder "
                        "layer (RAW_CALLS_ALLOWED in scripts/check-rules.py): reach the folder "
                        "with kwfolder::Reach and use its verbs (platform/KwFolder.h), walk with "
                        "kwtree::Walk, start a program with platform/KwProcess.h"
                        % (rel, line, name, holder))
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
              for f in fs] + [(rel, f, "BY_PATH_TO_MOVE") for rel, fs in BY_PATH_TO_MOVE.items()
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
    print("check-rules: %d sources on the compiler's view (%d read now, the others unchanged "
          "since the last check%s%s): no raw call outside the %d functions of the folder layer "
          "and the %d that still call by path, and the %d that still open by path through the "
          "standard library (%d opens); no reach from a string root outside the %d edge "
          "functions and the %d that still make one (%d reaches); no call of "
          "kwhost::ReachFromOutside or kwhost::HoldRootFromOutside outside the %d edge functions "
          "where a path arrives from outside and the %d that still find a root an owner holds "
          "(%d call lines, %d of them the backlog's); none of the %d functions longer than %d "
          "lines"
          % (len(commands), len(todo),
             "; %d with a test source's command: %s" % (len(borrowed), " ".join(borrowed))
             if borrowed else "",
             "; %d tests' sources as clang recovered them from its errors: %s"
             % (len(recovered), " ".join(recovered)) if recovered else "",
             sum(len(fs) for _, fs in RAW_CALLS_ALLOWED.values()),
             sum(len(fs) for fs in BY_PATH_TO_MOVE.values()),
             sum(len(fs) for fs in STANDARD_BY_PATH_TO_MOVE.values()),
             sum(n for fs in STANDARD_BY_PATH_TO_MOVE.values() for n in fs.values()),
             sum(len(fs) for fs in STRING_ROOT_REACH_EDGE.values()),
             sum(len(fs) for fs in STRING_ROOT_REACH_TO_MOVE.values()),
             sum(n for fs in STRING_ROOT_REACH_TO_MOVE.values() for n in fs.values()),
             sum(len(fs) for fs in OUTSIDE_REACH_EDGE.values()),
             sum(len(fs) for fs in OUTSIDE_REACH_TO_MOVE.values()),
             sum(len(v) for v in outside.values()),
             sum(n for fs in OUTSIDE_REACH_TO_MOVE.values() for n in fs.values()),
             len(lengths), MAX_FUNCTION_LINES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
