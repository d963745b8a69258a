// XML text form of the platform's messages: XMLEncoder, XMLDecoder,
// XMLSerializationSupport, and the byte-level entry points of the session layer.
//
// Text form (ours; every encoder and decoder of this platform agrees on it):
//
//   <msg tag="0x17bd7318" name="UpdatePatches::GenericResponse">
//     <i id="0x9cb015">0</i>                          64-bit integer, decimal
//     <s id="0xb7ecdf">a &lt;text&gt;</s>             text
//     <p id="0x89ba9b" t="1">...</p>                  enciphered text (t: annotation type)
//     <o id="0x12f3cb" tag="0x17f13b33">...</o>       nested object (its fields inside)
//     <lo id="0x2e80b7"><m tag="0x178eec47">...</m></lo>   list of objects
//     <ls id="0xd283d1"><s>one</s><s>two</s></ls>     list of texts
//     <li id="0x97756c">1 2 -3</li>                   list of integers
//   </msg>
//
// (written without the line breaks and indentation shown here). Fields are
// written in ascending field-id order, so one message always gives the same
// bytes. An unset field is absent; an empty text or list is an empty element.
// Line ends, tabs and other control characters inside texts are written as
// character references, so the text holds no line end at all and survives a
// reader that strips line ends before decoding. A text that holds a NUL byte
// or is not valid UTF-8 is written in base64 (attribute b="1") and comes back
// byte for byte.
//
// The decoder accepts that form with any white space between elements, stops
// at the first NUL byte of its input, and refuses with a clear error: text
// that is not well-formed XML, elements or values that are not of this form
// (bad numbers, bad ids, duplicate fields), fields whose kind or nested class
// differs from what the catalogue declares for the class, nesting deeper than
// kXmlMaxDepth, input larger than kXmlMaxBytes or with more than kXmlMaxNodes
// elements and attributes (counted before the text is parsed). A well-formed message whose tag
// the catalogue does not hold is decoded into a generic CNMessageBase with that
// tag (getTagName() "Unknown(0x...)"), so that a dispatcher can log and refuse
// it by its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CNMessageBase.h"
#include "platform/CTqError.h"
#include "platform/CTqString.h"
#include "platform/KwMemoryBudget.h"

// Error codes of the XML layer (negative: IsError()).
constexpr int32_t kXmlErrNoClass = static_cast<int32_t>(0x8C000001);  // message without a class
constexpr int32_t kXmlErrMalformed =
    static_cast<int32_t>(0x8C000002);  // not well-formed XML / not our form
constexpr int32_t kXmlErrTooLarge = static_cast<int32_t>(0x8C000003);  // input over kXmlMaxBytes
constexpr int32_t kXmlErrTooDeep = static_cast<int32_t>(0x8C000004);   // nesting over kXmlMaxDepth
constexpr int32_t kXmlErrBadValue =
    static_cast<int32_t>(0x8C000005);  // bad number, id, tag or base64
constexpr int32_t kXmlErrFieldKind =
    static_cast<int32_t>(0x8C000006);  // kind or class not as declared
constexpr int32_t kXmlErrWrongClass = static_cast<int32_t>(0x8C000007);  // text holds another class
constexpr int32_t kXmlErrEmpty = static_cast<int32_t>(0x8C000008);       // no input
constexpr int32_t kXmlErrNullArg = static_cast<int32_t>(0x8C000009);     // null message or text

// Bounds of one message: a cache file list of 10,000 files is about 1.1 MB
// with 90,000 elements and attributes; these allow ten to fifteen times that.
constexpr size_t kXmlMaxBytes = 16u * 1024u * 1024u;
constexpr size_t kXmlMaxNodes = 1000000;
constexpr int kXmlMaxDepth = 64;

// Bounds of a file of this host read with the file forms of the decoder
// (XMLDecoder::unSerializeFile, DecodeFile): a media's binary description of
// 90,000 files is about 12 MB with 1.2 million elements and attributes; these
// allow about twenty times that. A peer's message keeps the bounds above.
constexpr size_t kXmlMaxFileBytes = 256u * 1024u * 1024u;
constexpr size_t kXmlMaxFileNodes = 24000000;

// Bounds of an answer this host asked a peer for (kwxml::DecodeAnswer): an
// inventory of a software cache grows with it (200,000 files of
// 255-character names are about 80 MB with 1.4 million elements and
// attributes).
constexpr size_t kXmlMaxAnswerBytes = 256u * 1024u * 1024u;
constexpr size_t kXmlMaxAnswerNodes = 24000000;

// The optional context argument of the encoder and decoder calls: callers pass
// 0, false, NULL or nullptr; it carries nothing.
struct XMLContext {
  XMLContext() {}
  XMLContext(int) {}             // NOLINT: implicit by design
  XMLContext(long) {}            // NOLINT
  XMLContext(bool) {}            // NOLINT
  XMLContext(std::nullptr_t) {}  // NOLINT
  XMLContext(const void*) {}     // NOLINT
};

// Encoder options. The first flag writes the class name on the outer element;
// the third writes an XML declaration in front of the message (for files).
struct EncodingFlags {
  bool writeClassName = true;
  bool reserved = false;
  bool writeDeclaration = false;
  static EncodingFlags Default() { return EncodingFlags(); }
};

class XMLSerializationSupport {
 public:
  // Prepares the XML layer; 0 on success (always, and cheap to repeat).
  static int initialize();
};

class XMLEncoder {
 public:
  XMLEncoder() = default;
  explicit XMLEncoder(const EncodingFlags& flags, XMLContext context = XMLContext())
      : m_flags(flags) {}

  // The message as XML text with the default flags; 0 on success, else an
  // error code of the XML layer (text left empty).
  static int serialize(const CNMessageBase& message, std::string& text,
                       XMLContext context = XMLContext());
  static int serialize(const CNMessageBase* message, std::string& text,
                       XMLContext context = XMLContext());
  static int serialize(const CNMessageBase& message, CTqString& text,
                       XMLContext context = XMLContext());
  static int serialize(const CNMessageBase* message, CTqString& text,
                       XMLContext context = XMLContext());

  // The message as XML text with this encoder's flags.
  int encode(const CNMessageBase& message, std::string& text) const;

  // The same with the error's text.
  static CTqError Encode(const CNMessageBase& message, std::string& text,
                         const EncodingFlags& flags);

 private:
  EncodingFlags m_flags;
};

class XMLDecoder {
 public:
  XMLDecoder() = default;
  // Prepares the decoder; 0 on success (always, and cheap to repeat).
  static int initialize();

  // Reads the text into the message; 0 on success, else an error code of the
  // XML layer. The message must be of the text's class, or without a class
  // (then it takes the text's class). On failure the message is unchanged and
  // lastErrorText() tells why.
  static int unSerialize(CNMessageBase& message, const std::string& text,
                         XMLContext context = XMLContext());
  static int unSerialize(CNMessageBase* message, const std::string& text,
                         XMLContext context = XMLContext());
  static int unSerialize(CNMessageBase& message, const char* text,
                         XMLContext context = XMLContext());
  static int unSerialize(CNMessageBase* message, const char* text,
                         XMLContext context = XMLContext());

  // The same with the error's text.
  static CTqError Decode(const char* data, size_t length, CNMessageBase& message);

  // unSerialize and Decode for the text of a file of this host (media
  // descriptions, cache lists), held to kXmlMaxFileBytes and
  // kXmlMaxFileNodes instead of the bounds of a peer's message.
  static int unSerializeFile(CNMessageBase& message, const std::string& text);
  static CTqError DecodeFile(const char* data, size_t length, CNMessageBase& message);

  // The memory that decodes in progress may hold together (all threads).
  // A decode takes its share (estimated from the size of its text and its
  // number of elements and attributes) before it parses, and waits while the
  // budget is spent (a minute at most; then the text is refused). The budget
  // is the one of all received messages (KwMessageBudget, legacy records
  // included); a message made by kwxml::Decode keeps its share until it is
  // destroyed, and a copy of it takes a share as large of its own.
  static constexpr size_t kDecodeBudget = kMessageBudget;

  // Text of the last failure of unSerialize on this thread.
  static std::string lastErrorText();
};

// Where kwxml::EncodeTo hands the text of a message as it is written: in
// pieces, in order; together they are the text kwxml::Encode gives.
class KwXmlSink {
 public:
  // Takes the next piece; false ends the encoding there.
  virtual bool Take(const char* data, size_t length) = 0;

 protected:
  ~KwXmlSink() = default;
};

// What kwxml::EncodeTo writes for the fields of a message, asked as each
// field comes at any depth: the log's dump of a message masks its secrets
// this way, without a copy of the message.
class KwXmlFilter {
 public:
  // Before the fields of message (the outer one, or one nested at any depth)
  // and after them.
  virtual void Enter(const CNMessageBase& message) = 0;
  virtual void Leave(const CNMessageBase& message) = 0;
  // False leaves field id of message out of the text.
  virtual bool Keep(const CNMessageBase& message, uint32_t id) = 0;
  // The text written for value, the text of field id of message, of kind
  // Text, Enciphered or TextList (then value is one entry of the list): value
  // itself, or a text the filter holds until its next call.
  virtual const std::string& Text(const CNMessageBase& message, uint32_t id, KwFieldKind kind,
                                  const std::string& value) = 0;

 protected:
  ~KwXmlFilter() = default;
};

// Byte-level entry points of the session layer.
namespace kwxml {
// The message as XML text (the default flags).
CTqError Encode(const CNMessageBase& msg, std::string& out);
// The same text handed to sink as it is written, in pieces of about
// kXmlPieceBytes (cut between the entries of a list), so that a large
// message is never held whole as text. Fails as Encode does, and when the
// sink takes no more.
constexpr size_t kXmlPieceBytes = 64u * 1024;
CTqError EncodeTo(const CNMessageBase& msg, KwXmlSink& sink);
// The same with each field as filter says.
CTqError EncodeTo(const CNMessageBase& msg, KwXmlSink& sink, KwXmlFilter& filter);
// A new message (the typed class of the text's tag; a generic message for a
// tag that the catalogue does not hold) read from data[0..len), stopping at a
// NUL, into out. On failure out is empty. Whatever out held before is
// released first (with its share of the message budget).
CTqError Decode(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out);
// The same through the general parser alone, never the direct reader of the
// encoder's own form (Decode gives the same result; tests compare the two).
CTqError DecodeGeneral(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out);
// Decode within the bounds of an answer (kXmlMaxAnswerBytes, kXmlMaxAnswerNodes).
CTqError DecodeAnswer(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out);
}  // namespace kwxml
