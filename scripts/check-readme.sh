#!/usr/bin/env bash
# Fails when a number that README.md states is not the one in the code, or
# when README.md or a page of docs/ names a file of the tree that is not
# there.
#
# Numbers: each check below names where README.md states a number (a row of
# its settings table, or a phrase with the number in it) and the constant of
# the source that holds it (the first "NAME = <digits>" or "NAME(<digits>)" in
# the file). A factor says how the two compare: README's number times the
# factor is the code's (minutes in README, seconds in the code: 60).
#
# Files: every `folder/...` path in backticks and every link to a page of
# docs/ must exist (a `*` or a trailing `.*` is a pattern that must match a
# file); a bare `Name_test.cpp` or `Name.h` must be a file somewhere in the
# tree.
#
#   bash scripts/check-readme.sh          checks the tree it sits in
#   bash scripts/check-readme.sh DIR      checks the tree at DIR
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Settings table rows: section value factor file constant
rows=(
  "CommServer nMaxSessionsPerPeer 1 platform/KwHostService.h kDefaultSessionsPerPeer"
  "Archives nMaxExtractedMB 1 platform/C7zip.cpp kDefaultMaxExtractedMB"
  "EventManager nLogFileMaxKB 1 platform/EvDebug.cpp kDefaultLogMaxKB"
  "EventManager nDebugLevel 1 platform/EvDebug.cpp kDefaultLevel"
  "UpdateFlags nThreadPoolSizeCheck 1 KwPatchesCommon/UpdateCacheChecksums.cpp kDefaultCheckPoolSize"
  "UpdateFlags nThreadPoolSizeRCSync 1 KwPatchesCommon/nPatchDownload/CRCTransferMgr.cpp kDefaultPoolSize"
  "UpdateFlags nSyncup10PlusUpdatesTimeOutInMin 60 KwPatchesCommon/nPatchDownload/CRCTransferMgr.h m_timeOutSec"
  "UpdateFlags nSyncup10PlusUpdatesTimeOutInMin 60 patchclient/KwCdnDownload.cpp kDefaultTimeoutSec"
  "UpdateFlags nMaxClientCntForRemoteCache 1 patchclient/KwLegacyRemoteCopy.cpp kDefaultClientLimit"
  "UpdateFlags nRemClientConnectTimeOutInMin 60 patchclient/KwPatchesSession.cpp kPreInstallTimeoutSec"
  "UpdateFlags nDistributeConnectionTimeOutInMin 60 patchclient/KwPatchesUpdateDBClient.cpp kDefaultReceiveTimeoutSec"
  "UpdateFlags nInstallLockWaitTimeOutInMin 1 patchclient/KwUpdateInstallFiles.h kDefaultLockWaitMin"
  "UpdateFlags nInstallUpdatesTimeOutInMin 1 patchclient/KwUpdateInstallFiles.h kDefaultInstallerRunMin"
  "UpdateFlags nUnixApplianceScriptTimeOutInMin 1 patchclient/KwApplianceUnix.cpp kDefaultTimeOutMin"
  "UpdateFlags nExpireUpdates 1 patchclient/KwRemoveUpdates.cpp kDefaultExpireDays"
  "UpdateFlags nDownloadLowSpeedLimit 1 platform/MediaAccess.cpp bytes"
  "UpdateFlags nDownloadLowSpeedTimeSec 1 platform/MediaAccess.cpp seconds"
)

# Phrases of README (its lines joined): regex with one group around the
# number | factor | file | constant
phrases=(
  'keeps ([0-9,]+) of its [0-9]+ slots for the Mainhost|1|platform/KwHostService.h|kMainhostReserve'
  'keeps [0-9]+ of its ([0-9,]+) slots for the Mainhost|1|platform/KwHostService.h|kMaxSessions'
  'at most ([0-9,]+) refusal lines a minute|1|platform/KwHostService.h|kRefusalLinesPerMinute'
  'limited to ([0-9,]+) a minute per peer|1|platform/KwPeerLines.h|kPeerLinesPerMinute'
  'free space of the destination.s file system less ([0-9,]+) MiB|1|platform/C7zip.cpp|kFreeSpaceMargin'
  'it gives up ([0-9,]+) s later|1|patchclient/KwCdnDownload.cpp|kGraceAfterTimeoutSec'
  'Connect time-out \(([0-9,]+) s\)|1|platform/CMediaConfiguration.cpp|m_connectTimeoutSec'
  'stall limit \(([0-9,]+) s\)|1|platform/CMediaConfiguration.cpp|m_stallTimeoutSec'
)

bad=0
fail() {
  echo "check-readme: $*"
  bad=$((bad + 1))
}

# The first number assigned to name in file ("name = 16", "name(120)").
code_number() {
  local file="$1" name="$2"
  [[ -f "$file" ]] || return 0
  grep -oE "\\b${name}\\b[[:space:]]*(=|\\()[[:space:]]*[0-9]+" "$file" | head -n1 |
    grep -oE '[0-9]+$' || true
}

# compare WHAT README_NUMBER FACTOR FILE NAME
compare() {
  local what="$1" said="$2" factor="$3" file="$4" name="$5" code
  code=$(code_number "$file" "$name")
  if [[ -z "$said" ]]; then
    fail "README.md states no number for $what"
  elif [[ -z "$code" ]]; then
    fail "$file holds no number for $name (the source of $what)"
  elif ((said * factor != code)); then
    fail "README.md says $said for $what, $file says $name = $code$( ((factor != 1)) && echo " (README's number times $factor)")"
  fi
}

numbers=0
for row in "${rows[@]}"; do
  read -r section value factor file name <<<"$row"
  said=$(grep -F "| \`$section\` | \`$value\` |" README.md | head -n1 |
         awk -F'|' '{print $4}' | tr -d ',' | grep -oE '[0-9]+' | head -n1 || true)
  compare "$section / $value" "$said" "$factor" "$file" "$name"
  numbers=$((numbers + 1))
done

text=$(tr '\n' ' ' <README.md | tr -s ' ')
for phrase in "${phrases[@]}"; do
  IFS='|' read -r regex factor file name <<<"$phrase"
  said=$(grep -oE "$regex" <<<"$text" | head -n1 | sed -E "s/$regex/\\1/" | tr -d ',' || true)
  compare "\"$regex\"" "$said" "$factor" "$file" "$name"
  numbers=$((numbers + 1))
done

# Files named by README.md and docs/.
pages=(README.md docs/*.md)
named=0
for page in "${pages[@]}"; do
  [[ -f "$page" ]] || continue
  while IFS= read -r path; do
    named=$((named + 1))
    path="${path%.}"
    if [[ "$path" == */* ]]; then
      # shellcheck disable=SC2206
      matches=($path)
      [[ -e "${matches[0]}" ]] || fail "$page names $path, which is not in the tree"
    else
      [[ -n "$(find . -path ./build\* -prune -o -name "$path" -print -quit)" ]] ||
        fail "$page names $path, which is not in the tree"
    fi
  done < <(
    {
      grep -oE '`(platform|common|installcommon|packages|KwPatchesCommon|reducedmedia|patchclient|tests|bench|scripts|docs)/[A-Za-z0-9_./*-]*`' "$page" | tr -d '`'
      grep -oE '`[A-Za-z0-9_]+(_test\.cpp|\.h|\.cpp)`' "$page" | tr -d '`'
      grep -oE '\]\([A-Za-z0-9_./-]+\.md\)' "$page" | sed -E 's/^\]\((.*)\)$/\1/' |
        while read -r link; do
          case "$page" in docs/*) echo "docs/$link" ;; *) echo "$link" ;; esac
        done
    } | sed -E 's#/$##' | sort -u
  )
done

if ((bad > 0)); then
  echo "check-readme: $bad difference(s) between README.md or docs/ and the tree" >&2
  exit 1
fi
echo "check-readme: $numbers numbers agree with the code, $named file names exist"
