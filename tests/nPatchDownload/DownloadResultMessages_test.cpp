// The per-side status records of a download job: per-OS codes after the
// check phase and after the results, appliance lists and the failed-kind
// mask.
#include "nPatchDownload/DownloadResultMessages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"

namespace {

using namespace nPatchDownload;

// The ids also fix an order: a list sorted by OS has 3 before 16, as the last test expects.
const int kWin = 3;
const int kLinux = 16;

// The count is widened to uint64_t, so a negative one would turn into a huge number; the cases
// pass 0 or more.
tRetrievalEntry Entry(int status, int retrieved = 0) {
  tRetrievalEntry entry;
  entry.m_status = status;
  entry.m_retrievedCount = static_cast<uint64_t>(retrieved);
  return entry;
}

// Each side gets a default version, so the OS id alone tells sides apart: two pairs with one id
// would collapse into one entry, the later one winning.
tRetrievalEntryMap Map(const std::vector<std::pair<int, tRetrievalEntry> >& sides) {
  tRetrievalEntryMap map;
  for (const auto& s : sides) map[tRetrievalSide(s.first, FullVersion())] = s.second;
  return map;
}

// A record without the per-OS field or its OS list gives an empty map. A repeated OS id would keep
// just its last code, so this helper shows neither duplicates nor order.
std::map<int, int64_t> Codes(const UpdatePatches::AkamaiDownloadResp& record) {
  std::map<int, int64_t> out;
  const UpdatePatches::FRConfig* fr = record.getFrSideResults();
  if (fr == nullptr || fr->getOsConfigs() == nullptr) return out;
  for (size_t i = 0; i < fr->getOsConfigs()->size(); ++i) {
    auto* os = fr->getOsConfigs()->at<UpdatePatches::OSConfig>(i);
    out[static_cast<int>(os->getOsId())] = os->getResultCode();
  }
  return out;
}

// Keeps the list's order. An absent list and an empty one both give an empty vector; where the
// difference matters, a test asks the record's isSet methods instead.
std::vector<std::string> Names(const UpdatePatches::KWApplianceOSInfoList* list) {
  std::vector<std::string> out;
  if (list == nullptr || list->getApplianceOSInfos() == nullptr) return out;
  for (size_t i = 0; i < list->getApplianceOSInfos()->size(); ++i)
    out.push_back(
        list->getApplianceOSInfos()->at<UpdatePatches::KWApplianceOSInfo>(i)->getOsName());
  return out;
}

class ResultMessagesTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test and calls SetUp once the members exist, so
  // the initialization runs with that test's own host in place.
  void SetUp() override { CPatchInstallCommon::Initialize(); }
  patchtest::Host host;
  CPatchDebug events;
};

TEST_F(ResultMessagesTest, CheckRecordKeepsAnOSsFailureWhateverTheOrderOfItsKinds) {
  // The value is too large for an int: the cast makes it -2147483612, and the code read back as
  // int64_t must be that negative number, not 2147483684.
  const int kChecksum = static_cast<int>(0x80000024);
  struct Case {
    tRetrievalEntryMap packages, updates;
    std::map<int, int64_t> expected;
  } cases[] = {
      // A package side that succeeded, an update side that failed: the failure stays.
      {Map({{kWin, Entry(0)}}), Map({{kWin, Entry(kChecksum)}}), {{kWin, kChecksum}}},
      {Map({{kWin, Entry(kChecksum)}}), Map({{kWin, Entry(0)}}), {{kWin, kChecksum}}},
      // Retrieved files on a sound side give 1; a side with nothing to do 0.
      {Map({{kWin, Entry(0, 2)}, {kLinux, Entry(0)}}),
       Map({{kLinux, Entry(0)}}),
       {{kWin, 1}, {kLinux, 0}}},
  };
  for (const Case& c : cases) {
    UpdatePatches::AkamaiDownloadResp record;
    UpdatePatches::SPVersion sp;
    sp.setServicePack(20);
    EXPECT_EQ(0, FillCheckPhaseRecord(record, sp, c.packages, {}, c.updates, {}));
    // Whole maps are compared, so an OS too many fails the case just as a wrong code does.
    EXPECT_EQ(c.expected, Codes(record));
    EXPECT_EQ(20, record.getFrSideResults()->getSpVersion()->getServicePack());
  }
  UpdatePatches::AkamaiDownloadResp empty;
  FillCheckPhaseRecord(empty, UpdatePatches::SPVersion(), {}, {}, {}, {});
  EXPECT_FALSE(empty.isSetFrSideResults());
}

TEST_F(ResultMessagesTest, CheckRecordPutsEachApplianceKindInTheListOfItsLastOutcome) {
  // The UNIX appliance's entry holds the request's files from the start:
  // its status alone says whether it failed.
  tApplianceOutcomes unix{{"rhel-7.6", Entry(0, 3)}};
  tApplianceOutcomes windows{{"Windows2016", Entry(static_cast<int>(0x8000001F))},
                             {"Windows2019", Entry(0)}};
  // Each kind gives one name, that of its last entry. Windows2016's failure is followed by
  // Windows2019's success and shows up in neither list, while MSSQL2019's status puts the SQL kind
  // among the failed: a positive nonzero status is a failure too.
  tApplianceOutcomes sql{{"MSSQL2016", Entry(0)}, {"MSSQL2019", Entry(0x1234)}};
  UpdatePatches::AkamaiDownloadResp record;
  FillCheckPhaseRecord(record, UpdatePatches::SPVersion(), {}, {}, {}, {&unix, &windows, &sql});
  // The names follow the order in which the kinds are passed; sorted by name, Windows2019 would
  // come before rhel-7.6, since capitals sort first.
  EXPECT_EQ((std::vector<std::string>{"rhel-7.6", "Windows2019"}),
            Names(record.getApplianceSucceeded()));
  EXPECT_EQ((std::vector<std::string>{"MSSQL2019"}), Names(record.getApplianceFailed()));
}

TEST_F(ResultMessagesTest, ResultRecordCarriesPerOSCodesAppliancesAndMaskBits) {
  UpdatePatches::AkamaiDownloadReq request;
  UpdatePatches::FRConfig target;
  UpdatePatches::SPVersion sp;
  sp.setServicePack(20);
  sp.setTransactionId(512);
  target.setSpVersion(sp);
  UpdatePatches::OSConfig asked;
  // The request asks for kWin alone, while the codes passed below also name kLinux. The record
  // must list both, so its OS list cannot be drawn from the request.
  asked.setOsId(kWin);
  target.addOsConfigs(asked);
  request.setFrConfig(target);
  UpdatePatches::KWApplianceOSInfoList appliances;
  for (const char* name : {"rhel-7.6", "Windows2016", "MSSQL2019"}) {
    UpdatePatches::KWApplianceOSInfo info;
    info.setOsName(name);
    appliances.addApplianceOSInfos(info);
  }
  request.setApplianceOSInfoList(appliances);

  struct Case {
    std::vector<std::string> failed;
    // The bits of the failed kinds joined: Windows alone gives 8, SQL and UNIX together give 2,
    // and all three give 8 | 2 = 10.
    int mask;
    std::vector<std::string> succeeded;
  } cases[] = {
      {{}, 0, {"rhel-7.6", "Windows2016", "MSSQL2019"}},
      {{"Windows2016"}, 8, {"rhel-7.6", "MSSQL2019"}},
      {{"MSSQL2019", "rhel-7.6"}, 2, {"Windows2016"}},
      {{"MSSQL2019", "Windows2016", "rhel-7.6"}, 10, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, tRetrievalEntry> failed;
    for (const std::string& name : c.failed) failed[name] = Entry(1);
    UpdatePatches::AkamaiDownloadResp record;
    int mask = 0;
    FullVersion candidate(_SPVersion(20, 0, 512, 1));
    // The failure code of kLinux changes neither the return value nor the mask: the first row
    // expects 0 for both although that OS failed.
    EXPECT_EQ(0, FillResultRecord(record, request, mask,
                                  {{kWin, 0}, {kLinux, static_cast<int>(0x8000001F)}}, failed,
                                  candidate, events));
    EXPECT_EQ(c.mask, mask);
    EXPECT_EQ(c.succeeded, Names(record.getApplianceSucceeded()));
    EXPECT_EQ(c.failed.size(), Names(record.getApplianceFailed()).size());
    // The codes replace the target's OS list in a copy of it; the service pack stays.
    EXPECT_EQ((std::map<int, int64_t>{{kWin, 0}, {kLinux, static_cast<int>(0x8000001F)}}),
              Codes(record));
    EXPECT_EQ(512, record.getFrSideResults()->getSpVersion()->getTransactionId());
  }
  EXPECT_EQ(1, request.getFrConfig()->getOsConfigs()->size());

  // No per-OS code: no per-OS field; bits only ever get set.
  UpdatePatches::AkamaiDownloadResp record;
  // Starting from 2 shows that earlier bits survive: a call that assigned the mask afresh would
  // give 0 here.
  int mask = 2;
  FillResultRecord(record, UpdatePatches::AkamaiDownloadReq(), mask, {}, {}, FullVersion(), events);
  EXPECT_FALSE(record.isSetFrSideResults());
  EXPECT_FALSE(record.isSetApplianceSucceeded());
  EXPECT_EQ(2, mask);
}

// The result record's OS list is the per-OS codes alone, in OS order, each OS
// once: none of the request's own OS entries (which carry no code and would
// read as successes) and none of their package or update lists.
TEST_F(ResultMessagesTest, ResultRecordListsEachOSOnceWithItsCodeOnly) {
  UpdatePatches::AkamaiDownloadReq request;
  UpdatePatches::FRConfig target;
  UpdatePatches::SPVersion sp;
  sp.setServicePack(20);
  target.setSpVersion(sp);
  // The entries go in as 16, 3, the reverse of the order expected in the record.
  for (int os : {kLinux, kWin}) {
    UpdatePatches::OSConfig asked;
    asked.setOsId(os);
    asked.setPackageIdList({100, 200});
    asked.setBinarySetIds({os});
    UpdatePatches::BinaryV11 update;
    update.setName("U1.zip");
    asked.addLooseUpdates(update);
    target.addOsConfigs(asked);
  }
  request.setFrConfig(target);

  const int kMissing = static_cast<int>(0x8000001F);
  UpdatePatches::AkamaiDownloadResp record;
  int mask = 0;
  ASSERT_EQ(0, FillResultRecord(record, request, mask, {{kWin, kMissing}, {kLinux, 0}}, {},
                                FullVersion(_SPVersion(20, 0, 512, 1)), events));
  const UpdatePatches::FRConfig* fr = record.getFrSideResults();
  ASSERT_NE(nullptr, fr);
  ASSERT_NE(nullptr, fr->getOsConfigs());
  // Unlike the map from Codes(), a vector of pairs shows the order and any repeated OS.
  const std::vector<std::pair<int64_t, int64_t> > expected = {{kWin, kMissing}, {kLinux, 0}};
  // The loop indexes the record's list by the expected size, so a list of another length has to
  // end the test here.
  ASSERT_EQ(expected.size(), fr->getOsConfigs()->size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* os = fr->getOsConfigs()->at<UpdatePatches::OSConfig>(i);
    ASSERT_NE(nullptr, os);
    EXPECT_EQ(expected[i].first, os->getOsId());
    // The code of kLinux is 0, so the value alone would not prove that a code was set; the flag
    // does.
    EXPECT_TRUE(os->isSetResultCode());
    EXPECT_EQ(expected[i].second, os->getResultCode());
    EXPECT_FALSE(os->isSetPackageIdList());
    EXPECT_FALSE(os->isSetBinarySetIds());
    EXPECT_FALSE(os->isSetUpdatePack());
    EXPECT_FALSE(os->isSetLooseUpdates());
  }
  EXPECT_EQ(20, fr->getSpVersion()->getServicePack());
  // The request itself is left as it was.
  EXPECT_EQ(2u, request.getFrConfig()->getOsConfigs()->size());
}

}  // namespace
