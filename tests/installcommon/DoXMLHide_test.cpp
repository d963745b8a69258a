// Blanking the client password of a GUI job request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KwMessages.h"

using nPatchDownload::CPatchInstallCommon;

namespace {

// The tests build a job request as the GUI would send it, run DoXMLHide on its text and parse the
// result back to see that the password is blank and the rest is kept. Requests come in two kinds
// with the credentials in different places, and the same download flag drives JobText, DoXMLHide
// and CredsOf, so it has to agree between them. Texts without a password to blank and texts that
// do not parse are covered too. The last test checks the mapping between appliance system names
// and their kinds.
const char kSecret[] = "s3cr3t-Pa55";

// A push request (credentials under pushOptions) or a download/copy request
// (credentials under updateOptions/downloadOptions).
std::string JobText(bool download, const std::string& password, bool withPassword = true) {
  KwSecurity::Credentials creds;
  creds.setUserName("backupadmin");
  // Skipping the call leaves the password unset, which is a different request from one whose
  // password is set but empty; both are tested.
  if (withPassword) creds.setPassword(password, 1);
  TMMsg::JobOption job;
  TMMsg::JobOptions* options = job.makeOptions();
  if (download) {
    TMMsg::UpdateOptions* update = options->makeUpdateOptions();
    // A value outside the credentials, read back later to show that blanking keeps the other
    // options.
    update->setDelayedReboot(1);
    update->makeDownloadOptions()->setDownloadClientAuth(creds);
  } else {
    options->makePushOptions()->setPushClientAuth(creds);
  }
  std::string text;
  // The ASSERT macros need a function returning void, so a failure here is recorded and the text
  // is still returned.
  EXPECT_EQ(0, job.serialize(text, false));
  return text;
}

// Walks down to the credentials of the given kind and gives null as soon as a level is missing, so
// a test can assert on the result instead of crashing.
KwSecurity::Credentials* CredsOf(TMMsg::JobOption& job, bool download) {
  TMMsg::JobOptions* o = job.getOptions();
  if (!o) return nullptr;
  if (download) {
    TMMsg::UpdateOptions* u = o->getUpdateOptions();
    TMMsg::DownloadOptions* d = u ? u->getDownloadOptions() : nullptr;
    return d ? d->getDownloadClientAuth() : nullptr;
  }
  TMMsg::PushOptions* p = o->getPushOptions();
  return p ? p->getPushClientAuth() : nullptr;
}

TEST(DoXMLHide, BlanksThePasswordOfBothJobKinds) {
  patchtest::Host host;
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "download/copy" : "push");
    std::string text = JobText(download, kSecret);
    // Without this check the search after the call would also pass for a text that never held the
    // password.
    ASSERT_NE(std::string::npos, text.find(kSecret));
    ASSERT_EQ(0, CPatchInstallCommon::DoXMLHide(text, download));
    EXPECT_EQ(std::string::npos, text.find(kSecret));

    TMMsg::JobOption back;
    ASSERT_EQ(0, back.unserialize(text));
    KwSecurity::Credentials* creds = CredsOf(back, download);
    ASSERT_NE(nullptr, creds);
    // The password stays present and becomes empty; it is not removed from the request.
    EXPECT_TRUE(creds->isSetPassword());
    EXPECT_EQ("", creds->getPassword());
    EXPECT_EQ("backupadmin", creds->getUserName());
    if (download) {
      EXPECT_EQ(1, back.getOptions()->getUpdateOptions()->getDelayedReboot());
    }
  }
  // Both kinds run under one host, so a count of 1 for each line shows that each run logged its
  // own kind.
  EXPECT_EQ(1, patchtest::CountLogLines("Masking input GUI XML for push"));
  EXPECT_EQ(1, patchtest::CountLogLines("Masking input GUI XML for download/copy"));
}

TEST(DoXMLHide, NothingToBlankLeavesTheText) {
  patchtest::Host host;
  // The flag alone decides which options are searched. A push request read with download set has
  // no update options, so the call logs that no section was found, returns 0 and changes nothing.
  struct Case {
    const char* what;
    std::string text;
    bool download;
    const char* line;
  } cases[] = {
      {"empty password", JobText(false, ""), false, "No item found for masking for push job"},
      {"no password", JobText(true, "", false), true,
       "No item found for masking for download/copy job"},
      {"push request read as download", JobText(false, kSecret), true,
       "No Client auth section found for download/copy job."},
      {"download request read as push", JobText(true, kSecret), false,
       "No Client auth job section found for push job."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    EXPECT_EQ(0, CPatchInstallCommon::DoXMLHide(text, c.download));
    // Compared as whole strings: with nothing to blank, the text must not even be formatted anew.
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(1, patchtest::CountLogLines(c.line));
  }
  // A job without any options at all is also a success and not an error.
  TMMsg::JobOption bare;
  std::string text;
  ASSERT_EQ(0, bare.serialize(text, false));
  std::string before = text;
  EXPECT_EQ(0, CPatchInstallCommon::DoXMLHide(text, false));
  EXPECT_EQ(before, text);
}

TEST(DoXMLHide, TextThatDoesNotParseIsNotPassedOn) {
  patchtest::Host host;
  std::string good = JobText(false, kSecret);
  // The truncated text still contains the password, so an error code alone is not enough: the
  // caller's string must no longer hold it either. For the empty text only the code matters.
  const std::string broken[] = {
      good.substr(0, good.size() - 5),                      // truncated
      "<password>" + std::string(kSecret) + "</password>",  // not a message
      "",
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b);
    std::string text = b;
    EXPECT_NE(0, CPatchInstallCommon::DoXMLHide(text, false));
    EXPECT_EQ(std::string::npos, text.find(kSecret));
  }
  // One line for each of the three broken texts, the empty one included.
  EXPECT_EQ(3, patchtest::CountLogLines("Failed to unserialize input GUI xml with error code"));
}

TEST(ApplianceOSNames, NamesAndKinds) {
  EXPECT_EQ("Unix", CPatchInstallCommon::GetKWApplianceOSName(UpdatePatches::KWApplianceUnix));
  EXPECT_EQ("MSSQL", CPatchInstallCommon::GetKWApplianceOSName(UpdatePatches::KWApplianceMSSQL));
  EXPECT_EQ("Windows",
            CPatchInstallCommon::GetKWApplianceOSName(UpdatePatches::KWApplianceWindows));
  // The kind without a name gives an empty string, and the empty string maps back to that kind
  // below.
  EXPECT_EQ("", CPatchInstallCommon::GetKWApplianceOSName(UpdatePatches::KWApplianceOther));
  EXPECT_EQ(UpdatePatches::KWApplianceWindows,
            CPatchInstallCommon::GetKWApplianceOSType("Windows"));
  EXPECT_EQ(UpdatePatches::KWApplianceUnix, CPatchInstallCommon::GetKWApplianceOSType("Unix"));
  EXPECT_EQ(UpdatePatches::KWApplianceMSSQL, CPatchInstallCommon::GetKWApplianceOSType("MSSQL"));
  // Names are matched with their case, so "windows" falls to the kind for everything else.
  EXPECT_EQ(UpdatePatches::KWApplianceOther, CPatchInstallCommon::GetKWApplianceOSType("windows"));
  EXPECT_EQ(UpdatePatches::KWApplianceOther, CPatchInstallCommon::GetKWApplianceOSType(""));
  // The main OS kind by the name's beginning, case-sensitive.
  const std::vector<std::pair<std::string, int> > kinds = {{"Windows Server 2016", 2},
                                                           {"windows server 2016", 0},
                                                           {"MSSQL2019", 1},
                                                           {"Unix", 0},
                                                           {"", 0},
                                                           {"MSSQ", 0}};
  // Only the beginning counts: "MSSQL2019" gives 1, while "MSSQ" is too short to match and gives
  // 0. Unix and unknown names share 0, so that result does not tell them apart.
  for (const auto& row : kinds)
    EXPECT_EQ(row.second, CPatchInstallCommon::GetKWApplianceOSTypeByName(row.first)) << row.first;
}

}  // namespace
