// XML text form of the platform's messages (see XMLEncoder.h). The writer is
// our own (exact control of escaping and order). The reader takes the
// writer's form directly into the message; any other text goes through
// pugixml and a walk of its tree, which also words every refusal.
#include "platform/XMLEncoder.h"

#include <pugixml.hpp>

#include "platform/KwMemoryBudget.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace kwxmldirect {  // the direct reader's cursor and helpers (below)
struct Span;
struct Cursor;
struct ClassCache;
struct TagAttrs;
}  // namespace kwxmldirect

// The codec works on the fields of CNMessageBase directly (it is a friend).
class KwXmlCodec {
 public:
  // With a sink, the text goes to it as it is written and out is left empty.
  // With a filter, each field is written as it says.
  static CTqError encode(const CNMessageBase& message, std::string& out, const EncodingFlags& flags,
                         KwXmlSink* sink = nullptr, KwXmlFilter* filter = nullptr);
  // direct: first try the direct reader of the encoder's form.
  // maxBytes, maxNodes: the bounds of the text.
  static CTqError decode(const char* data, size_t length, CNMessageBase& message, bool anyClass,
                         std::unique_ptr<CNMessageBase>* created, bool direct = true,
                         size_t maxBytes = kXmlMaxBytes, size_t maxNodes = kXmlMaxNodes);

 private:
  using Field = CNMessageBase::Field;
  // Where the text written so far goes once it holds a piece (no sink: it
  // stays in the text), and whether the sink took no more.
  struct Flow {
    KwXmlSink* sink = nullptr;
    KwXmlFilter* filter = nullptr;
    bool stopped = false;
    // The text to write for value, field id of message.
    const std::string& Text(const CNMessageBase& message, uint32_t id, KwFieldKind kind,
                            const std::string& value) {
      return filter == nullptr ? value : filter->Text(message, id, kind, value);
    }
    // Hands the text on when it holds a piece; false when the sink stops.
    bool Pass(std::string& text) {
      if (sink == nullptr || text.size() < kwxml::kXmlPieceBytes) return true;
      return HandOn(text);
    }
    bool HandOn(std::string& text) {
      stopped = !sink->Take(text.data(), text.size());
      text.clear();
      return !stopped;
    }
  };
  static bool encodeFields(const CNMessageBase& message, std::string& out, int depth, Flow& flow);
  // The fields of a nested message, between the filter's Enter and Leave.
  static bool encodeNested(const CNMessageBase& message, std::string& out, int depth, Flow& flow);
  static CTqError decodeFields(const pugi::xml_node& node, CNMessageBase& message, int depth);
  // A list of objects (field id of message, declared as declared when it is)
  // read into field from its node.
  static CTqError decodeObjectList(const pugi::xml_node& node, CNMessageBase& message, uint32_t id,
                                   const KwFieldDef* declared, Field& field, int depth);
  static CTqError decodeGeneral(const char* data, size_t length, CNMessageBase& message,
                                bool anyClass, std::unique_ptr<CNMessageBase>& fresh);
  // The direct reader: true with the message, false to leave it to the general decoder.
  static bool directDecode(const char* data, size_t length, std::unique_ptr<CNMessageBase>& out);
  static bool directFields(kwxmldirect::Cursor& c, const kwxmldirect::Span& closeName,
                           CNMessageBase& message, int depth, std::string& scratch,
                           kwxmldirect::ClassCache& classes);
  // One field element of the direct reader, from its '<' to its end, into message.
  // It and the bodies below are built into the loop of directFields
  // (KW_XML_IN_LINE), which keeps the cursor in registers.
  static bool directField(kwxmldirect::Cursor& c, CNMessageBase& message, int depth,
                          std::string& scratch, kwxmldirect::ClassCache& classes);
  // The bodies of the field kinds; name is the field element's name, empty
  // whether it closed itself.
  static bool directInts(kwxmldirect::Cursor& c, const kwxmldirect::Span& name, bool empty,
                         KwFieldKind kind, Field& field, std::string& scratch);
  static bool directTextField(kwxmldirect::Cursor& c, const kwxmldirect::Span& name,
                              const kwxmldirect::TagAttrs& a, bool empty, KwFieldKind kind,
                              Field& field, std::string& scratch);
  static bool directObject(kwxmldirect::Cursor& c, const kwxmldirect::Span& name,
                           const kwxmldirect::TagAttrs& a, bool empty, const KwFieldDef* declared,
                           Field& field, int depth, std::string& scratch,
                           kwxmldirect::ClassCache& classes);
  static bool directObjectList(kwxmldirect::Cursor& c, const kwxmldirect::Span& name, bool empty,
                               const KwFieldDef* declared, Field& field, int depth,
                               std::string& scratch, kwxmldirect::ClassCache& classes);
  static bool directTextList(kwxmldirect::Cursor& c, const kwxmldirect::Span& name, bool empty,
                             Field& field, std::string& scratch);
  static bool directText(const kwxmldirect::Span& text, const kwxmldirect::Span& b,
                         std::string& out);
  // Reads the element into field (already in place in the message).
  static CTqError decodeField(const pugi::xml_node& node, const char* kindName, KwFieldKind kind,
                              CNMessageBase& message, uint32_t id, Field& field, int depth);
};

namespace {

thread_local std::string t_lastError;

// ---------------------------------------------------------------- writing

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int minDigits) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0 || n < minDigits);
  out += "0x";
  while (n > 0) out += buf[--n];
}

void appendInt(std::string& out, int64_t value) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%" PRId64, value);
  out.append(buf, static_cast<size_t>(n));
}

// True when s is valid UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF) and holds no NUL byte.
bool isPlainUtf8(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
}

bool decodeBase64(const char* s, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(end - s) / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t count = 0;
  for (; s < end; ++s) {
    char c = *s;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++pad;
      ++count;
      continue;
    } else {
      return false;
    }
    if (pad) return false;  // data after padding
    ++count;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (count % 4 != 0 || pad > 2) return false;
  if ((acc & ((1u << bits) - 1)) != 0) return false;  // non-canonical trailing bits
  return true;
}

// Appends the text as element content: either escaped (b="0") or base64.
// Returns true when base64 was used (the caller writes the attribute first,
// so it decides before writing: see textNeedsBase64).
bool textNeedsBase64(const std::string& s) {
  return !isPlainUtf8(s);
}

void appendEscaped(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "&#x";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += ';';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// <el id="0x.." [extra]>text</el>, choosing escaped or base64 content.
void appendTextElement(std::string& out, const char* el, const uint32_t* id, const char* extra,
                       const std::string& text) {
  bool b64 = textNeedsBase64(text);
  out += '<';
  out += el;
  if (id) {
    out += " id=\"";
    appendHex(out, *id, 1);
    out += '"';
  }
  if (extra) out += extra;
  if (b64) out += " b=\"1\"";
  if (text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  if (b64)
    appendBase64(out, text);
  else
    appendEscaped(out, text);
  out += "</";
  out += el;
  out += '>';
}

void openElement(std::string& out, const char* el, uint32_t id) {
  out += '<';
  out += el;
  out += " id=\"";
  appendHex(out, id, 1);
  out += '"';
}

// ---------------------------------------------------------------- reading helpers

// What a decode holds at its peak, and a decoded message for as long as it
// lives, estimated from the text before it is parsed:
// - per byte of text: the parser's copy of the text, and what a list of
//   integers makes of it (8 bytes for every 2 bytes of text, "1 1 1 ...");
// - per element or attribute: the parsed tree's node (up to 64 bytes) and
//   the field or object built from it: an object in a list is about 220
//   bytes for its two nodes ("<m tag=.../>"), a text in a list 32 bytes and
//   its list's spare room, a field 56 bytes and its table's spare room.
// Measured peaks stay below it for texts made of any one of these.
constexpr size_t kDecodeBytesPerTextByte = 8;
constexpr size_t kDecodeBytesPerNode = 192;

KwMemoryBudget& DecodeBudget() {
  return KwMessageBudget();
}

// An upper bound of the elements and attributes of the text: every element
// (and comment or instruction) opens with '<', every attribute has its '='.
// Counts no further than just past limit.
size_t countMarkup(const char* data, size_t length, size_t limit) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i zero = _mm_setzero_si128();
  while (length - i >= 16 && count <= limit) {
    // Byte counters of at most 2 per round: 127 rounds before they carry.
    size_t rounds = (length - i) / 16;
    if (rounds > 127) rounds = 127;
    __m128i acc = zero;
    for (size_t k = 0; k < rounds; ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lt));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, eq));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < length; ++i) count += (data[i] == '<') + (data[i] == '=');
  return count;
}

CTqError Fail(int32_t code, const std::string& text) {
  return CTqError(code, "XML message: " + text);
}

std::string HexText(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Strict hexadecimal "0x..." (1 to 8 digits) into value.
bool parseHex(const char* s, const char* end, uint32_t& value) {
  if (end - s < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  s += 2;
  uint64_t v = 0;
  int digits = 0;
  for (; s < end; ++s) {
    char c = *s;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (++digits > 8) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  value = static_cast<uint32_t>(v);
  return true;
}

bool parseHex(const char* s, uint32_t& value) {
  return s && parseHex(s, s + std::strlen(s), value);
}

// Decimal 64-bit integer, optionally signed, from [p, end); white space around
// it is allowed. Advances p past the number.
bool parseInt(const char*& p, const char* end, int64_t& value) {
  while (p < end && isSpace(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (limit - d) / 10) return false;  // out of range
    v = v * 10 + d;
    ++p;
  }
  if (p < end && !isSpace(*p)) return false;
  value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The integers of a list's text [p, end) appended to ints; false at a bad
// integer. They are counted first and their room reserved once, so that a
// long list holds no spare room and is never copied while it grows.
bool readIntList(const char* p, const char* end, std::vector<int64_t>& ints) {
  size_t count = 0;
  int64_t v = 0;
  for (const char* q = p;; ++count) {
    while (q < end && isSpace(*q)) ++q;
    if (q == end) break;
    if (!parseInt(q, end, v)) return false;
  }
  ints.reserve(ints.size() + count);
  for (;;) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end) return true;
    parseInt(p, end, v);
    ints.push_back(v);
  }
}

// Text content of a leaf element (its character data); false when it has
// child elements. The usual single piece of character data is returned in
// place (text, length; NUL-terminated); several pieces are joined in scratch.
bool leafValue(const pugi::xml_node& node, const char*& text, size_t& length,
               std::string& scratch) {
  pugi::xml_node first = node.first_child();
  if (!first) {
    text = "";
    length = 0;
    return true;
  }
  pugi::xml_node_type t = first.type();
  if (!first.next_sibling() && (t == pugi::node_pcdata || t == pugi::node_cdata)) {
    text = first.value();
    length = std::strlen(text);
    return true;
  }
  scratch.clear();
  for (pugi::xml_node c = first; c; c = c.next_sibling()) {
    t = c.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      scratch += c.value();
    } else if (t == pugi::node_element) {
      return false;
    }
  }
  text = scratch.c_str();
  length = scratch.size();
  return true;
}

// Checks that a container element holds only elements named 'child' (and
// white space between them); count gets their number.
bool onlyChildren(const pugi::xml_node& node, const char* child, size_t& count) {
  count = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_element) {
      if (std::strcmp(c.name(), child) != 0) return false;
      ++count;
    } else if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      for (const char* s = c.value(); *s; ++s) {
        if (!isSpace(*s)) return false;
      }
    }
  }
  return true;
}

std::string FieldWhere(const CNMessageBase& message, uint32_t id) {
  const char* name = message.getTagName();
  std::string where = std::string(name && *name ? name : "message") + " field " + HexText(id);
  if (message.classDef()) {
    const KwFieldDef* f = message.classDef()->findField(id);
    if (f) where += std::string(" (") + f->name + ")";
  }
  return where;
}

// The text of a text element (escaped or base64) into out; where names the
// field in an error.
CTqError readText(const pugi::xml_node& node, std::string& out, const CNMessageBase& message,
                  uint32_t id) {
  const char* text = nullptr;
  size_t length = 0;
  std::string scratch;
  if (!leafValue(node, text, length, scratch))
    return Fail(kXmlErrMalformed, FieldWhere(message, id) + ": a text holds elements");
  if (node.attribute("b").as_int(0) == 1) {
    if (!decodeBase64(text, text + length, out))
      return Fail(kXmlErrBadValue, FieldWhere(message, id) + ": bad base64 text");
  } else {
    out.assign(text, length);
  }
  return CTqError();
}

}  // namespace

// ---------------------------------------------------------------- encoder

bool KwXmlCodec::encodeFields(const CNMessageBase& message, std::string& out, int depth,
                              Flow& flow) {
  for (const Field& f : message.m_fields) {
    uint32_t id = f.id;
    if (flow.filter != nullptr && !flow.filter->Keep(message, id)) continue;
    switch (f.kind) {
      case KwFieldKind::Int64:
        openElement(out, "i", id);
        out += '>';
        appendInt(out, f.i);
        out += "</i>";
        break;
      case KwFieldKind::Text:
        appendTextElement(out, "s", &id, nullptr, flow.Text(message, id, f.kind, f.s));
        break;
      case KwFieldKind::Enciphered: {
        char extra[32];
        std::snprintf(extra, sizeof extra, " t=\"%d\"", f.encType);
        appendTextElement(out, "p", &id, extra, flow.Text(message, id, f.kind, f.s));
        break;
      }
      case KwFieldKind::Object: {
        if (!f.obj) break;
        if (depth + 1 > kXmlMaxDepth || f.obj->getTagID() == 0) return false;
        openElement(out, "o", id);
        out += " tag=\"";
        appendHex(out, f.obj->getTagID(), 8);
        out += "\">";
        if (!encodeNested(*f.obj, out, depth + 1, flow)) return false;
        out += "</o>";
        break;
      }
      case KwFieldKind::ObjectList: {
        openElement(out, "lo", id);
        if (!f.objs || f.objs->empty()) {
          out += "/>";
          break;
        }
        if (depth + 1 > kXmlMaxDepth) return false;
        out += '>';
        for (const auto& item : *f.objs) {
          if (item->getTagID() == 0) return false;
          out += "<m tag=\"";
          appendHex(out, item->getTagID(), 8);
          out += "\">";
          if (!encodeNested(*item, out, depth + 1, flow)) return false;
          out += "</m>";
          if (!flow.Pass(out)) return false;
        }
        out += "</lo>";
        break;
      }
      case KwFieldKind::TextList:
        openElement(out, "ls", id);
        if (!f.texts || f.texts->empty()) {
          out += "/>";
          break;
        }
        out += '>';
        for (const std::string& s : *f.texts) {
          appendTextElement(out, "s", nullptr, nullptr, flow.Text(message, id, f.kind, s));
          if (!flow.Pass(out)) return false;
        }
        out += "</ls>";
        break;
      case KwFieldKind::IntList:
        openElement(out, "li", id);
        if (!f.ints || f.ints->empty()) {
          out += "/>";
          break;
        }
        out += '>';
        for (size_t i = 0; i < f.ints->size(); ++i) {
          if (i) out += ' ';
          appendInt(out, (*f.ints)[i]);
        }
        out += "</li>";
        break;
      default:
        break;
    }
  }
  return true;
}

bool KwXmlCodec::encodeNested(const CNMessageBase& message, std::string& out, int depth,
                              Flow& flow) {
  if (flow.filter != nullptr) flow.filter->Enter(message);
  const bool written = encodeFields(message, out, depth, flow);
  if (flow.filter != nullptr) flow.filter->Leave(message);
  return written;
}

CTqError KwXmlCodec::encode(const CNMessageBase& message, std::string& out,
                            const EncodingFlags& flags, KwXmlSink* sink, KwXmlFilter* filter) {
  out.clear();
  if (message.getTagID() == 0) return Fail(kXmlErrNoClass, "the message has no class (tag 0)");
  Flow flow;
  flow.sink = sink;
  flow.filter = filter;
  std::string text;
  text.reserve(256);
  if (flags.writeDeclaration) text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  text += "<msg tag=\"";
  appendHex(text, message.getTagID(), 8);
  text += '"';
  if (flags.writeClassName && message.classDef()) {
    text += " name=\"";
    text += message.classDef()->fullName;
    text += '"';
  }
  text += '>';
  if (!encodeNested(message, text, 0, flow)) {
    if (flow.stopped)
      return Fail(kXmlErrTooLarge,
                  std::string(message.getTagName()) + ": the text was not taken whole");
    return Fail(
        kXmlErrTooDeep,
        std::string(message.getTagName()) +
            ": nested objects deeper than the decoder accepts, or a nested object without a class");
  }
  text += "</msg>";
  if (sink == nullptr) {
    out.swap(text);
  } else if (!flow.HandOn(text)) {
    return Fail(kXmlErrTooLarge,
                std::string(message.getTagName()) + ": the text was not taken whole");
  }
  return CTqError();
}

// ---------------------------------------------------------------- decoder

CTqError KwXmlCodec::decodeField(const pugi::xml_node& node, const char* kindName, KwFieldKind kind,
                                 CNMessageBase& message, uint32_t id, Field& field, int depth) {
  // The field's name for an error text, made only on failure.
  auto where = [&] { return FieldWhere(message, id); };
  const KwFieldDef* declared = message.classDef() ? message.classDef()->findField(id) : nullptr;
  if (declared && declared->kind != kind) {
    return Fail(kXmlErrFieldKind, where() + " is declared as " + KwFieldKindName(declared->kind) +
                                      ", the text holds " + kindName);
  }
  field.reset(kind);
  const char* text = nullptr;
  size_t length = 0;
  std::string scratch;
  switch (kind) {
    case KwFieldKind::Int64: {
      if (!leafValue(node, text, length, scratch))
        return Fail(kXmlErrMalformed, where() + ": an integer holds elements");
      const char* p = text;
      const char* end = p + length;
      bool ok = parseInt(p, end, field.i);
      while (ok && p < end && isSpace(*p)) ++p;
      if (!ok || p != end) {
        return Fail(kXmlErrBadValue,
                    where() + ": bad integer \"" + std::string(text, length).substr(0, 40) + "\"");
      }
      break;
    }
    case KwFieldKind::Text: {
      CTqError e = readText(node, field.s, message, id);
      if (e.IsError()) return e;
      break;
    }
    case KwFieldKind::Enciphered: {
      CTqError e = readText(node, field.s, message, id);
      if (e.IsError()) return e;
      field.encType = node.attribute("t").as_int(1);
      break;
    }
    case KwFieldKind::Object: {
      uint32_t tag = 0;
      if (!parseHex(node.attribute("tag").value(), tag) || tag == 0) {
        return Fail(kXmlErrBadValue, where() + ": nested object without a valid tag");
      }
      if (declared && declared->elemTag != 0 && declared->elemTag != tag) {
        return Fail(kXmlErrFieldKind, where() + " holds class " + HexText(tag) + ", declared " +
                                          HexText(declared->elemTag));
      }
      if (depth + 1 > kXmlMaxDepth)
        return Fail(kXmlErrTooDeep,
                    where() + ": nesting deeper than " + std::to_string(kXmlMaxDepth));
      std::unique_ptr<CNMessageBase> obj = KwCreateMessage(tag);
      CTqError e = decodeFields(node, *obj, depth + 1);
      if (e.IsError()) return e;
      field.obj = std::move(obj);
      break;
    }
    case KwFieldKind::ObjectList: {
      CTqError e = decodeObjectList(node, message, id, declared, field, depth);
      if (e.IsError()) return e;
      break;
    }
    case KwFieldKind::TextList: {
      size_t entries = 0;
      if (!onlyChildren(node, "s", entries))
        return Fail(kXmlErrMalformed, where() + ": a list of texts holds other than <s> entries");
      field.texts->reserve(entries);
      for (pugi::xml_node s = node.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element) continue;  // white space
        field.texts->emplace_back();
        CTqError e = readText(s, field.texts->back(), message, id);
        if (e.IsError()) return e;
      }
      break;
    }
    case KwFieldKind::IntList: {
      if (!leafValue(node, text, length, scratch))
        return Fail(kXmlErrMalformed, where() + ": a list of integers holds elements");
      if (!readIntList(text, text + length, *field.ints))
        return Fail(kXmlErrBadValue, where() + ": bad integer in a list");
      break;
    }
    default:
      return Fail(kXmlErrMalformed, where() + ": unknown kind");
  }
  return CTqError();
}

CTqError KwXmlCodec::decodeObjectList(const pugi::xml_node& node, CNMessageBase& message,
                                      uint32_t id, const KwFieldDef* declared, Field& field,
                                      int depth) {
  size_t entries = 0;
  if (!onlyChildren(node, "m", entries))
    return Fail(kXmlErrMalformed,
                FieldWhere(message, id) + ": a list of objects holds other than <m> entries");
  uint32_t want = declared ? declared->elemTag : 0;
  field.objs = std::make_unique<CNObjectList>(want);
  for (pugi::xml_node m = node.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element) continue;  // white space
    uint32_t tag = 0;
    if (!parseHex(m.attribute("tag").value(), tag) || tag == 0) {
      return Fail(kXmlErrBadValue, FieldWhere(message, id) + ": list entry without a valid tag");
    }
    if (want != 0 && tag != want) {
      return Fail(kXmlErrFieldKind, FieldWhere(message, id) + " holds an entry of class " +
                                        HexText(tag) + ", declared " + HexText(want));
    }
    if (depth + 1 > kXmlMaxDepth)
      return Fail(kXmlErrTooDeep, FieldWhere(message, id) + ": nesting deeper than " +
                                      std::to_string(kXmlMaxDepth));
    std::unique_ptr<CNMessageBase> obj = KwCreateMessage(tag);
    CTqError e = decodeFields(m, *obj, depth + 1);
    if (e.IsError()) return e;
    field.objs->push_back(std::move(obj));
  }
  return CTqError();
}

CTqError KwXmlCodec::decodeFields(const pugi::xml_node& node, CNMessageBase& message, int depth) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      for (const char* s = c.value(); *s; ++s) {
        if (!isSpace(*s))
          return Fail(kXmlErrMalformed,
                      std::string(message.getTagName()) + ": text between fields");
      }
      continue;
    }
    if (t != pugi::node_element) continue;
    const char* name = c.name();
    KwFieldKind kind;
    if (!std::strcmp(name, "i"))
      kind = KwFieldKind::Int64;
    else if (!std::strcmp(name, "s"))
      kind = KwFieldKind::Text;
    else if (!std::strcmp(name, "p"))
      kind = KwFieldKind::Enciphered;
    else if (!std::strcmp(name, "o"))
      kind = KwFieldKind::Object;
    else if (!std::strcmp(name, "lo"))
      kind = KwFieldKind::ObjectList;
    else if (!std::strcmp(name, "ls"))
      kind = KwFieldKind::TextList;
    else if (!std::strcmp(name, "li"))
      kind = KwFieldKind::IntList;
    else {
      return Fail(kXmlErrMalformed, std::string(message.getTagName()) + ": unknown element <" +
                                        std::string(name).substr(0, 40) + ">");
    }
    uint32_t id = 0;
    if (!parseHex(c.attribute("id").value(), id) || id > 0xffffff) {
      return Fail(kXmlErrBadValue,
                  std::string(message.getTagName()) + ": field without a valid 24-bit id");
    }
    // Fields come in ascending order: each is built in place at the end.
    bool inserted = false;
    Field& field = message.m_fields.get(id, inserted);
    if (!inserted) return Fail(kXmlErrMalformed, FieldWhere(message, id) + " appears twice");
    CTqError e = decodeField(c, name, kind, message, id, field, depth);
    if (e.IsError()) return e;
  }
  return CTqError();
}

// ---------------------------------------------------------------- direct reader
//
// The form the encoder writes (with white space between elements, attributes
// in any order, empty elements written either way, and the usual character
// references in texts) is read straight into the message, without a parsed
// tree. Anything else (a declaration, comments, CDATA, other references,
// carriage returns in texts, single quotes) and every error makes it give up;
// the text is then read by the general decoder, which accepts what it accepts
// and words every refusal. What the direct reader accepts, the general
// decoder reads to the same message.

namespace kwxmldirect {

struct Span {
  const char* p = nullptr;
  const char* end = nullptr;
  bool set() const { return p != nullptr; }
};

// The attributes the decoder looks at; others are skipped.
struct TagAttrs {
  Span id, tag, b, t;
};

// Character classes of the direct reader.
enum : uint8_t {
  kNameStart = 1,  // letters and '_'
  kName = 2,       // letters, digits, '_', '-', '.'
  kValue = 4,      // printable ASCII but '"', '<' and '&'
  kTextStop = 8,   // '<', '&' and carriage return end a plain run of text
};

struct CharClasses {
  uint8_t of[256] = {};
  CharClasses() {
    for (int c = 0; c < 256; ++c) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool digit = c >= '0' && c <= '9';
      uint8_t k = 0;
      if (letter || c == '_') k |= kNameStart;
      if (letter || digit || c == '_' || c == '-' || c == '.') k |= kName;
      if (c >= 0x20 && c <= 0x7e && c != '"' && c != '<' && c != '&') k |= kValue;
      if (c == '<' || c == '&' || c == '\r') k |= kTextStop;
      of[c] = k;
    }
  }
};
const CharClasses kClasses;

inline bool is(char c, uint8_t k) {
  return (kClasses.of[static_cast<unsigned char>(c)] & k) != 0;
}

// The end of the run of value bytes (printable ASCII but '"', '<' and '&')
// that starts at p, at most end.
inline const char* findValueEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Below ' ' as signed bytes: the control characters and every byte from 0x80.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
    stop = _mm_or_si128(stop,
                        _mm_or_si128(_mm_cmpeq_epi8(v, quot),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && is(*p, kValue)) ++p;
  return p;
}

// The first '<', '&' or carriage return in [p, end), or end.
inline const char* findTextStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                     _mm_cmpeq_epi8(v, cr));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !is(*p, kTextStop)) ++p;
  return p;
}

struct Cursor {
  const char* p;
  const char* end;

  void skipSpace() {
    const char* q = p;
    while (q < end && isSpace(*q)) ++q;
    p = q;
  }
  bool take(char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // The element name after '<' (into name); false when there is none.
  bool name(Span& name) {
    const char* q = p;
    name.p = q;
    if (q == end || !is(*q, kNameStart)) return false;
    while (q < end && is(*q, kName)) ++q;
    name.end = p = q;
    return true;
  }
  // The attributes and the end of a start tag; empty tells "<x/>".
  bool attrs(TagAttrs& a, bool& empty) {
    for (;;) {
      const char* before = p;
      skipSpace();
      if (take('>')) {
        empty = false;
        return true;
      }
      if (take('/')) {
        empty = true;
        return take('>');
      }
      if (p == before) return false;  // attributes are set apart by white space
      Span n;
      if (!name(n) || !take('=') || !take('"')) return false;
      Span v;
      v.p = p;
      v.end = p = findValueEnd(p, end);
      if (!take('"')) return false;
      Span* slot = nullptr;
      const size_t len = static_cast<size_t>(n.end - n.p);
      if (len == 2 && n.p[0] == 'i' && n.p[1] == 'd')
        slot = &a.id;
      else if (len == 3 && n.p[0] == 't' && n.p[1] == 'a' && n.p[2] == 'g')
        slot = &a.tag;
      else if (len == 1 && n.p[0] == 'b')
        slot = &a.b;
      else if (len == 1 && n.p[0] == 't')
        slot = &a.t;
      if (slot) {
        if (slot->set()) return false;  // the general decoder takes the first
        *slot = v;
      }
    }
  }
  // "</name>" of the element.
  bool close(const Span& name) {
    const size_t len = static_cast<size_t>(name.end - name.p);
    if (static_cast<size_t>(end - p) < len + 3 || p[0] != '<' || p[1] != '/' || p[2 + len] != '>')
      return false;
    for (size_t k = 0; k < len; ++k) {
      if (p[2 + k] != name.p[k]) return false;
    }
    p += len + 3;
    return true;
  }
  // The next entry of a list ("<entry ...>", its attributes read; entry is a
  // one-letter name), or the list's end tag (done).
  bool nextEntry(const Span& list, const Span& entry, TagAttrs& a, bool& empty, bool& done) {
    skipSpace();
    done = close(list);
    if (done) return true;
    Span n;
    // Entries are named by one letter ("m", "s").
    return take('<') && name(n) && n.end - n.p == 1 && n.p[0] == entry.p[0] && attrs(a, empty);
  }
  // The text of a leaf element up to its end tag: in place when it holds no
  // reference, else decoded into scratch.
  bool text(const Span& name, Span& out, std::string& scratch) {
    const char* start = p;
    const char* scan = p;
    bool plain = true;
    for (;;) {
      scan = findTextStop(scan, end);
      if (scan == end || *scan == '<') break;
      if (*scan == '\r') return false;  // line ends are the general decoder's
      plain = false;                    // a reference
      ++scan;
    }
    const char* stop = p = scan;
    if (!close(name)) return false;
    if (plain) {
      out.p = start;
      out.end = stop;
      return true;
    }
    scratch.clear();
    for (const char* q = start; q < stop;) {
      if (*q != '&') {
        scratch += *q++;
        continue;
      }
      const char* semi =
          static_cast<const char*>(std::memchr(q, ';', static_cast<size_t>(stop - q)));
      if (!semi) return false;
      const size_t len = static_cast<size_t>(semi - q - 1);
      const char* ref = q + 1;
      if (len == 2 && ref[0] == 'l' && ref[1] == 't')
        scratch += '<';
      else if (len == 2 && ref[0] == 'g' && ref[1] == 't')
        scratch += '>';
      else if (len == 3 && std::memcmp(ref, "amp", 3) == 0)
        scratch += '&';
      else if (len == 4 && std::memcmp(ref, "quot", 4) == 0)
        scratch += '"';
      else if (len == 4 && std::memcmp(ref, "apos", 4) == 0)
        scratch += '\'';
      else if (len >= 2 && len <= 6 && ref[0] == '#') {
        // Character references of ASCII only (the encoder's control characters).
        uint32_t cp = 0;
        const bool hex = ref[1] == 'x';
        const char* d = ref + (hex ? 2 : 1);
        if (d == semi) return false;
        for (; d < semi; ++d) {
          int v;
          if (*d >= '0' && *d <= '9')
            v = *d - '0';
          else if (hex && *d >= 'a' && *d <= 'f')
            v = *d - 'a' + 10;
          else if (hex && *d >= 'A' && *d <= 'F')
            v = *d - 'A' + 10;
          else
            return false;
          cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (cp == 0 || cp > 0x7f) return false;
        scratch += static_cast<char>(cp);
      } else {
        return false;
      }
      q = semi + 1;
    }
    out.p = scratch.data();
    out.end = scratch.data() + scratch.size();
    return true;
  }
};

inline bool nameIs(const Span& n, const char* s, size_t len) {
  return static_cast<size_t>(n.end - n.p) == len && std::memcmp(n.p, s, len) == 0;
}

// A small decimal attribute value ("0" to "999999999").
bool smallNumber(const Span& v, int& out) {
  if (v.p == v.end || v.end - v.p > 9) return false;
  int n = 0;
  for (const char* q = v.p; q < v.end; ++q) {
    if (*q < '0' || *q > '9') return false;
    n = n * 10 + (*q - '0');
  }
  out = n;
  return true;
}

// The field kind of a field element's name ("i", "s", "p", "o", "lo", "ls",
// "li"); false for any other name.
inline bool fieldKindOf(const Span& name, KwFieldKind& kind) {
  const size_t len = static_cast<size_t>(name.end - name.p);
  const char n0 = name.p[0];
  const char n1 = len > 1 ? name.p[1] : 0;
  if (len == 1 && n0 == 'i')
    kind = KwFieldKind::Int64;
  else if (len == 1 && n0 == 's')
    kind = KwFieldKind::Text;
  else if (len == 1 && n0 == 'p')
    kind = KwFieldKind::Enciphered;
  else if (len == 1 && n0 == 'o')
    kind = KwFieldKind::Object;
  else if (len == 2 && n0 == 'l' && n1 == 'o')
    kind = KwFieldKind::ObjectList;
  else if (len == 2 && n0 == 'l' && n1 == 's')
    kind = KwFieldKind::TextList;
  else if (len == 2 && n0 == 'l' && n1 == 'i')
    kind = KwFieldKind::IntList;
  else
    return false;
  return true;
}

// Reads the entries (elements named entry) of the list element name up to
// its end, each by read(its attributes, whether it closed itself); false at
// the first that fails.
template <class ReadEntry>
inline bool readEntries(Cursor& c, const Span& name, const Span& entry, ReadEntry read) {
  for (;;) {
    TagAttrs ea;
    bool entryEmpty = false, done = false;
    if (!c.nextEntry(name, entry, ea, entryEmpty, done)) return false;
    if (done) return true;
    if (!read(ea, entryEmpty)) return false;
  }
}

// The class of a tag, looked up once for a run of the same tag.
struct ClassCache {
  uint32_t tag = 0;
  const KwClassDef* def = nullptr;
  std::unique_ptr<CNMessageBase> create(uint32_t t) {
    if (t != tag || !def) {
      tag = t;
      def = KwFindClassByTag(t);
      if (!def) return KwCreateMessage(t);
    }
    return std::unique_ptr<CNMessageBase>(def->create());
  }
};

}  // namespace kwxmldirect

// Text of a text element: escaped (b absent or "0") or base64 (b="1").
using kwxmldirect::ClassCache;
using kwxmldirect::Cursor;
using kwxmldirect::Span;
using kwxmldirect::TagAttrs;

// The steps of the direct reader are compiled into the loop that calls them.
#define KW_XML_IN_LINE inline __attribute__((always_inline))

bool KwXmlCodec::directText(const Span& text, const Span& b, std::string& out) {
  int base64 = 0;
  if (b.set() && (!kwxmldirect::smallNumber(b, base64) || base64 > 1 || b.end - b.p != 1))
    return false;
  if (base64) return decodeBase64(text.p, text.end, out);
  out = std::string(text.p, text.end);  // made in one step, not grown
  return true;
}

KW_XML_IN_LINE bool KwXmlCodec::directInts(Cursor& c, const Span& name, bool empty,
                                           KwFieldKind kind, Field& field, std::string& scratch) {
  Span text;
  text.p = text.end = c.p;
  if (!empty && !c.text(name, text, scratch)) return false;
  const char* p = text.p;
  if (kind == KwFieldKind::Int64) {
    if (!parseInt(p, text.end, field.i)) return false;
    while (p < text.end && isSpace(*p)) ++p;
    return p == text.end;
  }
  return readIntList(p, text.end, *field.ints);
}

KW_XML_IN_LINE bool KwXmlCodec::directTextField(Cursor& c, const Span& name, const TagAttrs& a,
                                                bool empty, KwFieldKind kind, Field& field,
                                                std::string& scratch) {
  Span text;
  text.p = text.end = c.p;
  if (!empty && !c.text(name, text, scratch)) return false;
  if (!directText(text, a.b, field.s)) return false;
  if (kind == KwFieldKind::Enciphered) {
    field.encType = 1;
    if (a.t.set() && !kwxmldirect::smallNumber(a.t, field.encType)) return false;
  }
  return true;
}

KW_XML_IN_LINE bool KwXmlCodec::directObject(Cursor& c, const Span& name, const TagAttrs& a,
                                             bool empty, const KwFieldDef* declared, Field& field,
                                             int depth, std::string& scratch, ClassCache& classes) {
  uint32_t tag = 0;
  if (!a.tag.set() || !parseHex(a.tag.p, a.tag.end, tag) || tag == 0) return false;
  if (declared && declared->elemTag != 0 && declared->elemTag != tag) return false;
  if (depth + 1 > kXmlMaxDepth) return false;
  std::unique_ptr<CNMessageBase> obj = classes.create(tag);
  if (!empty && !directFields(c, name, *obj, depth + 1, scratch, classes)) return false;
  field.obj = std::move(obj);
  return true;
}

KW_XML_IN_LINE bool KwXmlCodec::directObjectList(Cursor& c, const Span& name, bool empty,
                                                 const KwFieldDef* declared, Field& field,
                                                 int depth, std::string& scratch,
                                                 ClassCache& classes) {
  const uint32_t want = declared ? declared->elemTag : 0;
  field.objs = std::make_unique<CNObjectList>(want);
  if (empty) return true;
  static const char kM[] = "m";
  static const Span kEntry = {kM, kM + 1};
  return kwxmldirect::readEntries(c, name, kEntry, [&](const TagAttrs& ea, bool entryEmpty) {
    uint32_t tag = 0;
    if (!ea.tag.set() || !parseHex(ea.tag.p, ea.tag.end, tag) || tag == 0) return false;
    if (want != 0 && tag != want) return false;
    if (depth + 1 > kXmlMaxDepth) return false;
    std::unique_ptr<CNMessageBase> obj = classes.create(tag);
    if (!entryEmpty && !directFields(c, kEntry, *obj, depth + 1, scratch, classes)) return false;
    // Of the list's class and made as the typed class of its tag.
    field.objs->m_items.push_back(std::move(obj));
    return true;
  });
}

KW_XML_IN_LINE bool KwXmlCodec::directTextList(Cursor& c, const Span& name, bool empty,
                                               Field& field, std::string& scratch) {
  if (empty) return true;
  static const char kS[] = "s";
  static const Span kEntry = {kS, kS + 1};
  return kwxmldirect::readEntries(c, name, kEntry, [&](const TagAttrs& ea, bool entryEmpty) {
    Span t;
    t.p = t.end = c.p;
    if (!entryEmpty && !c.text(kEntry, t, scratch)) return false;
    field.texts->emplace_back();
    return directText(t, ea.b, field.texts->back());
  });
}

KW_XML_IN_LINE bool KwXmlCodec::directField(Cursor& c, CNMessageBase& message, int depth,
                                            std::string& scratch, ClassCache& classes) {
  Span name;
  if (!c.take('<') || !c.name(name)) return false;
  KwFieldKind kind;
  if (!kwxmldirect::fieldKindOf(name, kind)) return false;
  TagAttrs a;
  bool empty = false;
  if (!c.attrs(a, empty)) return false;
  uint32_t id = 0;
  if (!a.id.set() || !parseHex(a.id.p, a.id.end, id) || id > 0xffffff) return false;
  const KwFieldDef* declared = message.classDef() ? message.classDef()->findField(id) : nullptr;
  if (declared && declared->kind != kind) return false;
  bool inserted = false;
  Field& field = message.m_fields.get(id, inserted);
  if (!inserted) return false;
  field.start(kind);
  switch (kind) {
    case KwFieldKind::Int64:
    case KwFieldKind::IntList:
      return directInts(c, name, empty, kind, field, scratch);
    case KwFieldKind::Text:
    case KwFieldKind::Enciphered:
      return directTextField(c, name, a, empty, kind, field, scratch);
    case KwFieldKind::Object:
      return directObject(c, name, a, empty, declared, field, depth, scratch, classes);
    case KwFieldKind::ObjectList:
      return directObjectList(c, name, empty, declared, field, depth, scratch, classes);
    case KwFieldKind::TextList:
      return directTextList(c, name, empty, field, scratch);
    default:
      return false;
  }
}

bool KwXmlCodec::directFields(Cursor& c, const Span& closeName, CNMessageBase& message, int depth,
                              std::string& scratch, ClassCache& classes) {
  for (;;) {
    c.skipSpace();
    if (c.close(closeName)) {
      // A decoded message is complete: its fields take no more room than
      // they need for as long as it is kept.
      message.m_fields.shrinkToFit();
      return true;
    }
    if (!directField(c, message, depth, scratch, classes)) return false;
  }
}

bool KwXmlCodec::directDecode(const char* data, size_t length,
                              std::unique_ptr<CNMessageBase>& out) {
  Cursor c{data, data + length};
  c.skipSpace();
  Span name;
  if (!c.take('<') || !c.name(name) || !kwxmldirect::nameIs(name, "msg", 3)) return false;
  TagAttrs a;
  bool empty = false;
  if (!c.attrs(a, empty)) return false;
  uint32_t tag = 0;
  if (!a.tag.set() || !parseHex(a.tag.p, a.tag.end, tag) || tag == 0) return false;
  std::unique_ptr<CNMessageBase> message = KwCreateMessage(tag);
  std::string scratch;
  ClassCache classes;
  if (!empty && !directFields(c, name, *message, 0, scratch, classes)) return false;
  c.skipSpace();
  if (c.p != c.end) return false;
  out = std::move(message);
  return true;
}

CTqError KwXmlCodec::decode(const char* data, size_t length, CNMessageBase& message, bool anyClass,
                            std::unique_ptr<CNMessageBase>* created, bool direct, size_t maxBytes,
                            size_t maxNodes) {
  if (!data) return Fail(kXmlErrNullArg, "no text");
  const void* nul = std::memchr(data, '\0', length);
  if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - data);
  if (length > maxBytes) {
    return Fail(kXmlErrTooLarge, "text of " + std::to_string(length) + " bytes, more than " +
                                     std::to_string(maxBytes) + " allowed");
  }
  size_t firstNonSpace = 0;
  while (firstNonSpace < length && isSpace(data[firstNonSpace])) ++firstNonSpace;
  if (firstNonSpace == length) return Fail(kXmlErrEmpty, "empty text");
  const size_t nodes = countMarkup(data, length, maxNodes);
  if (nodes > maxNodes) {
    return Fail(kXmlErrTooLarge,
                "text of more than " + std::to_string(maxNodes) + " elements and attributes");
  }
  // Held until the parsed tree is gone (declared before it); a new message
  // keeps it for as long as it lives.
  auto hold = std::make_shared<KwBudgetHold>();
  const size_t share = length * kDecodeBytesPerTextByte + nodes * kDecodeBytesPerNode;
  if (!hold->TakeMessageShare(DecodeBudget(), share, KwMessageShareWaitMs())) {
    return Fail(kXmlErrTooLarge, "no room to decode a text of " + std::to_string(length) +
                                     " bytes: the host holds " +
                                     std::to_string(DecodeBudget().InUse()) +
                                     " bytes of large messages");
  }

  std::unique_ptr<CNMessageBase> fresh;
  if (!direct || !directDecode(data, length, fresh) ||
      (!anyClass && message.getTagID() != 0 && message.getTagID() != fresh->getTagID())) {
    fresh.reset();
    CTqError e = decodeGeneral(data, length, message, anyClass, fresh);
    if (e.IsError()) return e;
  }
  if (created) {
    fresh->m_budgetHold = std::move(hold);
    *created = std::move(fresh);
  } else {
    // Keep the caller's object (and its dynamic class); take tag and fields.
    message.m_tag = fresh->m_tag;
    message.m_def = fresh->m_def;
    message.m_unknownName.swap(fresh->m_unknownName);
    message.m_fields.swap(fresh->m_fields);
  }
  return CTqError();
}

// The general decoder: parses the text (pugixml), then reads the tree.
CTqError KwXmlCodec::decodeGeneral(const char* data, size_t length, CNMessageBase& message,
                                   bool anyClass, std::unique_ptr<CNMessageBase>& fresh) {
  pugi::xml_document doc;
  // As a fragment, so that text outside the message is seen (and refused) rather than skipped.
  const unsigned int options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                               pugi::parse_ws_pcdata | pugi::parse_fragment;
  pugi::xml_parse_result result = doc.load_buffer(data, length, options, pugi::encoding_utf8);
  if (!result) {
    return Fail(kXmlErrMalformed, std::string("not well-formed XML at offset ") +
                                      std::to_string(result.offset) + ": " + result.description());
  }
  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      if (root) return Fail(kXmlErrMalformed, "more than one outer element");
      root = c;
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      for (const char* s = c.value(); *s; ++s) {
        if (!isSpace(*s)) return Fail(kXmlErrMalformed, "text outside the message");
      }
    }
  }
  if (!root || std::strcmp(root.name(), "msg") != 0)
    return Fail(kXmlErrMalformed, "no <msg> element");
  uint32_t tag = 0;
  if (!parseHex(root.attribute("tag").value(), tag) || tag == 0) {
    return Fail(kXmlErrBadValue, "the message has no valid tag");
  }
  if (!anyClass && message.getTagID() != 0 && message.getTagID() != tag) {
    return Fail(kXmlErrWrongClass, std::string("the text holds ") +
                                       KwCreateMessage(tag)->getTagName() + " (" + HexText(tag) +
                                       "), not " + message.getTagName());
  }
  fresh = KwCreateMessage(tag);
  CTqError e = decodeFields(root, *fresh, 0);
  if (e.IsError()) fresh.reset();
  return e;
}

// ---------------------------------------------------------------- public API

int XMLSerializationSupport::initialize() {
  return 0;
}

int XMLEncoder::serialize(const CNMessageBase& message, std::string& text, XMLContext) {
  CTqError e = Encode(message, text, EncodingFlags::Default());
  return e.GetErrorCode();
}

int XMLEncoder::serialize(const CNMessageBase* message, std::string& text, XMLContext context) {
  if (!message) {
    text.clear();
    return kXmlErrNullArg;
  }
  return serialize(*message, text, context);
}

int XMLEncoder::serialize(const CNMessageBase& message, CTqString& text, XMLContext context) {
  std::string out;
  int rc = serialize(message, out, context);
  text = CTqString(std::move(out));
  return rc;
}

int XMLEncoder::serialize(const CNMessageBase* message, CTqString& text, XMLContext context) {
  std::string out;
  int rc = serialize(message, out, context);
  text = CTqString(std::move(out));
  return rc;
}

int XMLEncoder::encode(const CNMessageBase& message, std::string& text) const {
  return Encode(message, text, m_flags).GetErrorCode();
}

CTqError XMLEncoder::Encode(const CNMessageBase& message, std::string& text,
                            const EncodingFlags& flags) {
  try {
    return KwXmlCodec::encode(message, text, flags);
  } catch (const std::bad_alloc&) {
    text.clear();
    return Fail(kXmlErrTooLarge, "out of memory while encoding");
  }
}

int XMLDecoder::initialize() {
  return 0;
}

CTqError XMLDecoder::Decode(const char* data, size_t length, CNMessageBase& message) {
  try {
    return KwXmlCodec::decode(data, length, message, false, nullptr);
  } catch (const std::bad_alloc&) {
    return Fail(kXmlErrTooLarge, "out of memory while decoding");
  }
}

CTqError XMLDecoder::DecodeFile(const char* data, size_t length, CNMessageBase& message) {
  try {
    return KwXmlCodec::decode(data, length, message, false, nullptr, true, kXmlMaxFileBytes,
                              kXmlMaxFileNodes);
  } catch (const std::bad_alloc&) {
    return Fail(kXmlErrTooLarge, "out of memory while decoding");
  }
}

namespace {
int Remember(const CTqError& e) {
  if (e.IsError()) t_lastError = e.AsString();
  return e.GetErrorCode();
}
}  // namespace

int XMLDecoder::unSerializeFile(CNMessageBase& message, const std::string& text) {
  return Remember(DecodeFile(text.data(), text.size(), message));
}

int XMLDecoder::unSerialize(CNMessageBase& message, const std::string& text, XMLContext) {
  return Remember(Decode(text.data(), text.size(), message));
}

int XMLDecoder::unSerialize(CNMessageBase* message, const std::string& text, XMLContext) {
  if (!message) return Remember(Fail(kXmlErrNullArg, "no message"));
  return Remember(Decode(text.data(), text.size(), *message));
}

int XMLDecoder::unSerialize(CNMessageBase& message, const char* text, XMLContext) {
  if (!text) return Remember(Fail(kXmlErrNullArg, "no text"));
  return Remember(Decode(text, std::strlen(text), message));
}

int XMLDecoder::unSerialize(CNMessageBase* message, const char* text, XMLContext) {
  if (!message) return Remember(Fail(kXmlErrNullArg, "no message"));
  if (!text) return Remember(Fail(kXmlErrNullArg, "no text"));
  return Remember(Decode(text, std::strlen(text), *message));
}

std::string XMLDecoder::lastErrorText() {
  return t_lastError;
}

namespace kwxml {

CTqError Encode(const CNMessageBase& msg, std::string& out) {
  return XMLEncoder::Encode(msg, out, EncodingFlags::Default());
}

namespace {
CTqError EncodeToSink(const CNMessageBase& msg, KwXmlSink& sink, KwXmlFilter* filter) {
  std::string unused;
  try {
    return KwXmlCodec::encode(msg, unused, EncodingFlags::Default(), &sink, filter);
  } catch (const std::bad_alloc&) {
    return Fail(kXmlErrTooLarge, "out of memory while encoding");
  }
}
}  // namespace

CTqError EncodeTo(const CNMessageBase& msg, KwXmlSink& sink) {
  return EncodeToSink(msg, sink, nullptr);
}

CTqError EncodeTo(const CNMessageBase& msg, KwXmlSink& sink, KwXmlFilter& filter) {
  return EncodeToSink(msg, sink, &filter);
}

namespace {
CTqError DecodeNew(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out, bool direct,
                   size_t maxBytes = kXmlMaxBytes, size_t maxNodes = kXmlMaxNodes) {
  out.reset();
  try {
    CNMessageBase unused;
    return KwXmlCodec::decode(data, len, unused, true, &out, direct, maxBytes, maxNodes);
  } catch (const std::bad_alloc&) {
    out.reset();
    return Fail(kXmlErrTooLarge, "out of memory while decoding");
  }
}
}  // namespace

CTqError Decode(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out) {
  return DecodeNew(data, len, out, true);
}

CTqError DecodeGeneral(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out) {
  return DecodeNew(data, len, out, false);
}

CTqError DecodeAnswer(const char* data, size_t len, std::unique_ptr<CNMessageBase>& out) {
  return DecodeNew(data, len, out, true, kXmlMaxAnswerBytes, kXmlMaxAnswerNodes);
}

}  // namespace kwxml
