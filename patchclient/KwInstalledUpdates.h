// The installed packages and their patch level (KwInstalledUpdates.cpp):
// helpers of the exported interface beside the worker object's readers.
#pragma once

#include <string>

// Copies the application-type name of a package code (compared without
// regard to case) with its NUL into buffer, which the caller gives with
// 1,024 bytes; a code that is not in the table leaves buffer as it was.
void getApptypeString(const char* code, char* buffer);

// The package file of the legacy patch-level reply: one installed package per
// line, its code the first word ("etc/Vespera.pkg" under the host root).
std::string KwPackageFilePath();
