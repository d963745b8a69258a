// A call whose opens of one name pass a gate: the first open (openat or
// openat2) of a path whose last component is the name, with every given
// flag set, waits while an action runs, then goes on. The action lands
// exactly between what the call looked at and what it opens (a folder
// swapped for another after the call looked at it), with no race to win.
//
//   int opened = 0;
//   ASSERT_TRUE(kwtest::RunWithOpenGate(
//       [&] { ... the call ... }, "sub", O_DIRECTORY | O_NOFOLLOW,
//       [&] { ... swap "sub" for another folder ... }, &opened));
//
// The call runs on a thread of its own, under a seccomp filter that hands
// each of its opens (and those of the threads it starts) to the calling
// thread, which lets every one go on as it came. Other threads of the
// process are not filtered.
#pragma once

#include <functional>
#include <string>

namespace kwtest {

// Runs call through the gate; gated counts the opens that met it (0 or 1).
// False when the filter could not be set (call not run).
bool RunWithOpenGate(const std::function<void()>& call, const std::string& name, int flags,
                     const std::function<void()>& action, int* gated);

// The same with the action at the first open (of any path) that comes after
// the first open of name with flags: what the call opened by that name
// stays opened, and what it opens later meets what the action left (a root
// renamed away right after the call took hold of it by its path, before it
// opens anything else).
bool RunWithOpenGateAfter(const std::function<void()>& call, const std::string& name, int flags,
                          const std::function<void()>& action, int* gated);

// The same gate on the call's reads of links (readlink and readlinkat:
// where a held folder stands, a link's text): the action runs before the nth read
// goes on (a root renamed between two looks of one reach).
bool RunWithLinkReadGate(const std::function<void()>& call, int nth,
                         const std::function<void()>& action, int* gated);

// The action before every read of a link the call makes (a root that keeps
// moving while a reach looks at it); reads receives how many there were.
bool RunWithEveryLinkReadGated(const std::function<void()>& call,
                               const std::function<void()>& action, int* reads);

}  // namespace kwtest
