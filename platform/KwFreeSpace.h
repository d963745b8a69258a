// The room left on a file system, read from a handle; and a stand-in for a
// full (or roomy) disk in tests.
//
// When a figure is set, CTqDirectory::GetSpaceUsage reports that many KB free
// for every path; a negative figure reports the real one again. Only a call
// sets it: the library obeys no variable or file for it, so no build of it
// can be told a false figure from outside the process. A test that needs the
// figure in a host it starts serves that host the test-only library
// tests/freespacehook, which sets it from KW_FREE_SPACE_KB when it is loaded.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CTqError.h"

namespace kwfreespace {

// The total and free bytes (free: available to this user) of the file system
// that holds the open file or folder fd (a handle the folder layer opened;
// O_PATH will do); path names it in the error. The figures as the file
// system gives them (the stand-in below is CTqDirectory::GetSpaceUsage's).
CTqError RoomOf(int fd, const std::string& path, uint64_t& totalBytes, uint64_t& freeBytes);

// The figures of RoomOf as the platform reports them: the free bytes are the
// stand-in's when one is set (as CTqDirectory::GetSpaceUsage reports them
// for a path), for a folder its owner reached.
CTqError ReportedRoomOf(int fd, const std::string& path, uint64_t& totalBytes, uint64_t& freeBytes);

void SetOverrideKB(int64_t freeKB);

}  // namespace kwfreespace
