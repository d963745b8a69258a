// Results of a release level: success and failed side lists per kind, their
// reconciliation, the sides queued for removal, root-file patching per side
// and the version tests of the cache housekeeping.
#include "nPatchDownload/RetrievalResults.h"

#include <vector>

#include "nPatchDownload/IPatchDataManager.h"
#include "platform/IFolderStruct.h"

namespace nPatchDownload {
namespace results {

namespace {

const char* OSName(const tRetrievalSide& side) {
  return CPatchInstallCommon::GetUpdateOSNameFromID(static_cast<unsigned>(side.osId), false);
}

std::string Version(const tRetrievalSide& side, int format) {
  return side.version.formatted_str(format);
}

bool Valid(const tRetrievalSide& side) {
  return CPatchInstallCommon::IsValidUpdateOSId(side.osId);
}

// One rule of a reconciliation pass: when the condition holds for a side of
// the walked list, the side is removed from it (no target) or added to the
// target list, and the text is logged (level 0: Debug; no text: silent).
struct Rule {
  // kIn and kNotIn look the side up in tested; kInvalid asks only Valid(), so tested is null there
  // and must not be read.
  enum Condition { kIn, kNotIn, kInvalid } condition;
  const tSideFolderStructMap* tested;  // kIn / kNotIn
  // The add rules of this document give the same list as tested and addTo with kNotIn, so an
  // insert happens only for a side the list does not hold yet.
  tSideFolderStructMap* addTo;         // null: remove from the walked list
  int level;
  // A format with exactly two %s, filled with the version and then the OS name; a new text must
  // keep that number and order.
  const char* text;
};

// Walks the list once and applies to each side only the first rule that holds, so the order of the
// rules is their priority: with the removal rules in front, a side that has to go is dropped
// before an add rule could copy it to another list. A side for which no rule holds stays as it is.
// The list in addTo must be another one than walked, as it is in the calls below.
void RunPass(tSideFolderStructMap& walked, const std::vector<Rule>& rules, IPatchEvent& events) {
  const char* tag = "GetRetrievalResult";
  for (auto it = walked.begin(); it != walked.end();) {
    const tRetrievalSide& side = it->first;
    bool removed = false;
    for (const Rule& rule : rules) {
      bool holds = false;
      switch (rule.condition) {
        case Rule::kIn:
          holds = rule.tested->count(side) != 0;
          break;
        case Rule::kNotIn:
          holds = rule.tested->count(side) == 0;
          break;
        case Rule::kInvalid:
          holds = !Valid(side);
          break;
      }
      if (!holds) continue;
      if (rule.text != nullptr) {
        // The text is built and logged before the erase below, because side refers to the key
        // inside the walked list's own element.
        const std::string version = Version(side, VFMT_TOKEN);
        if (rule.level == 0)
          events.Debug(tag, rule.text, version.c_str(), OSName(side));
        else
          events.DebugLvl(tag, rule.level, rule.text, version.c_str(), OSName(side));
      }
      if (rule.addTo != nullptr) {
        // Copies the side together with its reader pointer, so both lists then point to one reader
        // object. The walked list is unchanged and the walk steps on normally.
        rule.addTo->insert(*it);
      } else {
        // erase returns the position after the removed side, so the common ++it has to be skipped;
        // otherwise the next side would go unchecked, or the walk would step past the end.
        it = walked.erase(it);
        removed = true;
      }
      // Needed after an erase, since side is dangling and no later rule may read it; after an add
      // it limits the side to one new list per pass.
      break;
    }
    if (!removed) ++it;
  }
}

}  // namespace

// Builds "version:os," for each side, with the comma left after the last one; an empty list gives
// an empty text.
std::string SidesText(const tSideFolderStructMap& sides, int format) {
  std::string text;
  for (const auto& side : sides)
    text += Version(side.first, format) + ":" + OSName(side.first) + ",";
  return text;
}

// Splits the entries of one kind by m_status: 0 goes to ok, anything else to failed, each with the
// reader that readerOf gives. The lists and osStatus are added to, not cleared, so codes left by
// an earlier call for another kind take part in the choice of the OS code.
int CollectKindResult(
    const char* kindName, const tRetrievalEntryMap& entries, tSideFolderStructMap& ok,
    tSideFolderStructMap& failed, std::map<int, int>& osStatus,
    const std::function<KWInstallCommonUtils::IFolderStruct*(const tRetrievalSide&)>& readerOf,
    const tSideFolderStructMap& failedApplianceSides, IPatchEvent& events) {
  const char* tag = "getRetrievalResult";
  std::string okText;
  std::string failedText;
  for (const auto& item : entries) {
    const tRetrievalSide& side = item.first;
    const tRetrievalEntry& entry = item.second;
    const std::string version = Version(side, VFMT_TOKEN);
    // Tested before readerOf is asked, so an unsupported side is left out of the lists, the logged
    // texts and osStatus, and cannot end the call for want of a reader.
    if (!Valid(side)) {
      events.DebugLvl(tag, 8, "Skipping invalid Side [%s:%s], continuing", version.c_str(),
                      OSName(side));
      continue;
    }
    (entry.m_status == 0 ? okText : failedText) += version + ":" + OSName(side) + ",";
    KWInstallCommonUtils::IFolderStruct* reader = readerOf(side);
    // Ends the whole call, not just this side. Sides handled before it stay in the lists and in
    // osStatus, and the appliance sides below are not merged.
    if (reader == nullptr) return kErrNoRetrieval;
    if (entry.m_status == 0) {
      ok[side] = reader;
      events.DebugLvl(tag, 8, "Adding %s - [%s:%s] to succeess list", kindName, version.c_str(),
                      OSName(side));
      // A success writes the OS code only while none is recorded or it is 0, so an error from
      // another side of the same OS survives. Example: with 5 pending and 3 retrieved the code
      // becomes kErrGetIncomplete, though the side itself still goes to the ok list; with 5 and 5
      // it becomes 0.
      auto code = osStatus.find(side.osId);
      if (code == osStatus.end() || code->second == 0)
        osStatus[side.osId] =
            entry.PendingCount() == entry.m_retrievedCount ? 0 : kErrGetIncomplete;
    } else {
      failed[side] = reader;
      events.DebugLvl(tag, 8, "Adding %s - [%s:%s] to failed list", kindName, version.c_str(),
                      OSName(side));
      // Unlike a success, a failure overwrites whatever is there, so with several failed sides of
      // one OS the last one walked gives the code.
      osStatus[side.osId] = entry.m_status;
    }
  }
  // Merged after the loop and only where the side is missing, so a reader set above is kept. These
  // sides do not change osStatus, and they do not show in the "Original failed" text below.
  for (const auto& side : failedApplianceSides)
    if (failed.count(side.first) == 0) failed[side.first] = side.second;
  events.DebugLvl(tag, 8, "Original successful %s: [%s]", kindName, okText.c_str());
  events.DebugLvl(tag, 8, "Original failed %s: [%s]", kindName, failedText.c_str());
  return 0;
}

// Runs six passes whose order matters: the three success passes test against the failed lists as
// they were handed in, before the last three passes widen those. Example: a valid side only in
// packagesOk and updatesFailed is removed from packagesOk by the first pass, added to
// packagesFailed by the updatesFailed pass, and added to packsFailed by the last pass.
void ReconcileResultLists(tResultLists& l, IPatchEvent& events) {
  RunPass(l.packagesOk,
          {{Rule::kIn, &l.packagesFailed, nullptr, 0,
            "Side [%s:%s] exists in both success & failed packages list, removing it from success "
            "list"},
           {Rule::kIn, &l.updatesFailed, nullptr, 0,
            "Side [%s:%s] exists in failed updates list, removing it from success packages list"},
           {Rule::kInvalid, nullptr, nullptr, 2,
            "Side [%s:%s] contains unsupported packages OS Id, removing it from success list"},
           {Rule::kNotIn, &l.updatesOk, &l.updatesOk, 2,
            "Adding Side [%s:%s] to success updates list since it is in success packages list"}},
          events);
  // Sides that the pass above has just added come through here unchanged: they are valid, are in
  // packagesOk and are in neither of the two failed lists tested.
  RunPass(l.updatesOk,
          {{Rule::kIn, &l.updatesFailed, nullptr, 0,
            "Side [%s:%s] exists in both success & failed updates list, removing it from success "
            "list"},
           {Rule::kIn, &l.packagesFailed, nullptr, 0,
            "Side [%s:%s] exists in failed packages list, removing it from success updates list"},
           {Rule::kInvalid, nullptr, nullptr, 2,
            "Side [%s:%s] contains unsupported updates OS Id, removing it from success list"},
           {Rule::kNotIn, &l.packagesOk, &l.packagesOk, 2,
            "Adding Side [%s:%s] to success packages list since it is in success updates list"}},
          events);
  // The kInvalid rule has no text, so an unsupported side leaves this list without a log line. It
  // stands before the add rule so that such a side is not copied back into packagesOk, which the
  // first pass has already cleared of unsupported ones.
  RunPass(l.packsOk,
          {{Rule::kIn, &l.packsFailed, nullptr, 0,
            "Side [%s:%s] exists in both success & failed cumulative packs list, removing it from "
            "success list"},
           {Rule::kIn, &l.packagesFailed, nullptr, 0,
            "Side [%s:%s] exists in failed packages list, removing it from success cumulative "
            "updates list"},
           {Rule::kInvalid, nullptr, nullptr, 0, nullptr},
           {Rule::kNotIn, &l.packagesOk, &l.packagesOk, 2,
            "Adding Side [%s:%s] to success packages list since it is in success cumulative "
            "updates list"}},
          events);
  // From here on the failed lists are walked. Unsupported sides are dropped first, and a valid
  // side is then spread to another failed list, one list per pass; a later pass may carry it
  // further.
  RunPass(l.updatesFailed,
          {{Rule::kInvalid, nullptr, nullptr, 2,
            "Side [%s:%s] contains unsupported updates OS Id, removing it from failed list"},
           {Rule::kNotIn, &l.packagesFailed, &l.packagesFailed, 2,
            "Adding Side [%s:%s] to failed packages list since it is in failed updates list"},
           {Rule::kNotIn, &l.packsFailed, &l.packsFailed, 2,
            "Adding Side [%s:%s] to failed cumulative updates list since it is in failed updates "
            "list"}},
          events);
  RunPass(l.packsFailed,
          {{Rule::kInvalid, nullptr, nullptr, 2,
            "Side [%s:%s] contains unsupported cumulative updates OS Id, removing it from failed "
            "list"},
           {Rule::kNotIn, &l.updatesFailed, &l.updatesFailed, 2,
            "Adding Side [%s:%s] to failed updates list since it is in failed cumulative updates "
            "list"},
           {Rule::kNotIn, &l.packagesFailed, &l.packagesFailed, 2,
            "Adding Side [%s:%s] to failed packages list since it is in failed cumulative updates "
            "list"}},
          events);
  RunPass(l.packagesFailed,
          {{Rule::kInvalid, nullptr, nullptr, 2,
            "Side [%s:%s] contains unsupported packages OS Id, removing it from failed list"},
           {Rule::kNotIn, &l.updatesFailed, &l.updatesFailed, 2,
            "Adding Side [%s:%s] to failed updates list since it is in failed packages list"},
           {Rule::kNotIn, &l.packsFailed, &l.packsFailed, 2,
            "Adding Side [%s:%s] to failed cumulative updates list since it is in failed packages "
            "list"}},
          events);
}

// The callers here pass the success lists with add true and the failed lists with add false: in
// the final result, being in a failed list means that the side is to be deleted.
void ShowResultInLogging(const tSideFolderStructMap& packages, const tSideFolderStructMap& packs,
                         const tSideFolderStructMap& updates, bool add, IPatchEvent& events) {
  const char* tag = "ShowResultInLogging";
  const char* what = add ? "add" : "delete";
  events.Debug(tag, "Packages to %s: [%s]", what, SidesText(packages, VFMT_LONG).c_str());
  events.Debug(tag, "Maintenance Releases to %s: [%s]", what, SidesText(packs, VFMT_LONG).c_str());
  events.Debug(tag, "Updates to %s: [%s]", what, SidesText(updates, VFMT_LONG).c_str());
}

// Queues old sides for removal by putting them into the failed lists, while a side that is still
// wanted is passed over. The checks form a chain: updatesFailed is reached only when the side was
// newly added to both packagesFailed and packsFailed. Up to three lists then share the one reader
// pointer of the side, so it must not be released once per list.
void AppendSidesToRemove(const tSideFolderStructMap& sidesToRemove, tResultLists& l,
                         IPatchEvent& events) {
  const char* tag = "AppendSidesToRemove";
  for (const auto& item : sidesToRemove) {
    const tRetrievalSide& r = item.first;
    const std::string version = Version(r, VFMT_LONG);
    const char* os = OSName(r);
    bool skip = false;
    for (const auto& p : l.packagesOk) {
      // Looser than the exact lookup further down: a side whose VF_UP_NUMBER is 0 is kept when a
      // succeeded package for the same OS has a version equal under CT_MEDIA, even if the two
      // versions differ otherwise. A side with another number skips this rule and depends on the
      // exact lookups alone.
      if (FullVersion::Compare(p.first.version, r.version, CT_MEDIA) == 0 &&
          r.version.Get(VF_UP_NUMBER) == 0 && p.first.osId == r.osId) {
        events.DebugLvl(tag, 2,
                        "Skipping deleting media [%s:%s] since its CU is 0 and has same SPVersion "
                        "in succeeded packages",
                        version.c_str(), os);
        skip = true;
        break;
      }
    }
    if (skip) continue;
    if (l.packagesOk.count(r) != 0 || l.updatesOk.count(r) != 0) {
      events.Debug(tag,
                   "Old media package/updates already exists in success list [%s:%s], "
                   "continuing",
                   version.c_str(), os);
      continue;
    }
    if (l.packagesFailed.count(r) != 0) {
      events.Debug(tag, "Old media package already exists in failed list [%s:%s], continuing",
                   version.c_str(), os);
      continue;
    }
    events.DebugLvl(tag, 8, "Adding package side [%s:%s] to delete list", version.c_str(), os);
    // Done before the CU checks, so a side that stops at one of the two checks below is still
    // queued for removal as a package.
    l.packagesFailed[r] = item.second;
    if (l.packsFailed.count(r) != 0) {
      events.Debug(tag, "Old media CU already exists in failed list [%s:%s], continuing",
                   version.c_str(), os);
      continue;
    }
    if (l.packsOk.count(r) != 0) {
      events.Debug(tag, "Old media CU already exists in success list [%s:%s], continuing",
                   version.c_str(), os);
      continue;
    }
    events.DebugLvl(tag, 8, "Adding CU side [%s:%s] to delete list", version.c_str(), os);
    l.packsFailed[r] = item.second;
    if (l.updatesFailed.count(r) != 0) {
      events.Debug(tag, "Old media update already exists in failed list [%s:%s], continuing",
                   version.c_str(), os);
    } else {
      events.DebugLvl(tag, 8, "Adding update side [%s:%s] to delete list", version.c_str(), os);
      l.updatesFailed[r] = item.second;
    }
  }
  events.Debug(tag, "The final result to sync DB is:");
  ShowResultInLogging(l.packagesOk, l.packsOk, l.updatesOk, true, events);
  ShowResultInLogging(l.packagesFailed, l.packsFailed, l.updatesFailed, false, events);
}

// Tells whether a release is to be accepted: at once when it is not below mainhostRelease,
// otherwise only if an installed side matches it. osIds receives the OS of each matching side and
// is not cleared first; on the early return it is left untouched, so true does not imply that it
// holds something. type is only read.
bool IsSPAllowed(FullVersion release, const tSideFolderStructMap& installed, std::set<int>& osIds,
                 CompareType& type, FullVersion mainhostRelease) {
  EvDebug log(nullptr);
  const char* tag = "IsSPAllowed";
  const std::string text = release.formatted_str(VFMT_TOKEN);
  if (FullVersion::Compare(release, mainhostRelease, CT_FULL) >= 0) {
    log.Debug(tag, "Current release [%s] is higher than or equal to MH installed release [%s]",
              text.c_str(), mainhostRelease.formatted_str(VFMT_TOKEN).c_str());
    return true;
  }
  bool matched = false;
  for (const auto& side : installed) {
    const FullVersion& v = side.first.version;
    // CT_FULL is not taken as plain equality: the installed version must be of the same media and
    // not higher than the release. If versions of one media are ordered 3, 4 and 6 and the release
    // is 4, then 3 and 4 match and 6 does not. Other types ask for equality under that type.
    const bool match = type == CT_FULL ? FullVersion::Compare(v, release, CT_MEDIA) == 0 &&
                                             FullVersion::Compare(v, release, CT_FULL) <= 0
                                       : FullVersion::Compare(v, release, type) == 0;
    if (!match) continue;
    // The walk goes on after a match, because the caller gets the OS ids of all matching sides,
    // not just the answer.
    osIds.insert(side.first.osId);
    matched = true;
  }
  log.Debug(tag,
            matched ? "Current release [%s] has client(s) installed"
                    : "Current release [%s] has no client(s) installed",
            text.c_str());
  return matched;
}

// Completes candidate from the first side, in the order of the list, that equals it under
// CT_FEATURE_RELEASE: transaction id and revision are copied and the other fields stay. Sides
// after that one are not looked at. Without a match it returns false and candidate is unchanged.
bool GetLatestInstalledDVDForSP(FullVersion& candidate, const tSideFolderStructMap& installed) {
  EvDebug log(nullptr);
  const char* tag = "GetLatestInstalledDVDForSP";
  for (const auto& side : installed) {
    const FullVersion& v = side.first.version;
    if (FullVersion::Compare(v, candidate, CT_FEATURE_RELEASE) != 0) continue;
    candidate.Set(VF_TRANSACTION_ID, v.Get(VF_TRANSACTION_ID));
    log.Debug(tag, "Set candidate transaction Id to [%d]", candidate.Get(VF_TRANSACTION_ID));
    candidate.Set(VF_REVISION, v.Get(VF_REVISION));
    log.Debug(tag, "Set candidate revision Id to [%d]", candidate.Get(VF_REVISION));
    return true;
  }
  log.Debug(tag, "Current release [%s] has no client(s) installed",
            candidate.formatted_str(VFMT_TOKEN).c_str());
  return false;
}

// Patches the root files of the succeeded sides with each patcher, and moves a side that fails
// from the success lists to the three failed lists. The return value is 0 even then; a caller
// learns of failures from the lists and from osStatus.
int DoRootFilesPatching(tResultLists& l,
                        const std::vector<std::shared_ptr<IComponentsRetrieval> >& packPatchers,
                        const std::vector<std::shared_ptr<IComponentsRetrieval> >& updatePatchers,
                        std::map<int, int>& osStatus, IPatchEvent& events) {
  const char* tag = "DoRootFilesPatching";
  const bool packs = !l.packsOk.empty();
  // A copy on purpose: the loop erases failed sides from packsOk and updatesOk, which would
  // invalidate a walk over the list itself, and s refers to a key that must outlive those erases.
  // It also means that a side failed by one patcher is still given to the next ones; a later
  // success does not move it back.
  const tSideFolderStructMap patchList = packs ? l.packsOk : l.updatesOk;
  const auto& patchers = packs ? packPatchers : updatePatchers;
  for (const auto& retrieval : patchers) {
    if (!retrieval) continue;
    std::set<tRetrievalSide> supported;
    retrieval->GetRetrievalSides(supported);
    for (const auto& item : patchList) {
      const tRetrievalSide& s = item.first;
      const std::string version = Version(s, VFMT_TOKEN);
      const char* os = OSName(s);
      // Only logged: PatchRootFiles is called for the side all the same, and its return code
      // decides.
      if (supported.count(s) == 0)
        events.Debug(tag, "could not find the side [%s:%s] in sides supported.", version.c_str(),
                     os);
      const int rc = retrieval->PatchRootFiles(s);
      if (rc == 0) {
        events.DebugLvl(tag, 8, "Root files patching is done for Side [%s:%s] by updates retrieval",
                        version.c_str(), os);
        continue;
      }
      // Looked up before updatesOk loses the side further down. The reader is null when the side
      // is not in updatesOk, for instance when an earlier patcher has already failed it.
      auto held = l.updatesOk.find(s);
      KWInstallCommonUtils::IFolderStruct* reader =
          held == l.updatesOk.end() ? nullptr : held->second;
      if (l.packagesOk.count(s) != 0) {
        events.DebugLvl(tag, 2, "Removing Side [%s:%s] from succeeded packages list",
                        version.c_str(), os);
        l.packagesOk.erase(s);
      }
      // The test keeps the reader stored by an earlier failure: without it, a second failing
      // patcher would replace that pointer with the null found above.
      if (l.updatesFailed.count(s) == 0) {
        events.DebugLvl(tag, 2, "Adding Side [%s:%s] to failed updates list", version.c_str(), os);
        l.updatesFailed[s] = reader;
      }
      if (l.packagesFailed.count(s) == 0) {
        events.DebugLvl(tag, 2, "Adding Side [%s:%s] to failed packages list", version.c_str(), os);
        l.packagesFailed[s] = reader;
      }
      if (l.packsOk.count(s) != 0) {
        events.DebugLvl(tag, 2, "Removing Side [%s:%s] from succeeded CU pack list",
                        version.c_str(), os);
        l.packsOk.erase(s);
      }
      if (l.packsFailed.count(s) == 0) {
        events.DebugLvl(tag, 2, "Adding Side [%s:%s] to failed CU pack list", version.c_str(), os);
        l.packsFailed[s] = reader;
      }
      events.DebugLvl(tag, 2, "Removing Side [%s:%s] from succeeded updates list", version.c_str(),
                      os);
      l.updatesOk.erase(s);
      events.Debug(tag,
                   "Root files patching failed on updates Side [%s:%s] with error code [%d], "
                   "marking it as failed.",
                   version.c_str(), os, rc);
      // The first error of an OS is kept: a code that is already nonzero is not replaced by a
      // later patching failure.
      auto code = osStatus.find(s.osId);
      if (code == osStatus.end() || code->second == 0) osStatus[s.osId] = rc;
    }
  }
  EvDebug* log = events.GetEvDebug();
  // The level is tested first so that the six side texts are not built when they are not wanted.
  if (log != nullptr && log->GetDebugLevel() > 1) {
    events.Debug(tag, "Media status after root files patching:");
    ShowResultInLogging(l.packagesOk, l.packsOk, l.updatesOk, true, events);
    ShowResultInLogging(l.packagesFailed, l.packsFailed, l.updatesFailed, false, events);
  }
  return 0;
}

// Fills mediaToKeep with a reader for each installed side. The result is true on failure and false
// on success, and only a failing GetAllowedSPs gives true; a side whose reader cannot be made is
// logged and left out.
bool populateMediaToKeep(tSideFolderStructMap& mediaToKeep, const std::string& mediaRoot,
                         IPatchEvent& events, IPatchDataManager& dataManager) {
  const char* tag = "populateMediaToKeep";
  std::set<tRetrievalSide> installed;
  // Returns before the map is touched, so on true mediaToKeep is as the caller passed it.
  if (dataManager.GetAllowedSPs(installed) != 0) return true;
  for (const tRetrievalSide& side : installed) {
    tFolderStructParam params;
    IComponentsRetrieval::fillInFolderStructParams(
        params, side.version, KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true),
        mediaRoot, "/");
    int rc = 0;
    // Held by unique_ptr until it is known to be usable: if rc reports an error although an object
    // came back, that object is destroyed at the end of this round instead of leaking.
    std::unique_ptr<KWInstallCommonUtils::IFolderStruct> reader =
        IComponentsRetrieval::ConstructFolderStructObjects(params, events, rc);
    if (rc == 0 && reader != nullptr) {
      // A reader replaced here may be held by another list of the
      // orchestrator too; its owner releases them all once
      // (DestroyFolderStructReader).
      mediaToKeep[side] = reader.release();
      events.Debug(tag, "Adding side [%s:%s] into mediaToKeep list",
                   Version(side, VFMT_TOKEN).c_str(), OSName(side));
    } else {
      events.Debug(tag, "Cannot create folder struct object with error code [%d], continuing", rc);
    }
  }
  events.DebugLvl(tag, 8, "Successfully added already Installed OSes to the m_mediaToKeep");
  return false;
}

}  // namespace results
}  // namespace nPatchDownload
