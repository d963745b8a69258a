// Content configurations of update agents: per update agent (client id),
// release and operating system, whether packages are synchronised to the
// agent's software cache, which package ids and which binary sets
// (EVGui::PatchUAContentConfig, listed in EVGui::PatchUAContentConfigs).
//
// An entry's key is (uaClientId, relId, osId); lists are searched in order
// and the first entry with the key wins. Package texts are decimal ids
// separated by ","; texts this code writes put "," after every id (the last
// one too).
//
// Package synchronisation modes: 0 none, 1 all packages, 2 and 3 the listed
// packages.
//
// Exported for other programs of the platform; nothing inside the library
// calls them. They keep no state of their own: callers that share a message
// serialise their calls themselves. Each returns true; the results are in
// the messages and flags given.
#pragma once

#include <vector>

#include "platform/KwMessages.h"

// Merges the entry into a release file list: a release or operating system
// not yet listed is appended with the entry's package ids and binary sets;
// an existing side gains the ids and sets it lacks (in the entry's order),
// or takes "all packages" (an empty id list) from an entry of mode 1
// without ids. A null list is left alone.
bool findAndInsertInFileForRelList(EVGui::PatchUAContentConfig& entry,
                                   std::vector<UpdatePatches::FilesForRel>* releases);

// Merges the entry into the content configuration list: a new key is
// appended; an existing entry not of mode 1 takes the stronger mode
// ((0, m) -> m, (2, m != 0) -> m, (3, 1) -> 1) and the package ids it lacks
// (its text rewritten with a trailing ","); every existing entry gains the
// binary sets it lacks. A null list is left alone.
bool findAndInsertInUAContentConfigLst(EVGui::PatchUAContentConfigs* list,
                                       EVGui::PatchUAContentConfig& entry);

// Looks the entry's key up. Not listed: both flags false. Mode 1: configured,
// and allConfigured when the configured packages are "all" (any case). Modes
// 2 and 3: configured when packages are configured; allConfigured when every
// package id of the entry is among them (the first one missing is logged).
// Other modes leave both flags as the caller set them.
bool findInUAContentConfigLst(EVGui::PatchUAContentConfigs& list,
                              EVGui::PatchUAContentConfig& entry, bool& configured,
                              bool& allConfigured);

// enabled = true when any entry synchronises packages (mode other than 0);
// otherwise the flag is left as the caller set it.
bool isPackageSyncupEnabled(EVGui::PatchUAContentConfigs& list, bool& enabled);
