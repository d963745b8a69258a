// The serial copier of the worker object: files sent one at a time on the
// worker's session (CopylooseFiles, CopyAllPatchFilesUnix and its XML form
// are methods of CKwPatchesUpdateDBClient), and the exported ordering of
// string pointers.
#pragma once

#include <cstdint>
#include <string>

// True when *a sorts before *b, byte by byte. For sequences of string
// pointers; exported under its bare name.
bool fStringLess(const std::string* a, const std::string* b);

// Transfer type of a pushed file: 2 for a name whose extension (from its last
// '.') is ".exe", ".dll" or ".nlm" in any case, 1 otherwise (also without a
// '.').
uint32_t KwTransferTypeOf(const std::string& fileName);

// Where one file of a copy list goes. path is its path relative to the
// source and destination roots, in "/" form; the destination folder is put
// into the remote OS's separators when remoteOsId is above 0.
struct KwCopyPlace {
  std::string relative;      // the file's folder below the roots ("" for none)
  std::string fileName;      // its last component
  std::string sourceFolder;  // the source root joined with relative
  std::string destFolder;    // the destination root joined with relative
};
KwCopyPlace KwCopyPlaceOf(const std::string& path, const std::string& sourceRoot,
                          const std::string& destinationRoot, int remoteOsId);
