// The package table: package id -> package name and the key under which
// update description files name the package.
//
// 200 rows, indexed by package id (0 to 199). A row whose name and key are
// null is an id that is not in use. The texts are constants of the library
// and are never released. The table is filled once per process, before its
// first use, and is read-only afterwards, so any thread may walk it.
// Reach it through PlatformKeyTable() (or CKwPatchesUpdateDBClient::GetPlatformList()).
#pragma once

#include <cstdint>

struct KwPlatformKey {
  const char* name;  // package name; null when the id is not in use
  const char* key;   // key in update description files; null when not in use
  int64_t reserved;  // never set by the library (zero)
};

enum { KW_PLATFORM_KEYS_COUNT = 200 };

extern KwPlatformKey PlatformKeys[KW_PLATFORM_KEYS_COUNT];

// The filled table (row 0 first); fills it on the first call.
KwPlatformKey* PlatformKeyTable();
