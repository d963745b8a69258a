// XML text form of the platform's messages (see XMLEncoder.h). The writer is
// our own (exact control of escaping and order); the reader is pugixml.
#include "platform/XMLEncoder.h"

#include <pugixml.hpp>

#include "platform/KwMemoryBudget.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

// The codec works on the fields of CNMessageBase directly (it is a friend).
class KwXmlCodec {
 public:
  static CTqError encode(const CNMessageBase& message, std::string& out,
                         const EncodingFlags& flags);
  static CTqError decode(const char* data, size_t length, CNMessageBase& message, bool anyClass,
                         std::unique_ptr<CNMessageBase>* created);

 private:
  using Field = CNMessageBase::Field;
  static bool encodeFields(const CNMessageBase& message, std::string& out, int depth);
  static CTqError decodeFields(const pugi::xml_node& node, CNMessageBase& message, int depth);
  static CTqError decodeField(const pugi::xml_node& node, const char* kindName, KwFieldKind kind,
                              CNMessageBase& message, uint32_t id, int depth);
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

bool decodeBase64(const char* s, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t count = 0;
  for (; *s; ++s) {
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

// Memory a decode may take per element or attribute: the parsed tree's node
// (64 bytes) and the message's field or object built from it.
constexpr size_t kDecodeBytesPerNode = 160;

KwMemoryBudget& DecodeBudget() {
  static KwMemoryBudget budget(XMLDecoder::kDecodeBudget);
  return budget;
}

// An upper bound of the elements and attributes of the text: every element
// (and comment or instruction) opens with '<', every attribute has its '='.
// Counts no further than just past limit.
size_t countMarkup(const char* data, size_t length, size_t limit) {
  size_t count = 0;
  const size_t block = 64 * 1024;
  for (size_t at = 0; at < length && count <= limit; at += block) {
    const char* p = data + at;
    const size_t n = length - at < block ? length - at : block;
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += (p[i] == '<') + (p[i] == '=');
    count += c;
  }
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
bool parseHex(const char* s, uint32_t& value) {
  if (!s || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  s += 2;
  if (!*s) return false;
  uint64_t v = 0;
  int digits = 0;
  for (; *s; ++s) {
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

// Text content of a leaf element (its character data); false when it has
// child elements.
bool leafText(const pugi::xml_node& node, std::string& out) {
  out.clear();
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      out += c.value();
    } else if (t == pugi::node_element) {
      return false;
    }
  }
  return true;
}

// Checks that a container element holds only elements named 'child' (and
// white space between them).
bool onlyChildren(const pugi::xml_node& node, const char* child) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_element) {
      if (std::strcmp(c.name(), child) != 0) return false;
    } else if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      for (const char* s = c.value(); *s; ++s) {
        if (!isSpace(*s)) return false;
      }
    }
  }
  return true;
}

CTqError readText(const pugi::xml_node& node, std::string& out, const std::string& where) {
  std::string raw;
  if (!leafText(node, raw)) return Fail(kXmlErrMalformed, where + ": a text holds elements");
  if (node.attribute("b").as_int(0) == 1) {
    if (!decodeBase64(raw.c_str(), out)) return Fail(kXmlErrBadValue, where + ": bad base64 text");
  } else {
    out.swap(raw);
  }
  return CTqError();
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

}  // namespace

// ---------------------------------------------------------------- encoder

bool KwXmlCodec::encodeFields(const CNMessageBase& message, std::string& out, int depth) {
  for (const auto& kv : message.m_fields) {
    uint32_t id = kv.first;
    const Field& f = kv.second;
    switch (f.kind) {
      case KwFieldKind::Int64:
        openElement(out, "i", id);
        out += '>';
        appendInt(out, f.i);
        out += "</i>";
        break;
      case KwFieldKind::Text:
        appendTextElement(out, "s", &id, nullptr, f.s);
        break;
      case KwFieldKind::Enciphered: {
        char extra[32];
        std::snprintf(extra, sizeof extra, " t=\"%d\"", f.encType);
        appendTextElement(out, "p", &id, extra, f.s);
        break;
      }
      case KwFieldKind::Object: {
        if (!f.obj) break;
        if (depth + 1 > kXmlMaxDepth || f.obj->getTagID() == 0) return false;
        openElement(out, "o", id);
        out += " tag=\"";
        appendHex(out, f.obj->getTagID(), 8);
        out += "\">";
        if (!encodeFields(*f.obj, out, depth + 1)) return false;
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
          if (!encodeFields(*item, out, depth + 1)) return false;
          out += "</m>";
        }
        out += "</lo>";
        break;
      }
      case KwFieldKind::TextList:
        openElement(out, "ls", id);
        if (f.texts.empty()) {
          out += "/>";
          break;
        }
        out += '>';
        for (const std::string& s : f.texts) appendTextElement(out, "s", nullptr, nullptr, s);
        out += "</ls>";
        break;
      case KwFieldKind::IntList:
        openElement(out, "li", id);
        if (f.ints.empty()) {
          out += "/>";
          break;
        }
        out += '>';
        for (size_t i = 0; i < f.ints.size(); ++i) {
          if (i) out += ' ';
          appendInt(out, f.ints[i]);
        }
        out += "</li>";
        break;
      default:
        break;
    }
  }
  return true;
}

CTqError KwXmlCodec::encode(const CNMessageBase& message, std::string& out,
                            const EncodingFlags& flags) {
  out.clear();
  if (message.getTagID() == 0) return Fail(kXmlErrNoClass, "the message has no class (tag 0)");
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
  if (!encodeFields(message, text, 0)) {
    return Fail(
        kXmlErrTooDeep,
        std::string(message.getTagName()) +
            ": nested objects deeper than the decoder accepts, or a nested object without a class");
  }
  text += "</msg>";
  out.swap(text);
  return CTqError();
}

// ---------------------------------------------------------------- decoder

CTqError KwXmlCodec::decodeField(const pugi::xml_node& node, const char* kindName, KwFieldKind kind,
                                 CNMessageBase& message, uint32_t id, int depth) {
  const std::string where = FieldWhere(message, id);
  const KwFieldDef* declared = message.classDef() ? message.classDef()->findField(id) : nullptr;
  if (declared && declared->kind != kind) {
    return Fail(kXmlErrFieldKind, where + " is declared as " + KwFieldKindName(declared->kind) +
                                      ", the text holds " + kindName);
  }
  Field field;
  field.kind = kind;
  switch (kind) {
    case KwFieldKind::Int64: {
      std::string raw;
      if (!leafText(node, raw))
        return Fail(kXmlErrMalformed, where + ": an integer holds elements");
      const char* p = raw.c_str();
      const char* end = p + raw.size();
      if (!parseInt(p, end, field.i))
        return Fail(kXmlErrBadValue, where + ": bad integer \"" + raw.substr(0, 40) + "\"");
      while (p < end && isSpace(*p)) ++p;
      if (p != end)
        return Fail(kXmlErrBadValue, where + ": bad integer \"" + raw.substr(0, 40) + "\"");
      break;
    }
    case KwFieldKind::Text: {
      CTqError e = readText(node, field.s, where);
      if (e.IsError()) return e;
      break;
    }
    case KwFieldKind::Enciphered: {
      CTqError e = readText(node, field.s, where);
      if (e.IsError()) return e;
      field.encType = node.attribute("t").as_int(1);
      break;
    }
    case KwFieldKind::Object: {
      uint32_t tag = 0;
      if (!parseHex(node.attribute("tag").value(), tag) || tag == 0) {
        return Fail(kXmlErrBadValue, where + ": nested object without a valid tag");
      }
      if (declared && declared->elemTag != 0 && declared->elemTag != tag) {
        return Fail(kXmlErrFieldKind, where + " holds class " + HexText(tag) + ", declared " +
                                          HexText(declared->elemTag));
      }
      if (depth + 1 > kXmlMaxDepth)
        return Fail(kXmlErrTooDeep,
                    where + ": nesting deeper than " + std::to_string(kXmlMaxDepth));
      std::unique_ptr<CNMessageBase> obj = KwCreateMessage(tag);
      CTqError e = decodeFields(node, *obj, depth + 1);
      if (e.IsError()) return e;
      field.obj = std::move(obj);
      break;
    }
    case KwFieldKind::ObjectList: {
      if (!onlyChildren(node, "m"))
        return Fail(kXmlErrMalformed, where + ": a list of objects holds other than <m> entries");
      uint32_t want = declared ? declared->elemTag : 0;
      field.objs.reset(new CNObjectList(want));
      for (pugi::xml_node m = node.child("m"); m; m = m.next_sibling("m")) {
        uint32_t tag = 0;
        if (!parseHex(m.attribute("tag").value(), tag) || tag == 0) {
          return Fail(kXmlErrBadValue, where + ": list entry without a valid tag");
        }
        if (want != 0 && tag != want) {
          return Fail(kXmlErrFieldKind, where + " holds an entry of class " + HexText(tag) +
                                            ", declared " + HexText(want));
        }
        if (depth + 1 > kXmlMaxDepth)
          return Fail(kXmlErrTooDeep,
                      where + ": nesting deeper than " + std::to_string(kXmlMaxDepth));
        std::unique_ptr<CNMessageBase> obj = KwCreateMessage(tag);
        CTqError e = decodeFields(m, *obj, depth + 1);
        if (e.IsError()) return e;
        field.objs->push_back(std::move(obj));
      }
      break;
    }
    case KwFieldKind::TextList: {
      if (!onlyChildren(node, "s"))
        return Fail(kXmlErrMalformed, where + ": a list of texts holds other than <s> entries");
      for (pugi::xml_node s = node.child("s"); s; s = s.next_sibling("s")) {
        std::string text;
        CTqError e = readText(s, text, where);
        if (e.IsError()) return e;
        field.texts.push_back(std::move(text));
      }
      break;
    }
    case KwFieldKind::IntList: {
      std::string raw;
      if (!leafText(node, raw))
        return Fail(kXmlErrMalformed, where + ": a list of integers holds elements");
      const char* p = raw.c_str();
      const char* end = p + raw.size();
      for (;;) {
        while (p < end && isSpace(*p)) ++p;
        if (p == end) break;
        int64_t v = 0;
        if (!parseInt(p, end, v)) return Fail(kXmlErrBadValue, where + ": bad integer in a list");
        field.ints.push_back(v);
      }
      break;
    }
    default:
      return Fail(kXmlErrMalformed, where + ": unknown kind");
  }
  message.m_fields.emplace(id, std::move(field));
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
    if (message.m_fields.count(id)) {
      return Fail(kXmlErrMalformed, FieldWhere(message, id) + " appears twice");
    }
    CTqError e = decodeField(c, name, kind, message, id, depth);
    if (e.IsError()) return e;
  }
  return CTqError();
}

CTqError KwXmlCodec::decode(const char* data, size_t length, CNMessageBase& message, bool anyClass,
                            std::unique_ptr<CNMessageBase>* created) {
  if (!data) return Fail(kXmlErrNullArg, "no text");
  const void* nul = std::memchr(data, '\0', length);
  if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - data);
  if (length > kXmlMaxBytes) {
    return Fail(kXmlErrTooLarge, "text of " + std::to_string(length) + " bytes, more than " +
                                     std::to_string(kXmlMaxBytes) + " allowed");
  }
  size_t firstNonSpace = 0;
  while (firstNonSpace < length && isSpace(data[firstNonSpace])) ++firstNonSpace;
  if (firstNonSpace == length) return Fail(kXmlErrEmpty, "empty text");
  const size_t nodes = countMarkup(data, length, kXmlMaxNodes);
  if (nodes > kXmlMaxNodes) {
    return Fail(kXmlErrTooLarge,
                "text of more than " + std::to_string(kXmlMaxNodes) + " elements and attributes");
  }
  // Held until the parsed tree is gone (declared before it).
  KwBudgetHold hold;
  hold.Take(DecodeBudget(), length + nodes * kDecodeBytesPerNode, -1);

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
  std::unique_ptr<CNMessageBase> fresh = KwCreateMessage(tag);
  CTqError e = decodeFields(root, *fresh, 0);
  if (e.IsError()) return e;
  if (created) {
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

namespace {
int Remember(const CTqError& e) {
  if (e.IsError()) t_lastError = e.AsString();
  return e.GetErrorCode();
}
}  // namespace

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

CTqError Decode(const char* data, size_t len, CNMessageBase*& out) {
  out = nullptr;
  try {
    CNMessageBase unused;
    std::unique_ptr<CNMessageBase> created;
    CTqError e = KwXmlCodec::decode(data, len, unused, true, &created);
    if (e.IsError()) return e;
    out = created.release();
    return CTqError();
  } catch (const std::bad_alloc&) {
    return Fail(kXmlErrTooLarge, "out of memory while decoding");
  }
}

}  // namespace kwxml
