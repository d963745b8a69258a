// Fuzz target: the XML message decoder.
//
// Any input either decodes or is refused with an error and no message, the
// same whether the direct reader of the encoder's form reads it or the
// general decoder does. A
// message that decodes must encode, decode again to an equal message, encode
// again to the very same bytes (the text form is canonical), survive the
// removal of line ends from its text, and give a readable text without crash.
//
// fuzz-sources: platform/CNMessageBase.cpp platform/KwMessages.cpp platform/XMLEncoder.cpp
// platform/CTqError.cpp platform/CTqString.cpp platform/KwMemoryBudget.cpp
// platform/KwClock.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::unique_ptr<CNMessageBase> message;
  CTqError err = kwxml::Decode(text, size, message);
  // The direct reader of the encoder's form and the general decoder agree.
  std::unique_ptr<CNMessageBase> viaGeneral;
  CTqError general = kwxml::DecodeGeneral(text, size, viaGeneral);
  if (general.GetErrorCode() != err.GetErrorCode() || general.AsString() != err.AsString())
    std::abort();
  if (message && !(viaGeneral && *viaGeneral == *message)) std::abort();
  if (err.IsError()) {
    if (message != nullptr) std::abort();      // a refused text leaves nothing
    if (err.AsString().empty()) std::abort();  // and says why
    return 0;
  }
  if (!message) std::abort();

  std::string encoded;
  if (kwxml::Encode(*message, encoded).IsError()) std::abort();
  std::unique_ptr<CNMessageBase> back;
  if (kwxml::Decode(encoded.data(), encoded.size(), back).IsError()) std::abort();
  if (!(*back == *message)) std::abort();
  std::string reencoded;
  if (kwxml::Encode(*back, reencoded).IsError() || reencoded != encoded) std::abort();
  if (encoded.find('\n') != std::string::npos || encoded.find('\r') != std::string::npos)
    std::abort();

  // The platform form into a message of the same class, and into one of another class.
  std::unique_ptr<CNMessageBase> same = KwCreateMessage(message->getTagID());
  if (XMLDecoder::unSerialize(*same, encoded, 0) != 0 || !(*same == *message)) std::abort();
  UpdatePatches::GenericResponse other;
  other.setErrorCode(1);
  int rc = XMLDecoder::unSerialize(other, encoded, 0);
  if (message->getTagID() != UpdatePatches::GenericResponse::kTag &&
      (rc == 0 || other.getErrorCode() != 1)) {
    std::abort();
  }

  (void)message->AsString();
  std::unique_ptr<CNMessageBase> copy(message->clone());
  if (!(*copy == *message)) std::abort();
  return 0;
}
