// XML text form of messages: exact round trips of every field kind,
// deterministic bytes, refusal of malformed input, line ends and NUL bytes.
#include "platform/XMLEncoder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"

namespace {

// Field ids that the catalogue does not declare for GenericResponse: any kind goes.
constexpr uint32_t kF1 = 0x100001;
constexpr uint32_t kF2 = 0x100002;

// Decodes the text, and again through the general decoder alone: the
// direct reader of the encoder's form must give the same result (the same
// error, or an equal message).
CTqError DecodeChecked(const std::string& text, std::unique_ptr<CNMessageBase>& out) {
  // The caller's out goes to kwxml::Decode alone, while the general decoder fills a local of its
  // own. A message already held in out is therefore replaced by the direct call, and the value
  // returned is the direct call's error.
  CTqError e = kwxml::Decode(text.data(), text.size(), out);
  std::unique_ptr<CNMessageBase> general;
  CTqError g = kwxml::DecodeGeneral(text.data(), text.size(), general);
  EXPECT_EQ(e.GetErrorCode(), g.GetErrorCode()) << "text: " << text;
  EXPECT_EQ(e.AsString(), g.AsString()) << "text: " << text;
  // The messages are compared only when both exist. If one decoder accepts the text and the other
  // refuses it, the two checks on code and error text above report it, so a null pointer here
  // hides no difference.
  if (out && general) {
    EXPECT_TRUE(*out == *general) << "direct:  " << out->AsString()
                                  << "\ngeneral: " << general->AsString();
  }
  return e;
}

// Decodes through DecodeChecked, so each text passed here is also compared between the two
// decoders. It returns a value, and gtest's ASSERT macros need a void function, so a failure is
// recorded with EXPECT and the result may be null. Callers test the pointer with ASSERT before
// they dereference it.
std::unique_ptr<CNMessageBase> DecodeOrFail(const std::string& text) {
  std::unique_ptr<CNMessageBase> out;
  CTqError e = DecodeChecked(text, out);
  EXPECT_FALSE(e.IsError()) << e.AsString() << "\ntext: " << text;
  return out;
}

// Returns the text even when encoding failed, since the failure is recorded with EXPECT and the
// test goes on. Comparisons made with the result may then fail as well; the first failure is the
// one to read.
std::string EncodeOrFail(const CNMessageBase& m) {
  std::string text;
  CTqError e = kwxml::Encode(m, text);
  EXPECT_FALSE(e.IsError()) << e.AsString();
  return text;
}

// Encodes, decodes, compares, and checks that the decoded message encodes to the same bytes.
void ExpectRoundTrip(const CNMessageBase& m) {
  // The ASSERTs below leave this helper only, not the test that called it, so a loop over samples
  // goes on with the next one. SCOPED_TRACE in the callers tells which sample a failure belongs
  // to.
  std::string text = EncodeOrFail(m);
  std::unique_ptr<CNMessageBase> back = DecodeOrFail(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == m) << "sent:     " << m.AsString() << "\nreceived: " << back->AsString();
  // Encoding the decoded message again shows that the bytes depend on the content and not on
  // whether setters or the decoder built the message.
  EXPECT_EQ(EncodeOrFail(*back), text);
  // The platform call forms give the same result.
  std::string text2;
  ASSERT_EQ(XMLEncoder::serialize(&m, text2, 0), 0);
  EXPECT_EQ(text2, text);
  // A base message has no class yet and takes the class of the text it reads. With a typed message
  // here, a text of another class would be refused with kXmlErrWrongClass.
  CNMessageBase into;
  ASSERT_EQ(XMLDecoder::unSerialize(into, text2, 0), 0) << XMLDecoder::lastErrorText();
  EXPECT_TRUE(into == m);
}

// The sample texts stress what XML cannot carry as it stands: markup characters, a carriage return
// (a parser turns a raw one into a line feed), control bytes, a NUL and byte sequences that are
// not valid UTF-8. The list is a function-local static, built on the first call, so the returned
// reference stays good for later callers.
const std::vector<std::string>& SampleTexts() {
  // The text with a NUL gives its length, 4 + 1 + 3 = 8 bytes, because a std::string made from the
  // bare literal would end at the NUL and the sample would be just "with".
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "<tag attr=\"v\">a & b</tag> ]]> &amp; &lt;",
      "'single' and \"double\" quotes",
      "line one\nline two\r\nline three\r",
      "\ttab\t and trailing spaces   ",
      " ",
      "\n",
      std::string("with\0nul", 8),
      "\x01\x02\x1f\x7f control",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",  // cafe, euro sign, musical symbol
      "\xff\xfe not utf-8 \xc0\xaf",
      "\xed\xa0\x80 surrogate",
      "C:\\Program Files\\KW\\KWMedia\\11.0.0",
      std::string(5000, 'x'),
  };
  return texts;
}

TEST(XmlRoundTrip, IntegersKeepEveryValue) {
  // The bounds of 32 and of 64 bits, where a narrower type on the way would cut the value. The LL
  // suffix matters: 0x80000000 without it is an unsigned int, and its negation would come out as
  // +2147483648.
  const int64_t values[] = {0,
                            1,
                            -1,
                            42,
                            0x7fffffff,
                            -0x80000000LL,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    UpdatePatches::GenericResponse m;
    m.setErrorCode(v);
    // Sends a second integer through a field id that the class does not declare, beside the
    // declared error code. Halving keeps the value in range, even for the smallest int64_t, and
    // makes the two fields differ for all values but 0.
    m.setint64(kF1, v / 2);
    SCOPED_TRACE(v);
    ExpectRoundTrip(m);
  }
}

TEST(XmlRoundTrip, TextsKeepEveryByte) {
  for (const std::string& s : SampleTexts()) {
    // Cut to 40 bytes so that the sample of 5000 characters does not flood the trace;
    // PrintToString escapes control bytes and the NUL.
    SCOPED_TRACE(::testing::PrintToString(s.substr(0, 40)));
    UpdatePatches::GenericResponse m;
    m.setErrorMessage(s);
    m.setpstring(kF1, s, 2);
    ExpectRoundTrip(m);
    std::unique_ptr<CNMessageBase> back = DecodeOrFail(EncodeOrFail(m));
    ASSERT_TRUE(back);
    // Reads the value by its raw id, 0xb7ecdf, which is the id behind setErrorMessage. The text
    // and the encryption type are read one by one here, so this check does not rest on the
    // message's own operator==.
    EXPECT_EQ(back->getstring(0xb7ecdf), s);
    EXPECT_EQ(back->getpstring(kF1), s);
    EXPECT_EQ(back->getEncType(kF1), 2);
  }
}

TEST(XmlRoundTrip, ListsAndNestedObjects) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing and
    // convert to it. Each one fills a fresh message through the base class, by field id.
    void (*fill)(CNMessageBase&);
  };
  const Case cases[] = {
      {"empty text list", [](CNMessageBase& m) { m.setliststring(kF1); }},
      {"text list with empty and markup texts",
       [](CNMessageBase& m) {
         m.setliststring(kF1, {"", "<a>", "two\nlines", std::string("n\0l", 3), ""});
       }},
      {"empty int list", [](CNMessageBase& m) { m.setlistint64(kF1); }},
      {"int list",
       [](CNMessageBase& m) {
         m.setlistint64(kF1, {0, -5, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()});
       }},
      {"empty object list", [](CNMessageBase& m) { m.setlistobject(kF1); }},
      {"object list of several classes",
       [](CNMessageBase& m) {
         UpdatePatches::File f;
         f.setName("a/b.txt");
         f.setChecksum("123");
         m.addlistobject(kF1, f);
         // An entry without fields must still come back as an entry of its class: the list has
         // three entries after the round trip, not two.
         m.addlistobject(kF1, UpdatePatches::File());  // an entry without fields
         UpdatePatches::GenericResponse g;
         g.setErrorMessage("");
         m.addlistobject(kF1, g);
       }},
      {"nested object with nested object and lists",
       [](CNMessageBase& m) {
         UpdatePatches::FilesForRel rel;
         rel.setReleaseId(16);
         rel.setSpFolderName("SP32_1_R2");
         UpdatePatches::SPVersion sp;
         sp.setServicePack(32);
         rel.setSpVersion(sp);
         UpdatePatches::FilesForOS os;
         os.setOsId(5);
         os.setPackageIds({1002, 1003});
         // Sets this list without putting anything in it. A list that is set but empty is
         // different content from an unset one, and the round trip has to keep that difference
         // inside nested objects too.
         os.makeLooseUpdateFiles();
         UpdatePatches::BinaryV11 bin;
         bin.setRelativePath("Unix\\pkg\\a.tar");
         bin.setChecksum("0x1234abcd");
         os.addMediaFiles(bin);
         rel.addOsFiles(os);
         m.setobject(kF1, rel);
       }},
      {"empty nested object",
       [](CNMessageBase& m) { m.setobject(kF1, UpdatePatches::SPVersion()); }},
      {"every kind at once",
       [](CNMessageBase& m) {
         // One field of each kind in a single message, with ids from the low end up to 0xffffff,
         // the largest that fits in 24 bits; the decoder refuses 0x1000000.
         m.setint64(0x000001, 7);
         m.setstring(0x000002, "x");
         m.setpstring(0x000003, "secret", 1);
         m.setobject(0x000004, UpdatePatches::UpdatePack());
         m.setlistobject(0x000005);
         m.setliststring(0x000006, {"a"});
         m.setlistint64(0x000007, {1});
         m.setstring(0xffffff, "highest id");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ids used by the cases are not declared for GenericResponse, so they may hold any kind. A
    // declared id such as 0x9cb015 would be refused with kXmlErrFieldKind if it held a text.
    UpdatePatches::GenericResponse m;
    c.fill(m);
    ExpectRoundTrip(m);
  }
}

// A field set to an empty text or list must arrive as set, and an untouched field as unset. The
// getters alone do not tell these apart for texts, because an unset text reads as "", hence the
// isSet calls and the null checks on the list pointers.
TEST(XmlRoundTrip, UnsetDiffersFromEmpty) {
  UpdatePatches::CacheOpReq m;
  m.setErrorMessage("");
  m.makeObsoleteFolderList();
  m.makeReleaseFilesList();
  std::unique_ptr<CNMessageBase> back = DecodeOrFail(EncodeOrFail(m));
  // The cast succeeds only if the decoder built the concrete class from the tag; a generic message
  // with the same fields would give null here.
  auto* req = dynamic_cast<UpdatePatches::CacheOpReq*>(back.get());
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->isSetErrorMessage());
  EXPECT_EQ(req->getErrorMessage(), "");
  ASSERT_NE(req->getObsoleteFolderList(), nullptr);
  EXPECT_TRUE(req->getObsoleteFolderList()->empty());
  ASSERT_NE(req->getReleaseFilesList(), nullptr);
  EXPECT_EQ(req->getReleaseFilesList()->size(), 0u);
  EXPECT_FALSE(req->isSetErrorCode());
  EXPECT_FALSE(req->isSetRemClientInfo());
  EXPECT_EQ(req->getRemClientInfo(), nullptr);
  EXPECT_EQ(req->getAdditionalSyncFiles(), nullptr);
  // The error text and the two empty lists make three. The count is taken after the getters ran on
  // unset fields, so it also shows that asking for an unset field does not create it.
  EXPECT_EQ(req->fieldCount(), 3u);
}

TEST(XmlDeterminism, SameMessageSameBytes) {
  // The same content set in two orders, and a deep copy, give identical bytes.
  UpdatePatches::UpdateJMStatus a;
  // Neither setting order follows the field ids. Here the client id (0x253646) is set before the
  // job id (0x9a9b8), and b starts with the lowest id but sets the second highest value, 0xb304f6,
  // right after it, so the encoder has to order the fields itself.
  a.setClientId(12);
  a.setJobId(-3);
  a.setJobType(1);
  a.setClientName("client<1>");
  a.setErrorText("e\n");
  UpdatePatches::UpdateJMStatus b;
  b.setErrorText("e\n");
  b.setClientName("client<1>");
  b.setJobType(1);
  b.setJobId(-3);
  b.setClientId(12);
  UpdatePatches::UpdateJMStatus c(a);
  std::string ta = EncodeOrFail(a);
  EXPECT_EQ(ta, EncodeOrFail(b));
  EXPECT_EQ(ta, EncodeOrFail(c));
  // Encoding the same object a second time shows that encoding leaves the message as it was.
  EXPECT_EQ(ta, EncodeOrFail(a));
  // The exact form: tag, class name, fields by ascending id, no line end anywhere.
  EXPECT_EQ(ta,
            "<msg tag=\"0x17d3b2fe\" name=\"UpdatePatches::UpdateJMStatus\">"
            "<s id=\"0x675d6\">e&#xa;</s><i id=\"0x9a9b8\">-3</i><i id=\"0x253646\">12</i>"
            "<i id=\"0x4b7897\">1</i><s id=\"0xb304f6\">client&lt;1&gt;</s></msg>");
}

TEST(XmlDecode, LineEndsStrippedBeforeDecoding) {
  // The line ends inside the texts must be written as character references, such as &#xa;, and not
  // as raw bytes. Then a carrier that strips or rewraps lines cannot change the content.
  UpdatePatches::GenericResponse m;
  m.setErrorMessage("first\nsecond\r\nthird");
  m.setliststring(kF1, {"a\n", "\r"});
  std::string text = EncodeOrFail(m);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::string stripped;
  // Plays a receiver that drops each line end before decoding. As the encoded text holds none, the
  // copy equals the original; the test would notice a raw line end both in the two checks above
  // and as a changed message here.
  std::copy_if(text.begin(), text.end(), std::back_inserter(stripped),
               [](char c) { return c != '\n' && c != '\r'; });
  std::unique_ptr<CNMessageBase> back = DecodeOrFail(stripped);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == m);

  // A file written with line ends and indentation between elements reads the same.
  std::string indented =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<msg tag=\"0x17bd7318\">\n"
      "  <i id=\"0x9cb015\">\n    5\n  </i>\r\n"
      "  <s id=\"0xb7ecdf\">text</s>\n"
      "  <li id=\"0x100001\">\n 1\n 2\n </li>\n"
      "</msg>\n";
  back = DecodeOrFail(indented);
  ASSERT_TRUE(back);
  // White space around a number is skipped, so the indented field reads as 5, and the numbers of
  // an integer list may be separated by any run of spaces and line ends.
  EXPECT_EQ(back->getint64(0x9cb015), 5);
  EXPECT_EQ(back->getstring(0xb7ecdf), "text");
  EXPECT_EQ(*back->getlistint64(kF1), (std::vector<int64_t>{1, 2}));
}

TEST(XmlDecode, StopsAtNul) {
  UpdatePatches::QuitFlagReq m;
  m.setJobId(99);
  std::string text = EncodeOrFail(m);
  // The length of 9 counts the NUL and the 8 bytes after it. The whole length is passed to the
  // decoder, so it must itself treat the NUL as the end; read further, "<garbage" would be refused
  // as text after the message.
  std::string withTail = text + std::string("\0<garbage", 9);
  std::unique_ptr<CNMessageBase> back = DecodeOrFail(withTail);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == m);
  // A NUL inside the message cuts it short: refused, not read past.
  std::string cut = text;
  // The size still covers the whole buffer, so the cut is visible only through the NUL in the
  // middle. What stands before it is a message without its end tag.
  cut[cut.size() / 2] = '\0';
  std::unique_ptr<CNMessageBase> out;
  CTqError e = kwxml::Decode(cut.data(), cut.size(), out);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(out, nullptr);
}

// Each broken text must be refused by both decoders with the same code and error text, must empty
// the caller's pointer, and must leave a caller's own message untouched when it comes through the
// platform form.
TEST(XmlDecode, MalformedInputIsRefusedWithClearError) {
  struct Case {
    const char* what;
    std::string text;
    int32_t code;
  };
  // The tag is that of GenericResponse, which declares 0x9cb015 as an integer and 0xb7ecdf as a
  // text. The small ids used in the cases are undeclared and therefore accept any kind, so such a
  // case fails for the fault it names and not for its field kind.
  const std::string head = "<msg tag=\"0x17bd7318\">";
  // The codes follow the sort of fault. Wrong structure is kXmlErrMalformed, an unreadable
  // attribute or number is kXmlErrBadValue, and a well-formed field whose kind or class
  // contradicts the catalogue is kXmlErrFieldKind. Some cases sit right at a limit:
  // 9223372036854775808 is one above the largest int64_t, 0x1000000 one above the largest id, and
  // 398291736 is the valid tag 0x17bd7318 written in decimal, refused for its form alone.
  const std::vector<Case> cases = {
      {"empty", "", kXmlErrEmpty},
      {"only white space", " \n\t ", kXmlErrEmpty},
      {"truncated", head + "<i id=\"0x9cb015\">1</i><s id=\"0xb7", kXmlErrMalformed},
      {"truncated before the end tag", head + "<i id=\"0x9cb015\">1</i>", kXmlErrMalformed},
      {"wrong nesting", head + "<i id=\"0x9cb015\">1</s></msg>", kXmlErrMalformed},
      {"crossed elements", head + "<lo id=\"0x1\"><m tag=\"0x1721699c\"></lo></m></msg>",
       kXmlErrMalformed},
      {"not XML", "hello world", kXmlErrMalformed},
      {"other outer element", "<message tag=\"0x17bd7318\"/>", kXmlErrMalformed},
      {"two outer elements", head + "</msg><msg tag=\"0x17bd7318\"/>", kXmlErrMalformed},
      {"text after the message", head + "</msg>trailing", kXmlErrMalformed},
      {"text before the message", "leading" + head + "</msg>", kXmlErrMalformed},
      {"element after the message", head + "</msg><i id=\"0x1\">1</i>", kXmlErrMalformed},
      {"missing tag", "<msg></msg>", kXmlErrBadValue},
      {"tag 0", "<msg tag=\"0x0\"></msg>", kXmlErrBadValue},
      {"decimal tag", "<msg tag=\"398291736\"></msg>", kXmlErrBadValue},
      {"tag wider than 32 bits", "<msg tag=\"0x117bd7318\"></msg>", kXmlErrBadValue},
      {"unknown element", head + "<x id=\"0x1\">1</x></msg>", kXmlErrMalformed},
      {"text between fields", head + "stray<i id=\"0x1\">1</i></msg>", kXmlErrMalformed},
      {"field without id", head + "<i>1</i></msg>", kXmlErrBadValue},
      {"decimal id", head + "<i id=\"12\">1</i></msg>", kXmlErrBadValue},
      {"id wider than 24 bits", head + "<i id=\"0x1000000\">1</i></msg>", kXmlErrBadValue},
      {"bad number", head + "<i id=\"0x1\">12a</i></msg>", kXmlErrBadValue},
      {"empty number", head + "<i id=\"0x1\"></i></msg>", kXmlErrBadValue},
      {"two numbers", head + "<i id=\"0x1\">1 2</i></msg>", kXmlErrBadValue},
      {"hex number", head + "<i id=\"0x1\">0x10</i></msg>", kXmlErrBadValue},
      {"double sign", head + "<i id=\"0x1\">--1</i></msg>", kXmlErrBadValue},
      {"number too large", head + "<i id=\"0x1\">9223372036854775808</i></msg>", kXmlErrBadValue},
      {"number too small", head + "<i id=\"0x1\">-9223372036854775809</i></msg>", kXmlErrBadValue},
      {"bad number in a list", head + "<li id=\"0x1\">1 x 3</li></msg>", kXmlErrBadValue},
      {"element inside a number", head + "<i id=\"0x1\"><s>1</s></i></msg>", kXmlErrMalformed},
      {"element inside a text", head + "<s id=\"0x1\">a<i id=\"0x2\">1</i></s></msg>",
       kXmlErrMalformed},
      {"duplicate field", head + "<i id=\"0x1\">1</i><s id=\"0x1\">a</s></msg>", kXmlErrMalformed},
      {"declared integer holds text", head + "<s id=\"0x9cb015\">0</s></msg>", kXmlErrFieldKind},
      {"declared text holds a list", head + "<ls id=\"0xb7ecdf\"/></msg>", kXmlErrFieldKind},
      {"nested object of the wrong class",
       "<msg tag=\"0x17a9f8bb\"><o id=\"0x12f3cb\" tag=\"0x17bd7318\"/></msg>", kXmlErrFieldKind},
      {"list entry of the wrong class",
       "<msg tag=\"0x178eec47\"><lo id=\"0x1917d3\"><m tag=\"0x1721699c\"/></lo></msg>",
       kXmlErrFieldKind},
      {"nested object without tag", head + "<o id=\"0x1\"/></msg>", kXmlErrBadValue},
      {"list entry without tag", head + "<lo id=\"0x1\"><m/></lo></msg>", kXmlErrBadValue},
      {"list entry of tag 0", head + "<lo id=\"0x1\"><m tag=\"0x0\"/></lo></msg>", kXmlErrBadValue},
      {"list entry other than m",
       head + "<lo id=\"0x1\"><o id=\"0x2\" tag=\"0x1721699c\"/></lo></msg>", kXmlErrMalformed},
      {"text list entry other than s", head + "<ls id=\"0x1\"><i>1</i></ls></msg>",
       kXmlErrMalformed},
      {"bad base64", head + "<s id=\"0x1\" b=\"1\">!!!</s></msg>", kXmlErrBadValue},
      {"truncated base64", head + "<s id=\"0x1\" b=\"1\">QUJD=</s></msg>", kXmlErrBadValue},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), kXmlErrMalformed},
      {"junk after a valid start", head + std::string("\xff\xfe\x01<<<>>>", 9), kXmlErrMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What out held before is released.
    std::unique_ptr<CNMessageBase> out = std::make_unique<UpdatePatches::GenericResponse>();
    // The out passed in already holds a message, so the null check below proves that a refusal
    // clears it and does not leave an old message that could pass for the result.
    CTqError e = DecodeChecked(c.text, out);
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(e.GetErrorCode(), c.code) << e.AsString();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(e.AsString().find("XML message: "), std::string::npos) << e.AsString();
    // The platform form leaves the caller's message as it was and reports the
    // same code (a text of another class is refused for its class first).
    UpdatePatches::GenericResponse keep;
    // One known field is enough to see a partial change: after the refusal the value must still be
    // 77 and the field count 1, even where the text had readable fields before its fault.
    keep.setErrorCode(77);
    // Two cases need an outer class other than GenericResponse to reach their fault. Comparing
    // find with 0 asks whether the text starts with that tag; for these the class check of
    // unSerialize comes before the fields, so the code is kXmlErrWrongClass.
    const bool otherClass = c.text.find("<msg tag=\"0x17a9f8bb\">") == 0 ||
                            c.text.find("<msg tag=\"0x178eec47\">") == 0;
    EXPECT_EQ(XMLDecoder::unSerialize(keep, c.text, 0), otherClass ? kXmlErrWrongClass : c.code);
    EXPECT_EQ(keep.getErrorCode(), 77);
    EXPECT_EQ(keep.fieldCount(), 1u);
    EXPECT_FALSE(XMLDecoder::lastErrorText().empty());
  }
}

// Follows the budget through the life of a message: decoding takes a share, a copy takes a second
// one of the same size, and each is given back when its own message is destroyed, in whatever
// order that happens.
TEST(XmlDecode, AMessageFromDecodeHoldsItsShareOfTheMessageBudgetUntilItIsGone) {
  // A reply with a 2 MB text: its decoded form holds at least the text.
  UpdatePatches::GenericResponse big;
  big.setErrorCode(5);
  big.setErrorMessage(std::string(2u << 20, 'm'));
  std::string text;
  ASSERT_FALSE(kwxml::Encode(big, text).IsError());
  KwMemoryBudget& budget = KwMessageBudget();
  // The budget is shared by the process, so the test works with differences from this reading and
  // does not assume that it starts at 0.
  const size_t before = budget.InUse();

  std::unique_ptr<CNMessageBase> message;
  ASSERT_FALSE(kwxml::Decode(text.data(), text.size(), message).IsError());
  EXPECT_GE(budget.InUse(), before + (2u << 20)) << "held while the message lives";
  // A copy holds as much as the message (its fields are its own), for as
  // long as it lives.
  const size_t share = budget.InUse() - before;
  std::unique_ptr<CNMessageBase> copy = KwCopyMessage(*message);
  EXPECT_EQ(budget.InUse(), before + 2 * share);
  // The original goes first while the copy lives on. Exactly one share must remain; if the copy
  // had merely borrowed the original's share, the count would drop to the starting value too
  // early.
  message.reset();
  EXPECT_EQ(budget.InUse(), before + share);
  copy.reset();
  EXPECT_EQ(budget.InUse(), before);

  // Decoding into a caller's own object (local files) holds nothing after.
  UpdatePatches::GenericResponse mine;
  // The object still holds its 2 MB text afterwards, yet the budget is back at its starting value:
  // a share belongs to messages that Decode creates, not to objects the caller owns.
  ASSERT_EQ(XMLDecoder::unSerialize(mine, text, 0), 0);
  EXPECT_EQ(budget.InUse(), before);
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not taken back (the sanitizer's
// allocator in a sanitizer build, else the C library's).
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  // In this build the sanitizer's runtime replaces malloc, so the C library's statistics would not
  // see the program's allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Both counts are needed. uordblks covers blocks in use in the heap arenas, while large blocks,
  // such as a text of many megabytes, are usually mapped on their own and appear in hblkhd alone.
  return m.uordblks + m.hblkhd;
#endif
}

std::string HexId(uint32_t v) {
  // The longest result is "0x" with 8 digits and the closing NUL, 11 bytes, so the buffer cannot
  // be overrun by a 32-bit value.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

TEST(XmlDecode, TheShareOfADecodedMessageCoversWhatItHolds) {
  // Texts near the bounds of a peer's message made of one kind of node each;
  // what the decoded message holds is what the allocator counts while it
  // lives. Both the direct reader and the general decoder.
  const std::string generic = "<msg tag=\"" + HexId(UpdatePatches::GenericResponse::kTag) + "\">";
  auto repeat = [](const std::string& head, const std::string& item, size_t count,
                   const std::string& tail) {
    // Builds count copies of item by doubling, which keeps millions of copies quick. With "1 " and
    // a count of 5 the target is 10 bytes: 2 grows to 4 and 8, and the step below adds the last 2.
    // The count must be at least 1, since the string starts with one item.
    std::string items = item;
    while (items.size() * 2 <= item.size() * count) items += items;
    // The remainder is shorter than items, because doubling once more would pass the target, and
    // both lengths are multiples of the item's length. The added prefix therefore ends at an item
    // boundary.
    items.append(items, 0, item.size() * count - items.size());
    return head + items + tail;
  };
  std::string fields = generic, objects = generic;
  // The ids run from 1 to 300000 (0x493e0), all different and below the declared ids 0x9cb015 and
  // 0xb7ecdf, so no field is refused as a duplicate or for its kind. An object costs three nodes
  // (element, id, tag), 900,000 in sum, which stays under the limit of 1,000,000.
  for (uint32_t i = 1; i <= 300000; ++i) {
    fields += "<i id=\"" + HexId(i) + "\">1</i>";
    objects += "<o id=\"" + HexId(i) + "\" tag=\"" + HexId(UpdatePatches::RegKey::kTag) + "\"/>";
  }
  fields += "</msg>";
  objects += "</msg>";
  // The counts stay just inside the decoder's limits, so the texts are read and not refused:
  // 499,000 entries with one tag attribute each are 998,000 nodes. Where the size is the limit,
  // 100 bytes of kXmlMaxBytes are left for the opening and closing tags.
  const struct Shape {
    const char* what;
    std::string text;
  } shapes[] = {
      {"499,000 objects in a list",
       repeat("<msg tag=\"" + HexId(UpdatePatches::PerformRegKeyOperation::kTag) + "\"><lo id=\"" +
                  HexId(UpdatePatches::PerformRegKeyOperation::kFieldOperations) + "\">",
              "<m tag=\"" + HexId(UpdatePatches::RegKeyOperation::kTag) + "\"/>", 499000,
              "</lo></msg>")},
      {"a list of 8 million integers", repeat(generic + "<li id=\"" + HexId(kF1) + "\">", "1 ",
                                              (kXmlMaxBytes - 100) / 2, "</li></msg>")},
      {"a list of 990,000 texts",
       repeat(generic + "<ls id=\"" + HexId(kF1) + "\">", "<s/>", 990000, "</ls></msg>")},
      {"300,000 integer fields", fields},
      {"300,000 nested objects", objects},
      {"one text of 16 MB",
       repeat(generic + "<s id=\"" + HexId(kF1) + "\">", "t", kXmlMaxBytes - 100, "</s></msg>")},
  };
  KwMemoryBudget& budget = KwMessageBudget();
  for (const Shape& shape : shapes) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(shape.what) + (general ? ", general decoder" : ", direct reader"));
      ASSERT_LE(shape.text.size(), kXmlMaxBytes);
      // Both readings are taken after the text and the trace string exist and before the message
      // does, so the differences below are due to the decode. The message is declared inside the
      // loop and is gone before the next readings.
      const size_t budgetBefore = budget.InUse();
      const size_t allocatedBefore = AllocatedBytes();
      std::unique_ptr<CNMessageBase> message;
      CTqError e = general ? kwxml::DecodeGeneral(shape.text.data(), shape.text.size(), message)
                           : kwxml::Decode(shape.text.data(), shape.text.size(), message);
      ASSERT_FALSE(e.IsError()) << e.AsString();
      const size_t held = AllocatedBytes() - allocatedBefore;
      const size_t share = budget.InUse() - budgetBefore;
      // The share may be larger than what is held, but not smaller. If it were, decoded messages
      // could take more memory than the budget has counted.
      EXPECT_LE(held, share) << "holds " << held << " bytes, its share " << share;
      std::printf("%s: holds %zu bytes, share %zu bytes\n", shape.what, held, share);
    }
  }
}

TEST(XmlDecode, AFailedDecodeAndTheMessageItReplacesGiveBackTheirShareAndMemory) {
  // Texts of 2 MB that are refused only once they are read: each decode
  // takes its share of the message budget and allocates before it fails.
  UpdatePatches::GenericResponse big;
  big.setErrorMessage(std::string(2u << 20, 'm'));
  const std::string good = EncodeOrFail(big);
  // Drops the closing tag, so that a case can add its faulty element after the 2 MB text. The
  // decoder has then read and stored the large text by the time it meets the fault.
  const std::string body = good.substr(0, good.size() - std::string("</msg>").size());
  std::string deep;
  // The loop runs from 0 up to and including kXmlMaxDepth, which gives kXmlMaxDepth + 1 levels,
  // one more than the decoder reads.
  for (int i = 0; i <= kXmlMaxDepth; ++i) deep += "<o id=\"0x1\" tag=\"0x17bd7318\">";
  for (int i = 0; i <= kXmlMaxDepth; ++i) deep += "</o>";
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"cut before its end", body},
      {"a field of the wrong kind at its end", body + "<s id=\"0x9cb015\">x</s></msg>"},
      {"nested too deep at its end", body + deep + "</msg>"},
  };
  KwMemoryBudget& budget = KwMessageBudget();
  for (const auto& c : refused) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (general ? ", general decoder" : ", direct reader"));
      // The decoder is chosen once and used for the good text as well as the refused one, so the
      // earlier message is created and dropped by the same path.
      auto decode = general ? kwxml::DecodeGeneral : kwxml::Decode;
      const size_t budgetBefore = budget.InUse();
      const size_t allocatedBefore = AllocatedBytes();
      // out holds an earlier message, which the decode drops.
      std::unique_ptr<CNMessageBase> out;
      ASSERT_FALSE(decode(good.data(), good.size(), out).IsError());
      // Makes sure that the first message holds its share at this point. Without this, the check
      // that the budget returns to its start would pass even if nothing had been counted.
      ASSERT_GE(budget.InUse(), budgetBefore + (2u << 20));
      CTqError e = decode(c.text.data(), c.text.size(), out);
      EXPECT_TRUE(e.IsError());
      EXPECT_EQ(out, nullptr);
      // Two shares have to be gone: that of the earlier message in out and that of the decode
      // which failed part of the way.
      EXPECT_EQ(budget.InUse(), budgetBefore) << "a share left held";
      // Allowing for what the allocator keeps of its own: far less than the
      // text or the message.
      EXPECT_LT(AllocatedBytes(), allocatedBefore + (256u << 10)) << "memory left held";
    }
  }
}

TEST(XmlDecode, OversizedAndTooDeepInputIsRefused) {
  std::string big(kXmlMaxBytes + 1, ' ');
  // The opening tag is exactly 22 characters long, so the replacement leaves the size at
  // kXmlMaxBytes + 1, one byte over the limit. The text also has no end tag, and the code shows
  // that the size is judged before the structure.
  big.replace(0, 22, "<msg tag=\"0x17bd7318\">");
  std::unique_ptr<CNMessageBase> out;
  CTqError e = kwxml::Decode(big.data(), big.size(), out);
  EXPECT_EQ(e.GetErrorCode(), kXmlErrTooLarge) << e.AsString();
  EXPECT_EQ(out, nullptr);

  // Many tiny elements (or attributes) are counted and refused before the
  // text is parsed: a parser would first build a tree of them all, and then
  // refuse the unknown element.
  const std::string head = "<msg tag=\"0x17a9f8bb\" name=\"x\">";
  // The opening tag alone counts as three nodes, the element and its two attributes, so
  // kXmlMaxNodes more are over the limit. At 4 bytes each they stay far below the size limit,
  // which therefore cannot be what refuses the text.
  std::string elements = head;
  for (size_t i = 0; i < kXmlMaxNodes; ++i) elements += "<a/>";
  // The closing bracket is cut off and not put back, so the attributes are added to a tag that is
  // never finished. A parser would call this malformed; kXmlErrTooLarge shows that the count came
  // first.
  std::string attributes = head.substr(0, head.size() - 1);
  for (size_t i = 0; i < kXmlMaxNodes; ++i) attributes += " a=\"\"";
  for (const std::string* bomb : {&elements, &attributes}) {
    e = kwxml::Decode(bomb->data(), bomb->size(), out);
    EXPECT_EQ(e.GetErrorCode(), kXmlErrTooLarge) << e.AsString();
    EXPECT_NE(e.AsString().find("more than 1000000 elements and attributes"), std::string::npos)
        << e.AsString();
    EXPECT_EQ(out, nullptr);
  }
  // Just under the count, the text is parsed (and refused for what it holds).
  elements.resize(head.size() + 4 * (kXmlMaxNodes - 4));
  // The text now keeps kXmlMaxNodes - 4 of the 4-byte elements; with the three nodes of the
  // opening tag that makes kXmlMaxNodes - 1. The code changes to kXmlErrMalformed because the
  // parser now meets the unknown element "a".
  elements += "</msg>";
  e = kwxml::Decode(elements.data(), elements.size(), out);
  EXPECT_EQ(e.GetErrorCode(), kXmlErrMalformed) << e.AsString();

  // Nesting, through nested objects and through lists of objects alike:
  // kXmlMaxDepth levels are read, one more is refused.
  auto nestedObjects = [](int levels) {
    // The outer message does not count as a level here: levels is the number of objects nested
    // below it.
    std::string t = "<msg tag=\"0x17bd7318\">";
    for (int i = 0; i < levels; ++i) t += "<o id=\"0x1\" tag=\"0x17bd7318\">";
    for (int i = 0; i < levels; ++i) t += "</o>";
    return t + "</msg>";
  };
  auto nestedLists = [](int levels) {
    std::string t = "<msg tag=\"0x17bd7318\">";
    // A list and its entry are two elements but one level of nesting, so the same limit applies
    // here as for directly nested objects.
    for (int i = 0; i < levels; ++i) t += "<lo id=\"0x1\"><m tag=\"0x17bd7318\">";
    for (int i = 0; i < levels; ++i) t += "</m></lo>";
    return t + "</msg>";
  };
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the braced list needs one common type for the loop.
  for (auto nested : {+nestedLists, +nestedObjects}) {
    std::string ok = nested(kXmlMaxDepth);
    e = kwxml::Decode(ok.data(), ok.size(), out);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    std::string tooDeep = nested(kXmlMaxDepth + 1);
    e = kwxml::Decode(tooDeep.data(), tooDeep.size(), out);
    EXPECT_EQ(e.GetErrorCode(), kXmlErrTooDeep) << e.AsString();
    EXPECT_EQ(out, nullptr);
  }
  std::string ok = nestedObjects(kXmlMaxDepth);
  std::unique_ptr<CNMessageBase> deep;
  e = kwxml::Decode(ok.data(), ok.size(), deep);

  // The encoder refuses to write what the decoder would refuse.
  ASSERT_TRUE(deep);
  // Walks down field 0x1 to the innermost object, the one that has no such field. The object added
  // there becomes level kXmlMaxDepth + 1, a message that could not have come from the decoder.
  CNMessageBase* leaf = deep.get();
  while (leaf->getObjectAccessor(0x1)) leaf = leaf->getObjectAccessor(0x1);
  leaf->setobject(0x1, UpdatePatches::GenericResponse());
  std::string text;
  e = kwxml::Encode(*deep, text);
  EXPECT_EQ(e.GetErrorCode(), kXmlErrTooDeep);
  EXPECT_TRUE(text.empty());
}

TEST(XmlDecode, EveryWayOfWritingTheFormReadsAlike) {
  // Forms the encoder does not write itself, read directly or by the general
  // decoder: the result is the same either way (DecodeChecked compares).
  const std::string head = "<msg tag=\"0x17bd7318\">";
  // The flag ok says whether the text is accepted. The decoded values are not spelled out in this
  // table; what is checked beyond ok is that the direct reader and the general decoder agree on
  // error and content. A form that one of them reads differently, such as a raw line end in a
  // text, fails inside DecodeChecked.
  const struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"white space everywhere",
       " \n\t" + head +
           "\n <i id=\"0x9cb015\">  5 </i>\r\n<ls id=\"0x1\">\n <s>a</s> </ls> </msg>\n",
       true},
      {"attributes in any order, unknown ones, spaces",
       "<msg name=\"x\"  tag=\"0x17bd7318\" ><o tag=\"0x17f13b33\" x=\"1\" id=\"0x1\" /></msg>",
       true},
      {"empty elements written out", head + "<s id=\"0x1\"></s><lo id=\"0x2\"></lo></msg>", true},
      {"references", head + "<s id=\"0x1\">&lt;&gt;&amp;&quot;&apos;&#10;&#x9;&#x7F;</s></msg>",
       true},
      {"references beyond ASCII", head + "<s id=\"0x1\">&#xe9;&#8364;</s></msg>", true},
      {"unknown reference", head + "<s id=\"0x1\">&nbsp;</s></msg>", true},
      {"line ends in a text", head + "<s id=\"0x1\">a\r\nb\rc</s></msg>", true},
      {"single quotes", "<msg tag='0x17bd7318'><i id='0x1'>1</i></msg>", true},
      {"declaration and comment",
       "<?xml version=\"1.0\"?><!-- c -->" + head + "<!-- c --><i id=\"0x1\">1</i></msg>", true},
      {"CDATA text", head + "<s id=\"0x1\"><![CDATA[a<b]]></s></msg>", true},
      {"base64 and enciphered annotations",
       head + "<p id=\"0x1\" t=\"2\" b=\"1\">AAE=</p><p id=\"0x2\">x</p><s id=\"0x3\" b=\"0\">y</s>"
              "</msg>",
       true},
      {"odd annotations",
       head + "<p id=\"0x1\" t=\" 3\">x</p><s id=\"0x2\" b=\"01\">AAE=</s></msg>", true},
      {"a field twice by its attribute", head + "<i id=\"0x1\" id=\"0x2\">1</i></msg>", true},
      {"upper-case hex", "<msg tag=\"0X17BD7318\"><i id=\"0xABC\">1</i></msg>", true},
      {"end tag with space", head + "<i id=\"0x1\">1</i ></msg >", true},
      {"attribute without space", head + "<i id=\"0x1\"b=\"1\">1</i></msg>", false},
      {"name with a colon", head + "<i id=\"0x1\" a:b=\"1\">1</i></msg>", true},
      {"list entries of another name", head + "<lo id=\"0x1\"><mm tag=\"0x1\"/></lo></msg>", false},
      {"text list entry holding elements", head + "<ls id=\"0x1\"><s><s/></s></ls></msg>", false},
      {"mismatched end tag", head + "<i id=\"0x1\">1</s></msg>", false},
      {"missing end", head + "<i id=\"0x1\">1</i>", false},
      {"object without its end", head + "<o id=\"0x1\" tag=\"0x17f13b33\"></msg>", false},
      {"second message", head + "</msg>" + head + "</msg>", false},
      {"bad annotation value", head + "<s id=\"0x1\" b=\"x\">y</s></msg>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CNMessageBase> out;
    CTqError e = DecodeChecked(c.text, out);
    EXPECT_EQ(!e.IsError(), c.ok) << e.AsString();
  }
  // The encoder's own form of every sample text and list, compared likewise.
  for (const std::string& s : SampleTexts()) {
    UpdatePatches::GenericResponse m;
    m.setErrorMessage(s);
    m.setpstring(kF1, s, 2);
    // The same text stands on both sides of an empty entry, so an entry that is lost or joined to
    // its neighbour changes the list.
    m.setliststring(kF2, {s, "", s});
    std::unique_ptr<CNMessageBase> back = DecodeOrFail(EncodeOrFail(m));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == m);
  }
}

TEST(XmlDecode, AFileListIsReadFieldByField) {
  // A cache file list as a peer may write it: references at any place of a
  // long path, empty and missing fields, unknown attributes, fields out of
  // order, many entries of one class.
  const std::string head =
      "<msg tag=\"0x17a9f8bb\"><i id=\"0xfbcdea\">4711</i>"
      "<lo id=\"0x2e80b7\"><m tag=\"0x178eec47\"><i id=\"0xb30f74\">16</i>"
      "<lo id=\"0x1917d3\"><m tag=\"0x1746ac56\"><i id=\"0x252a1f\">5</i>"
      "<lo id=\"0x0c8513\">";
  // Closes in reverse what head leaves open: the file list, the OS entry, the OS list, the release
  // entry, the release list and the message. Entries placed between head and tail thus land in the
  // media files of the first OS of the first release.
  const std::string tail = "</lo></m></lo></m></lo></msg>";
  const std::string entries =
      "<m tag=\"0x17f25135\"><s id=\"0x754843\">0x100000000</s>"
      "<s id=\"0x909700\">Unix/linux-x8664/pkg1/file1.tar</s></m>"
      "<m tag=\"0x17f25135\"><s id=\"0x909700\">"
      "Unix/linux-x8664/R&amp;D/a&lt;b&gt;c/file&#x9;2&quot;&apos;.tar</s></m>"
      "<m tag=\"0x17f25135\"><s id=\"0x754843\"/><s id=\"0x909700\"></s></m>"
      "<m x=\"an unknown attribute longer than sixteen bytes\" tag=\"0x17f25135\" y=\"\">"
      "<s zz=\"1\" id=\"0x909700\" w=\"more than sixteen bytes again\">p/q</s></m>"
      "<m tag=\"0x17f25135\"><s id=\"0x909700\">out/of/order.tar</s>"
      "<i id=\"0x56cc79\"> 42 </i><s id=\"0x24eeab\">name</s>"
      "<s id=\"0x754843\">0xabc</s></m>"
      "<m tag=\"0x17f25135\"/>";
  // Three hundred entries of one shape, with texts that differ by their number. A value carried
  // over from one entry to another would show up in the loop that reads them back.
  std::string repeated;
  for (int i = 0; i < 300; ++i) {
    repeated += "<m tag=\"0x17f25135\"><s id=\"0x754843\">sum" + std::to_string(i) +
                "</s><s id=\"0x909700\">folder/with/a/long/name/file" + std::to_string(i) +
                ".tar</s></m>";
  }
  std::unique_ptr<CNMessageBase> m = DecodeOrFail(head + entries + repeated + tail);
  ASSERT_TRUE(m);
  auto* req = dynamic_cast<UpdatePatches::CacheOpReq*>(m.get());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->getOpJobId(), 4711);
  ASSERT_NE(req->getReleaseFilesListAt(0), nullptr);
  EXPECT_EQ(req->getReleaseFilesListAt(0)->getReleaseId(), 16);
  // Points into the message owned by m, so it may be used only while m lives. It is set again
  // below to point into the second message.
  UpdatePatches::FilesForOS* os = req->getReleaseFilesListAt(0)->getOsFilesAt(0);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->getOsId(), 5);
  ASSERT_NE(os->getMediaFiles(), nullptr);
  ASSERT_EQ(os->getMediaFiles()->size(), 6u + 300u);

  // One row for each of the six hand-written entries, in the same order. A null pointer stands for
  // an unset field and "" for one that is set but empty; the third entry has both of its texts set
  // and empty, the last has no field at all.
  const struct Expected {
    const char* checksum;  // null: unset
    const char* path;      // null: unset
    const char* name;      // null: unset
    int64_t transaction;   // -1: unset
  } expected[] = {
      {"0x100000000", "Unix/linux-x8664/pkg1/file1.tar", nullptr, -1},
      {nullptr, "Unix/linux-x8664/R&D/a<b>c/file\t2\"'.tar", nullptr, -1},
      {"", "", nullptr, -1},
      {nullptr, "p/q", nullptr, -1},
      {"0xabc", "out/of/order.tar", "name", 42},
      {nullptr, nullptr, nullptr, -1},
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const Expected& e = expected[i];
    UpdatePatches::BinaryV11* f = os->getMediaFilesAt(i);
    ASSERT_NE(f, nullptr);
    // Checked apart from the value because the getter gives "" for an unset text, so comparing
    // values would not tell an absent checksum from an empty one.
    EXPECT_EQ(f->isSetChecksum(), e.checksum != nullptr);
    if (e.checksum) {
      EXPECT_EQ(f->getChecksum(), e.checksum);
    }
    EXPECT_EQ(f->isSetRelativePath(), e.path != nullptr);
    if (e.path) {
      EXPECT_EQ(f->getRelativePath(), e.path);
    }
    EXPECT_EQ(f->isSetName(), e.name != nullptr);
    if (e.name) {
      EXPECT_EQ(f->getName(), e.name);
    }
    EXPECT_EQ(f->isSetTransactionId(), e.transaction >= 0);
    if (e.transaction >= 0) {
      EXPECT_EQ(f->getTransactionId(), e.transaction);
    }
    EXPECT_FALSE(f->isSetOsIdText());
  }
  for (int i = 0; i < 300; ++i) {
    UpdatePatches::BinaryV11* f = os->getMediaFilesAt(6 + static_cast<size_t>(i));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getChecksum(), "sum" + std::to_string(i));
    EXPECT_EQ(f->getRelativePath(), "folder/with/a/long/name/file" + std::to_string(i) + ".tar");
    // The count shows that an entry holds its two fields and nothing from entries read before it,
    // such as the name or transaction id of the fifth.
    EXPECT_EQ(f->fieldCount(), 2u);
  }

  // A line end in a path, past the first bytes: read as the line end of XML.
  std::unique_ptr<CNMessageBase> withLineEnd = DecodeOrFail(
      head + repeated +
      "<m tag=\"0x17f25135\"><s id=\"0x909700\">0123456789abcdefgh\r\nline two</s></m>" + tail);
  ASSERT_TRUE(withLineEnd);
  os = static_cast<UpdatePatches::CacheOpReq*>(withLineEnd.get())
           ->getReleaseFilesListAt(0)
           ->getOsFilesAt(0);
  // The 300 repeated entries take the indexes 0 to 299, so the added one is at 300. In its path
  // the pair \r\n becomes a single \n, as XML prescribes for raw line ends.
  ASSERT_NE(os->getMediaFilesAt(300), nullptr);
  EXPECT_EQ(os->getMediaFilesAt(300)->getRelativePath(), "0123456789abcdefgh\nline two");

  // A field written twice in one entry is refused, wherever the entry is.
  const std::string twice =
      "<m tag=\"0x17f25135\"><s id=\"0x754843\">a</s><s id=\"0x754843\">b</s></m>";
  // The doubled field is tried in the first entry of the list and in the last, after 300 regular
  // ones, so the check cannot depend on the entry's place.
  for (const std::string& list : {twice + repeated, repeated + twice}) {
    std::unique_ptr<CNMessageBase> out;
    CTqError e = DecodeChecked(head + list + tail, out);
    EXPECT_TRUE(e.IsError());
    EXPECT_NE(e.AsString().find("UpdatePatches::BinaryV11 field 0x754843 (checksum) appears twice"),
              std::string::npos)
        << e.AsString();
    EXPECT_EQ(out, nullptr);
  }
}

TEST(XmlDecode, RandomJunkNeverCrashes) {
  // A fixed seed, with a generator whose sequence the C++ standard defines, gives the same texts
  // on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string seeds[] = {
      "<msg tag=\"0x17a9f8bb\"><o id=\"0x12f3cb\" tag=\"0x17f13b33\"><s id=\"0xfef6c7\">/c</s></o>"
      "<lo id=\"0x2e80b7\"><m tag=\"0x178eec47\"><i id=\"0xb30f74\">16</i></m></lo></msg>",
      "<msg tag=\"0x17bd7318\"><i id=\"0x1\">-7</i><s id=\"0x2\">a&lt;&#x9;b</s>"
      "<p id=\"0x3\" t=\"2\">c2VjcmV0</p><s id=\"0x4\" b=\"1\">AAE=</s>"
      "<ls id=\"0x5\"><s>x</s><s/></ls><li id=\"0x6\">1 2</li><lo id=\"0x7\"/></msg>",
  };
  for (int round = 0; round < 4000; ++round) {
    std::string t = seeds[round % 2];
    // Between 1 and 4 edits leave many texts close to a valid message, so they get past the first
    // checks and reach the deeper parts of the decoders; some stay acceptable.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t pos = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t[pos] = static_cast<char>(rng() & 0xff);
          break;
        case 1:
          // Removes 1 to 5 bytes; near the end std::string::erase takes just what is left.
          t.erase(pos, 1 + rng() % 5);
          break;
        default:
          // Inserts one of the 8 characters that carry meaning in this form: brackets, ampersand,
          // quote, slash, space and the two characters of the hex prefix.
          t.insert(pos, 1, "<>&\"/ 0x"[rng() % 8]);
          break;
      }
      // Keeps the text from being empty, because the next edit takes a random number modulo its
      // size, and a modulo by 0 is undefined.
      if (t.empty()) t = "<";
    }
    std::unique_ptr<CNMessageBase> out;
    CTqError e = DecodeChecked(t, out);
    if (!e.IsError()) {
      ASSERT_TRUE(out);
      std::string again;
      // A text that is still accepted must give a message that can be written and read again
      // unchanged, so damage cannot leave a message the encoder refuses.
      ASSERT_FALSE(kwxml::Encode(*out, again).IsError());
      std::unique_ptr<CNMessageBase> back = DecodeOrFail(again);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == *out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(XmlDecode, UnknownTagBecomesGenericMessage) {
  const std::string text =
      "<msg tag=\"0x17abcdef\" name=\"UpdatePatches::Future\"><i id=\"0x1\">3</i><s "
      "id=\"0x2\">x</s></msg>";
  std::unique_ptr<CNMessageBase> m = DecodeOrFail(text);
  ASSERT_TRUE(m);
  // The sender's tag is kept although no class is known for it, and the name in the text is not
  // taken over. The subsystem is the top byte of the tag: 0x17abcdef gives 0x17.
  EXPECT_EQ(m->getTagID(), 0x17abcdefu);
  EXPECT_STREQ(m->getTagName(), "Unknown(0x17abcdef)");
  EXPECT_FALSE(m->isKnownClass());
  EXPECT_EQ(m->getSubsystemId(), 0x17);
  EXPECT_EQ(m->getint64(0x1), 3);
  // It can be relayed: encoding gives the same content (without the sender's name).
  std::string again = EncodeOrFail(*m);
  EXPECT_EQ(again, "<msg tag=\"0x17abcdef\"><i id=\"0x1\">3</i><s id=\"0x2\">x</s></msg>");
}

TEST(XmlDecode, IntoTypedMessage) {
  UpdatePatches::GenericResponse reply;
  reply.setErrorCode(1);
  reply.setErrorMessage("failed");
  std::string text;
  ASSERT_EQ(XMLEncoder::serialize(reply, text, false), 0);

  // Into a message of the same class.
  UpdatePatches::GenericResponse same;
  EXPECT_EQ(XMLDecoder::unSerialize(&same, text, nullptr), 0);
  EXPECT_TRUE(same == reply);

  // Into a message of another class: refused, message unchanged.
  UpdatePatches::QuitFlagReq other;
  other.setJobId(5);
  // The class is compared before anything is stored, so the target keeps its own tag and job id.
  // The error text names the class that the text holds.
  EXPECT_EQ(XMLDecoder::unSerialize(other, text.c_str(), 0), kXmlErrWrongClass);
  EXPECT_NE(XMLDecoder::lastErrorText().find("UpdatePatches::GenericResponse"), std::string::npos);
  EXPECT_EQ(other.getTagID(), UpdatePatches::QuitFlagReq::kTag);
  EXPECT_EQ(other.getJobId(), 5);

  // Into a message without a class: it takes the text's class.
  CNMessageBase any;
  EXPECT_EQ(any.unserialize(text), 0);
  EXPECT_EQ(any.getTagID(), UpdatePatches::GenericResponse::kTag);
  EXPECT_STREQ(any.getTagName(), "UpdatePatches::GenericResponse");
  EXPECT_TRUE(any == reply);

  // Null arguments are errors, not crashes.
  EXPECT_EQ(XMLDecoder::unSerialize(static_cast<CNMessageBase*>(nullptr), text, 0), kXmlErrNullArg);
  // The casts select the overload under test: messages are taken by reference or pointer and texts
  // as std::string or C string, and a bare nullptr would not say which is meant.
  EXPECT_EQ(XMLDecoder::unSerialize(any, static_cast<const char*>(nullptr), 0), kXmlErrNullArg);
  EXPECT_EQ(XMLEncoder::serialize(static_cast<const CNMessageBase*>(nullptr), text, 0),
            kXmlErrNullArg);
}

// A decoded message, nested in a list or on its own, with as many fields as
// it holds room for or fewer, takes more fields afterwards, before, between
// and after the decoded ones, and keeps every value.
TEST(XmlDecode, ADecodedMessageTakesMoreFieldsAnywhere) {
  // Starts with messages of one to four decoded fields, so the additions below meet messages of
  // different sizes, those that have to grow included.
  for (int fields = 1; fields <= 4; ++fields) {
    SCOPED_TRACE(fields);
    UpdatePatches::BinaryV11 file;
    file.setChecksum("0x1234");
    if (fields > 1) file.setRelativePath("a/b/c.bin");
    if (fields > 2) file.setUpdatesType("full");
    if (fields > 3) file.setName("c.bin");
    UpdatePatches::OSConfig os;
    os.setOsId(3);
    os.makeLooseUpdates()->push_back(file);
    std::string text;
    ASSERT_EQ(XMLEncoder::serialize(os, text, false), 0);
    UpdatePatches::OSConfig decoded;
    ASSERT_EQ(XMLDecoder::unSerialize(decoded, text, nullptr), 0);
    ASSERT_TRUE(decoded == os);
    // Points at the entry inside decoded's list. It is used again after decoded itself has taken a
    // new field, which therefore must not move the entry.
    UpdatePatches::BinaryV11* inList = decoded.getLooseUpdates()->at<UpdatePatches::BinaryV11>(0);
    ASSERT_NE(inList, nullptr);
    inList->setOsIdText("linux");
    inList->setTransactionId(77);
    // This field was decoded, so the call replaces its value, while the two calls before it add
    // fields. Both ways of changing a decoded message are covered.
    inList->setChecksum("0x5678");
    decoded.setResultCode(9);
    // The original gets the same changes as the decoded message. The comparison below then covers
    // the fields that are not read one by one, such as the updates type.
    os.setResultCode(9);
    os.getLooseUpdates()->at<UpdatePatches::BinaryV11>(0)->setOsIdText("linux");
    os.getLooseUpdates()->at<UpdatePatches::BinaryV11>(0)->setTransactionId(77);
    os.getLooseUpdates()->at<UpdatePatches::BinaryV11>(0)->setChecksum("0x5678");
    EXPECT_TRUE(decoded == os);
    EXPECT_EQ(inList->getChecksum(), "0x5678");
    EXPECT_EQ(inList->getOsIdText(), "linux");
    EXPECT_EQ(inList->getTransactionId(), 77);
    // Fields that were in the text keep their values through the additions; those left out for a
    // smaller count are still unset and read as "".
    EXPECT_EQ(inList->getRelativePath(), fields > 1 ? "a/b/c.bin" : "");
    EXPECT_EQ(inList->getName(), fields > 3 ? "c.bin" : "");
  }
}

TEST(XmlEncode, MessageWithoutClassIsRefused) {
  CNMessageBase unknownId(0x17, 0x7fff);  // not in the catalogue
  EXPECT_FALSE(unknownId.isValid());
  // The string starts with content so that the check for an empty text proves the encoder clears
  // its output on refusal. A message decoded from an unknown tag differs from this one: it keeps
  // that tag and can be encoded.
  std::string text = "left over";
  CTqError e = kwxml::Encode(unknownId, text);
  EXPECT_EQ(e.GetErrorCode(), kXmlErrNoClass);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(unknownId.serialize(text), kXmlErrNoClass);
}

TEST(XmlEncode, FlagsAndDeclaration) {
  UpdatePatches::BinaryInfo info;
  UpdatePatches::BSInfoV11 bs;
  bs.setName("ThirdPartyPackage");
  info.addBinarySets(bs);
  EncodingFlags flags = EncodingFlags::Default();
  // The default form has no declaration, since an encoded message begins directly with its msg
  // element; only this flag adds one, and the decoders accept the text with or without it.
  flags.writeDeclaration = true;
  XMLEncoder encoder(flags, 0);
  std::string text;
  ASSERT_EQ(encoder.encode(info, text), 0);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix that does not scan the rest of the text.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><msg tag=\"0x1752d86f\"", 0), 0u)
      << text;
  std::unique_ptr<CNMessageBase> back = DecodeOrFail(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == info);
  CTqString asTqString;
  EXPECT_EQ(XMLEncoder::serialize(info, asTqString, 0), 0);
  // Encoding and decoding have already worked above by the time these are called, and both calls
  // must still report success.
  EXPECT_EQ(XMLSerializationSupport::initialize(), 0);
  EXPECT_EQ(XMLDecoder::initialize(), 0);
}

}  // namespace
