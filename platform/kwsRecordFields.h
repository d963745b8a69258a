// Field lists of the legacy records, in wire order.
//
// WalkFields(v, record) hands every field of a record, in the order the wire
// carries it, to a visitor v with these members:
//
//   v.i32(int32_t&)  v.u32(uint32_t&)  v.i64(int64_t&)  v.u64(uint64_t&)
//   v.text(char*&)                      a text address (0 = no text)
//   v.fixedText(char (&)[N])            a fixed zero-terminated text buffer
//   v.list(Count&, T*&)                 a count followed by the address of
//                                       an array of that many T; the visitor
//                                       walks each element with WalkFields
//   v.nullAddress(void*&)               an address that is always 0
//   v.pad(uint32_t&)                    a padding member of the memory
//                                       layout; it does not travel
//   v.inlineRecord(T&)                  a record embedded whole
//   v.inlineArray(T (&)[N])             a fixed number of embedded records
//
// The encoder, the decoder, the release of decoded records and the tests all
// walk records through these lists, so a record has exactly one description.
// The order of the calls is the wire order; it is also the declaration order
// of the members (the layout test checks that no member is skipped).
#pragma once

#include "platform/kwsRecords.h"

namespace kwxdr {

// Scalars as list elements (needOS is a list of 32-bit ids).
template <class V>
void WalkFields(V& v, int32_t& x) {
  v.i32(x);
}

template <class V>
void WalkFields(V& v, KWSP_UpdateStatusRsp& r) {
  v.text(r.message);
  v.i32(r.status);
}

template <class V>
void WalkFields(V&, KWSP_LocalSPDataReq&) {}

template <class V>
void WalkFields(V& v, KWSP_PatchInfo& r) {
  v.i32(r.updateType);
  v.text(r.updateName);
}

template <class V>
void WalkFields(V& v, KWSP_AutoUpdateDataReq61& r) {
  v.text(r.updateLocation);
  v.text(r.clientInterfaceName);
  v.text(r.mhInterfaceName);
  v.text(r.spName);
  v.text(r.carriedText1);
  v.text(r.carriedText2);
  v.i32(r.locationType);
  v.list(r.numPatches, r.patches);
  v.i32(r.carriedInt1);
  v.i32(r.jobId);
  v.i32(r.carriedInt2);
  v.i32(r.operationType);
}

template <class V>
void WalkFields(V& v, KWSP_AutoUpdateDataRsp& r) {
  v.text(r.status);
}

template <class V>
void WalkFields(V& v, KWSP_UpdateSpaceCheckReq& r) {
  v.text(r.destDir);
  v.u64(r.requiredSpace);
  v.i32(r.flag);
}

template <class V>
void WalkFields(V& v, KWSP_UpdateSpaceCheckRsp& r) {
  v.i32(r.status);
  v.u64(r.availableSpace);
}

template <class V>
void WalkFields(V& v, KWSP_UpdateName& r) {
  v.text(r.name);
}

template <class V>
void WalkFields(V& v, KWSP_INIInfoForPatch& r) {
  v.text(r.name);
  v.text(r.packages);
  v.text(r.rebootPackages);
  v.text(r.requires);
  v.text(r.obsoletes);
  v.text(r.aliasName);
  v.i64(r.spaceNeeded);
  v.i32(r.isSPUpdate);
}

template <class V>
void WalkFields(V& v, KWSP_UpdatesForOS& r) {
  v.i32(r.osId);
  v.text(r.spVersion);
  v.i32(r.spIntact);
  v.pad(r.padding1);
  v.list(r.additionalUpdateCount, r.additionalUpdates);
  v.list(r.spUpdateCount, r.spUpdates);
  v.list(r.iniInfoCount, r.iniInfo);
}

template <class V>
void WalkFields(V& v, KWSP_UpdatesForVersion& r) {
  v.i32(r.relId);
  v.inlineArray(r.updatesForOS);
  v.list(r.needOSCount, r.needOS);
}

template <class V>
void WalkFields(V& v, KWSP_UpdatesAtCache& r) {
  v.inlineArray(r.updatesForVersion);
}

template <class V>
void WalkFields(V& v, KWSP_GetRemoteCacheInfoReq& r) {
  v.text(r.cacheDir);
  v.text(r.userName);
  v.u64(r.reserved);
  v.i32(r.opcode);
  v.inlineRecord(r.updatesAtCache);
  v.u64(r.jobId);
}

template <class V>
void WalkFields(V& v, KWSP_GetRemoteCacheInfoRsp& r) {
  v.i32(r.status);
  v.text(r.errorText);
  v.inlineRecord(r.updatesAtCache);
}

template <class V>
void WalkFields(V& v, KWSP_LocalCachePropReq& r) {
  v.text(r.cacheRoot);
  v.text(r.unixUser);
  v.text(r.thirdText);
  v.inlineRecord(r.updatesAtCache);
  v.i32(r.status);
  v.text(r.errorText);
}

template <class V>
void WalkFields(V& v, KWSP_PlatformPatchInfo& r) {
  v.text(r.name);
  v.text(r.value);
}

template <class V>
void WalkFields(V& v, KWSP_LocalSPDataRsp& r) {
  v.i32(r.jobId);
  v.i32(r.jobStatus);
  v.u32(r.reserved1);
  v.i32(r.number);
  v.text(r.text);
  v.text(r.localHost);
  v.text(r.clientName);
  v.list(r.count, r.entries);
  v.u64(r.reserved2);
  v.nullAddress(r.secondArray);
}

template <class V>
void WalkFields(V& v, KWSP_UARemoteUpdateReq& r) {
  v.text(r.updateLocation);
  v.text(r.sourceDir);
  v.text(r.clientInterfaceName);
  v.text(r.reservedText);
  v.text(r.mhInterfaceName);
  v.text(r.spName);
  v.text(r.carriedText1);
  v.text(r.carriedText2);
  v.text(r.updateFolder);
  v.text(r.platformFolder);
  v.i32(r.locationType);
  v.list(r.numPatches, r.patches);
  v.i32(r.carriedInt1);
  v.i32(r.carriedInt2);
  v.i32(r.jobId);
  v.i32(r.operationType);
  v.i32(r.releaseId);
}

template <class V>
void WalkFields(V& v, KWSP_UARemoteUpdateRsp& r) {
  v.u64(r.status);
}

template <class V>
void WalkFields(V& v, KWSP_UAFilexferCompleteReq& r) {
  v.text(r.reservedText);
  v.text(r.destDir);
  v.text(r.userName);
}

template <class V>
void WalkFields(V&, KWSP_UpdatePackageCheckReq&) {}

template <class V>
void WalkFields(V& v, KWSP_PackageInfo& r) {
  v.text(r.packageId);
}

template <class V>
void WalkFields(V& v, KWSP_UpdatePackageCheckRsp& r) {
  v.i32(r.status);
  v.text(r.message);
  v.list(r.count, r.packages);
}

template <class V>
void WalkFields(V& v, KWSP_CacheSyncReq& r) {
  v.text(r.text);
  v.i32(r.number);
}

template <class V>
void WalkFields(V& v, kwsFilexferRequest& r) {
  v.fixedText(r.fileName);
  v.fixedText(r.destDir);
  v.u64(r.fileSize);
  v.u32(r.xferType);
  v.u32(r.xferFlags);
  v.u32(r.reserved1);
  v.fixedText(r.userName);
  v.u64(r.jobId);
  v.u64(r.reserved2);
  v.u32(r.reserved3);
}

template <class V>
void WalkFields(V& v, kwsFilexferRequest80& r) {
  v.fixedText(r.fileName);
  v.fixedText(r.destDir);
  v.u64(r.fileSize);
  v.u32(r.xferType);
  v.u32(r.xferFlags);
  v.u32(r.reserved1);
  v.fixedText(r.userName);
  v.u64(r.jobId);
  v.u64(r.reserved2);
  v.u32(r.reserved3);
}

}  // namespace kwxdr
