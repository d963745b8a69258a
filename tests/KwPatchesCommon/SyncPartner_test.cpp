// The sync-partner record as its three builders fill it from their requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"

namespace {

// Builds requests from fixed sample values, hands them to the cache-operation and install
// builders, and compares the resulting record field by field. Remote() supplies the far end for
// both kinds of request, so ExpectRemoteEnd can check that half once for both tests. Source()
// supplies the near end for cache operations only. The sample values differ from one another, so a
// value copied into the wrong field shows up as a mismatch.
UpdatePatches::RemClientInfo Remote() {
  UpdatePatches::RemClientInfo remote;
  remote.setMangledName("uahost*uaclient*1*2");
  remote.setCachePath("/remote/cache");
  remote.setReleaseId(16);
  // The two OS ids differ on purpose: 3 must arrive in m_osId and 7 in m_remoteOSId.
  remote.setOsId(3);
  remote.setPathOsId(7);
  remote.setClientId(42);
  return remote;
}

UpdatePatches::RemoteCacheInfo Source() {
  UpdatePatches::RemoteCacheInfo source;
  source.setCacheHostName("mh*mhclient");
  source.setCacheLocation("/source/cache");
  source.setSpareText1("t1");
  source.setSpareText2("t2");
  // Both additional sync paths are set whether or not a case enables the feature, so the disabled
  // case proves that the builder drops them.
  source.setMhAdditionalSyncPath("/mh/addl");
  source.setRemoteAdditionalSyncPath("/ua/addl");
  return source;
}

UpdatePatches::CacheOpReq CacheRequest(int opcode, bool additionalSync, bool readerFlag) {
  UpdatePatches::CacheOpReq request;
  request.setOpJobId(900);
  request.setCacheOpcode(opcode);
  request.setRemClientInfo(Remote());
  kwcache::SetListField(request, 0x4c1c57, std::vector<UpdatePatches::RemoteCacheInfo>{Source()});
  request.setAdditionalSyncEnabled(additionalSync ? 1 : 0);
  // When readerFlag is false the field is left unset rather than set to 0, so that case covers a
  // request without the flag.
  if (readerFlag) request.setCacheReaderFlag(1);
  request.setApplianceOSInfoList(UpdatePatches::KWApplianceOSInfoList());
  return request;
}

// What every builder takes from the remote client's description.
void ExpectRemoteEnd(const LocalAndRemClientDetails& r) {
  EXPECT_EQ(r.m_remoteHostName, "uahost*uaclient*1*2");
  // The client name is the second part of the mangled name between asterisks:
  // "uahost*uaclient*1*2" gives "uaclient".
  EXPECT_EQ(r.m_remoteClientName, "uaclient");
  EXPECT_EQ(r.m_remoteCachePath, "/remote/cache");
  EXPECT_EQ(r.m_releaseId, 16);
  EXPECT_EQ(r.m_osId, 3);
  EXPECT_EQ(r.m_remoteOSId, 7);
  EXPECT_EQ(r.m_clientId, 42);
  EXPECT_TRUE(r.m_xferText1.empty());
  EXPECT_TRUE(r.m_xferText2.empty());
  // The source cache's spare texts "t1" and "t2" belong in m_localCacheText1 and
  // m_localCacheText2, so this field stays empty even for cache operations.
  EXPECT_TRUE(r.m_spareText1.empty());
  EXPECT_FALSE(r.m_updateInstall);
  EXPECT_EQ(r.m_targetVersion, nullptr);
}

TEST(SyncPartner, CacheOperationsTakeTheFirstSourceCacheAndTheirFlags) {
  struct Case {
    int opcode;
    bool additionalSync;
    bool readerFlag;
  };
  for (const Case& c : {Case{6, true, true}, Case{8, false, false}}) {
    // Tags failures with the opcode, including those reported from inside ExpectRemoteEnd.
    SCOPED_TRACE(c.opcode);
    UpdatePatches::CacheOpReq request = CacheRequest(c.opcode, c.additionalSync, c.readerFlag);
    std::string why;
    std::unique_ptr<LocalAndRemClientDetails> r = BuildSyncPartnerForCacheOp(request, &why);
    ASSERT_TRUE(r) << why;
    ExpectRemoteEnd(*r);
    EXPECT_EQ(r->m_jobId, 900u);
    EXPECT_EQ(r->m_localHostName, "mh*mhclient");
    EXPECT_EQ(r->m_localClientName, "mhclient");
    EXPECT_EQ(r->m_localCachePath, "/source/cache");
    EXPECT_EQ(r->m_localCacheText1, "t1");
    EXPECT_EQ(r->m_localCacheText2, "t2");
    EXPECT_EQ(r->m_cacheReaderFlag, c.readerFlag);
    // Of the two opcodes tried, 8 marks a baseline request and 6 does not.
    EXPECT_EQ(r->m_baselineRequest, c.opcode == 8);
    EXPECT_EQ(r->m_addlSyncEnabled, c.additionalSync);
    // With additional sync off the paths stay empty though the request holds them.
    EXPECT_EQ(r->m_localAddlSyncPath, c.additionalSync ? "/mh/addl" : "");
    EXPECT_EQ(r->m_remoteAddlSyncPath, c.additionalSync ? "/ua/addl" : "");
    // The appliance list is borrowed from the request and outlives the record.
    EXPECT_EQ(r->m_applianceOSList, request.getApplianceOSInfoList());
    // The record is destroyed while the request is still alive, so the pointer comparison has to
    // come before this.
    r.reset();
    EXPECT_NE(request.getApplianceOSInfoList(), nullptr);
  }
}

TEST(SyncPartner, InstallSync) {
  std::string why;
  UpdatePatches::PerformOperationOnRemoteClient install;
  install.setJobId(902);
  install.setRemClientInfo(Remote());
  UpdatePatches::RemClientInfo source;
  // Only the path is set here, so the local host and client names must come from the builder's
  // second argument.
  source.setCachePath("/install/source");
  install.setSourceClientInfo(source);
  install.setCacheReaderFlag(1);
  std::unique_ptr<LocalAndRemClientDetails> r =
      BuildSyncPartnerForInstall(install, "self*selfclient", &why);
  ASSERT_TRUE(r) << why;
  ExpectRemoteEnd(*r);
  EXPECT_EQ(r->m_jobId, 902u);
  EXPECT_EQ(r->m_localHostName, "self*selfclient");
  EXPECT_EQ(r->m_localClientName, "selfclient");
  EXPECT_EQ(r->m_localCachePath, "/install/source");
  EXPECT_TRUE(r->m_localCacheText1.empty());
  EXPECT_TRUE(r->m_cacheReaderFlag);

  // A request without its remote client or source cache builds no record.
  UpdatePatches::CacheOpReq noRemote = CacheRequest(6, false, false);
  // Clearing drops the source cache along with the remote client, yet the message must still name
  // the remote client.
  noRemote.clear();
  EXPECT_FALSE(BuildSyncPartnerForCacheOp(noRemote, &why));
  EXPECT_NE(why.find("remote client"), std::string::npos) << why;
  UpdatePatches::CacheOpReq noSource;
  noSource.setRemClientInfo(Remote());
  EXPECT_FALSE(BuildSyncPartnerForCacheOp(noSource, &why));
  EXPECT_NE(why.find("source cache"), std::string::npos) << why;
  UpdatePatches::PerformOperationOnRemoteClient noInstallSource;
  noInstallSource.setRemClientInfo(Remote());
  EXPECT_FALSE(BuildSyncPartnerForInstall(noInstallSource, "self*selfclient", &why));
}

}  // namespace
