// A cache host answers the cache checksum request over a real session: the
// host service of the cache host runs as its own process and serves the test
// cache-host entry (tests/cachehost), which answers from the host's software
// cache with the software-cache reader; this test process asks as the
// Mainhost.
#include <sys/wait.h>

#include <cstring>

#include "UpdateCacheTestUtil.h"
#include "platform/CKwNetwork.h"
#include "support/KwHostKit.h"

using cachetest::AsMap;
using kwtest::FixtureFeatureRelease;
using kwtest::FixtureUpdate;
using kwtest::TreeChecksums;

namespace {

// Both keys must stay equal to the strings the test gives to ServeLibrary, because the attach
// names the library and its entry by them. Clearing the struct first and copying at most size
// minus one bytes keeps a zero at the end of each key, which strncpy alone does not promise.
kwsExecuteRemoteDllType CacheHostKeys() {
  kwsExecuteRemoteDllType keys;
  memset(&keys, 0, sizeof keys);
  strncpy(keys.libraryKey, "sLKWCACHEHOSTTEST", sizeof keys.libraryKey - 1);
  strncpy(keys.entryKey, "sLPKWCACHEHOSTENTRY", sizeof keys.entryKey - 1);
  return keys;
}

std::string CacheHostLibrary() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/cachehost/libkwcachehost.so";
}

// Copies the elements out of a message list. The loop tests the pointer before the size, so a null
// list gives an empty vector, and a caller need not tell an absent list from an empty one.
template <class T>
std::vector<T> Items(const CNObjectList* list) {
  std::vector<T> out;
  for (size_t i = 0; list && i < list->size(); ++i) out.push_back(*list->at<T>(i));
  return out;
}

// Sends one request and waits for its one reply. Errors are recorded with EXPECT, which does not
// stop the function, so the result can be null and each caller asserts on it before dereferencing.
std::unique_ptr<CNMessageBase> Exchange(CKwNetwork& session, UpdatePatches::CacheOpReq& request) {
  CTqError err = session.SendXMLMessage(&request, 0, -1);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  std::unique_ptr<CNMessageBase> reply;
  err = session.ReceiveXMLMessage(reply, 120);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return reply;
}

TEST(CacheHostSession, AnswersTheCacheChecksumRequestOfAnotherHost) {
  kwtest::HostKit kit({{"mh", true}, {"cache1"}});
  kit.Use("cache1");
  SetOSTypesInfo();
  SetUpdateTypesInfo();
  SetReleasesSupportedOnClient();
  // The cache host's software cache at its default root.
  const std::string root = kit.Root("cache1") + "/SoftwareCache";
  kwtest::CacheFixture cache(root);
  // Release 15 with OS ids 3 and 16 are the numbers the request asks for further down. The first
  // tree gets an installer, a loose update and a feature release, so that each of the three file
  // lists in the answer has something to hold.
  kwtest::LooseArea area = cache.UpdateTree(15, 3);
  area.Installer({{"setup.exe", "installer"}})
      .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U"))
      .FeatureRelease(FixtureFeatureRelease("20").Update(
          FixtureUpdate("winx64_FR20_101").Binary("f.dll", "F")));
  cache.UpdateTree(15, 16).Update(FixtureUpdate("linux-x8664_U_101").Binary("bin/u", "U"));

  ASSERT_TRUE(kit.ServeLibrary("cache1", "sLKWCACHEHOSTTEST", CacheHostLibrary(),
                               "sLPKWCACHEHOSTENTRY", "CacheHostEntry"));
  std::string error;
  ASSERT_TRUE(kit.Start("cache1", &error)) << error;

  kit.Use("mh");
  CKwNetwork session;
  kwsExecuteRemoteDllType keys = CacheHostKeys();
  bool timedOut = false;
  CTqError err =
      session.Attach_RemoteDLL(kit.Mangled("cache1").c_str(), &keys, nullptr, 30, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();

  // The releases and operating systems of the client.
  UpdatePatches::CacheOpReq request;
  request.setCacheOpcode(5);
  // An arbitrary number that the answer must carry back, which ties the reply to this request.
  request.setOpJobId(77);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(root);
  request.setRemClientInfo(client);
  UpdatePatches::FilesForRel rel;
  rel.setReleaseId(15);
  // The order counts: the checks below read the first OS entry of the answer as 3 and the second
  // as 16.
  for (int os : {3, 16}) {
    UpdatePatches::FilesForOS entry;
    entry.setOsId(os);
    rel.addOsFiles(entry);
  }
  request.addReleaseFilesList(rel);

  std::unique_ptr<CNMessageBase> reply = Exchange(session, request);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->getTagID(), UpdatePatches::CacheOpReq::kTag);
  UpdatePatches::CacheOpReq answer(*reply);
  EXPECT_EQ(answer.getErrorCode(), 0) << answer.getErrorMessage();
  EXPECT_EQ(answer.getOpJobId(), 77);
  std::vector<UpdatePatches::FilesForRel> rels =
      Items<UpdatePatches::FilesForRel>(answer.getReleaseFilesList());
  ASSERT_EQ(rels.size(), 1u);
  std::vector<UpdatePatches::FilesForOS> oses =
      Items<UpdatePatches::FilesForOS>(rels[0].getOsFiles());
  ASSERT_EQ(oses.size(), 2u);
  const std::string winx64 = area.Path();
  EXPECT_EQ(oses[0].getOsId(), 3);
  // AsMap fails on a repeated name, so an equal map also proves that no file was reported twice.
  EXPECT_EQ(AsMap(Items<UpdatePatches::File>(oses[0].getFeatureReleaseFiles())),
            TreeChecksums(winx64 + "/ServicePacks/SP20", false, true));
  EXPECT_EQ(AsMap(Items<UpdatePatches::File>(oses[0].getLooseUpdateFiles())),
            TreeChecksums(winx64 + "/Updates", false, true));
  EXPECT_EQ(AsMap(Items<UpdatePatches::File>(oses[0].getInstallerFiles())),
            TreeChecksums(winx64, false, false));
  EXPECT_EQ(oses[1].getOsId(), 16);
  const std::string linux = root + "/KWUpdates/10.0.0/linux-x8664";
  EXPECT_EQ(AsMap(Items<UpdatePatches::File>(oses[1].getLooseUpdateFiles())),
            TreeChecksums(linux + "/Updates", true, true));

  // A cache path outside the cache host's software cache is refused.
  UpdatePatches::RemClientInfo outside;
  // This folder is the parent of SoftwareCache. It exists and even contains the cache, yet it must
  // be refused. The release list is still in the request, so the empty list in the second answer
  // comes from the refusal.
  outside.setCachePath(kit.Root("cache1"));
  request.setRemClientInfo(outside);
  reply = Exchange(session, request);
  ASSERT_NE(reply, nullptr);
  UpdatePatches::CacheOpReq refused(*reply);
  // A refusal travels as an ordinary reply with an error code. Exchange still expects the send and
  // the receive to succeed.
  EXPECT_EQ(refused.getErrorCode(), 1);
  EXPECT_NE(refused.getErrorMessage().find("is not a software cache of this host"),
            std::string::npos);
  EXPECT_TRUE(Items<UpdatePatches::FilesForRel>(refused.getReleaseFilesList()).empty());

  ASSERT_FALSE(session.Disconnect(-1).IsError());
  // With -1 the low seven bits are set, so WIFEXITED is false, and a status that Stop never filled
  // in cannot pass for a normal exit.
  int status = -1;
  EXPECT_TRUE(kit.Stop("cache1", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit.ServiceOutput("cache1");
}

}  // namespace
