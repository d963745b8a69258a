// The request tables of the library's two entries: one row per XML request
// tag (KwRequestTable.cpp) and one row per legacy message id
// (KwSessionLoop.cpp). Each row says who may send the request; the
// dispatcher checks the sender from the row before the handler runs, so no
// handler checks its peer itself.
#pragma once

#include <cstdint>
#include <vector>

class CKwNetwork;
class CKwPatchesUpdateDBClient;
class CNMessageBase;
class EvDebug;

// Who may send a request.
enum class KwSender {
  kAnyone,             // every peer the entry serves
  kMainhostOrTrusted,  // the Mainhost, or a source the Mainhost vouches for (isTrustedSource)
  kMainhostOnly,       // the Mainhost itself
};

// Serves one XML request of the peer of the session with the row of its tag
// (an unknown tag is answered as a failure). False when the request was
// refused for its sender or its handler failed.
bool KwDispatchXmlRequest(EvDebug& log, CKwNetwork& session, unsigned long long jobId,
                          CNMessageBase& request, CKwPatchesUpdateDBClient& worker);

// The tags of the XML table's rows, and who may send a request (by its row;
// a few rows decide by the request's opcode). kAnyone for an unknown tag.
std::vector<uint32_t> KwXmlRequestTags();
KwSender KwXmlRequestSender(const CNMessageBase& request);

// The message ids of the legacy table's rows, and who may send each.
std::vector<unsigned long long> KwLegacyRequestIds();
KwSender KwLegacyRequestSender(unsigned long long msgId);
