// The message base: fields by id, kinds the catalogue declares, deep copies,
// and the readable text that never shows an enciphered field.
#include "platform/CNMessageBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"

namespace {

// Checks three ways to build a message: from a subsystem and a number, with nothing, and from a
// whole tag. In each row the tag's top byte equals the subsystem, as 0x17 in 0x17bd7318, but the
// lower 24 bits are not the message number (0x3c there), so the expected tags are spelled out and
// not computed.
TEST(CNMessageBase, ClassIdConstructorAndTags) {
  struct Case {
    int subsystem;
    int number;
    uint32_t tag;
    const char* name;
  };
  const Case cases[] = {
      {0x17, 0x3c, 0x17bd7318, "UpdatePatches::GenericResponse"},
      {0x17, 0x74, 0x17d3b2fe, "UpdatePatches::UpdateJMStatus"},
      {0x09, 0x82, 0x091fd4fa, "CNSession::kwsClientFolders"},
      {0x08, 0x08, 0x085fa552, "KWInstallManager::ClientSetup"},
      {0x0c, 0x106, 0x0cbcae72, "TMMsg::JobOption"},
      {0x1e, 0x179, 0x1ec45dcb, "App::RegistryKeyInfoList"},
      {0x14, 0x00, 0x148f63a6, "KwSecurity::Credentials"},
  };
  for (const Case& c : cases) {
    CNMessageBase m(c.subsystem, c.number);
    EXPECT_EQ(m.getTagID(), c.tag) << c.name;
    EXPECT_STREQ(m.getTagName(), c.name);
    EXPECT_EQ(m.getSubsystemId(), c.subsystem);
    EXPECT_EQ(m.getMessageNumber(), c.number);
    EXPECT_TRUE(m.isValid());
  }
  // A message built with no ids has tag 0 and an empty name. The name must not be null, since
  // EXPECT_STREQ tells a null pointer from "".
  CNMessageBase none;
  EXPECT_EQ(none.getTagID(), 0u);
  EXPECT_STREQ(none.getTagName(), "");
  CNMessageBase byTag(CNMessageBase::ByTag(), 0x09000102);
  EXPECT_STREQ(byTag.getTagName(), "CNSession::Disconnect");
}

// One field can be reached by the long form with the tag, by its id alone, or by the typed
// accessor. The checks write through one form and read through another, so a form that kept its
// own storage would fail.
TEST(CNMessageBase, AccessorFormsReachTheSameField) {
  UpdatePatches::GenericResponse m;
  const uint32_t tag = UpdatePatches::GenericResponse::kTag;
  EXPECT_FALSE(m.isSet(2, 2, tag, 0x9cb015));
  EXPECT_TRUE(m.setint64(2, 2, tag, 0x9cb015, -7));
  EXPECT_TRUE(m.isSet(0x9cb015));
  EXPECT_EQ(m.getint64(0x9cb015), -7);
  EXPECT_EQ(m.getErrorCode(), -7);
  EXPECT_TRUE(m.setstring(3, 3, tag, 0xb7ecdf, "oops"));
  EXPECT_EQ(m.getstring(0xb7ecdf), "oops");
  EXPECT_EQ(m.getErrorMessage(), "oops");
  // After unset the getter returns 0, which is also a legal value. Only the isSet calls tell a
  // field that is missing from one that holds 0.
  m.unset(2, 2, tag, 0x9cb015);
  EXPECT_FALSE(m.isSetErrorCode());
  EXPECT_EQ(m.getErrorCode(), 0);
}

// The kind declared for a field is enforced when it is written, on the message and on the lists
// inside it. Callers have to check the result of a setter, because a refused write is reported
// only by false or a null pointer.
TEST(CNMessageBase, DeclaredKindsAreKept) {
  UpdatePatches::CacheOpReq m;
  // errorCode is declared an integer: a text is refused and nothing changes.
  EXPECT_FALSE(m.setstring(0x9cb015, "0"));
  EXPECT_FALSE(m.isSet(0x9cb015));
  // This form hands back a list to fill in, so a refusal has to be a null pointer. Code that uses
  // it must check before it dereferences.
  EXPECT_EQ(m.setliststring(0x9cb015), nullptr);
  // remClientInfo holds a RemClientInfo: another class is refused.
  EXPECT_FALSE(m.setobject(0x12f3cb, UpdatePatches::GenericResponse()));
  EXPECT_FALSE(m.isSetRemClientInfo());
  EXPECT_TRUE(m.setRemClientInfo(UpdatePatches::RemClientInfo()));
  // releaseFilesList holds FilesForRel entries only.
  EXPECT_EQ(m.addlistobject(0x2e80b7, UpdatePatches::File()), nullptr);
  EXPECT_NE(m.addReleaseFilesList(UpdatePatches::FilesForRel()), nullptr);
  // The list itself keeps the class rule, so pushing through the pointer got from the message does
  // not get round it. The refused File leaves the size at 1.
  EXPECT_EQ(m.getReleaseFilesList()->push_back(UpdatePatches::File()), nullptr);
  EXPECT_EQ(m.getReleaseFilesList()->size(), 1u);
  // A getter of another kind reads the field as unset.
  m.setErrorCode(4);
  // A mismatched read gives the same "" or null as an unset field. Use fieldKind to tell the two
  // apart.
  EXPECT_EQ(m.getstring(0x9cb015), "");
  EXPECT_EQ(m.getObjectAccessor(0x9cb015), nullptr);
  // Undeclared ids take any kind, and a new kind replaces the old one.
  EXPECT_TRUE(m.setstring(0x123456, "a"));
  EXPECT_TRUE(m.setint64(0x123456, 9));
  EXPECT_EQ(m.fieldKind(0x123456), KwFieldKind::Int64);
  EXPECT_EQ(m.getstring(0x123456), "");
  // Field ids are 24-bit.
  EXPECT_FALSE(m.setint64(0x1000000, 1));
}

// Builds a message several levels deep, sends it through XML and reads it back with typed getters.
// Those getters work only if the decoder makes objects of the typed classes, so a fall back to
// plain base objects would show here as null pointers.
TEST(CNMessageBase, TypedAccessorsOfNestedObjectsAndLists) {
  UpdatePatches::PerformOperationOnRemoteClient op;
  op.setKind(0);
  op.setJobId(4711);
  // The make call puts an empty object in the field and returns a pointer to it. Op keeps
  // ownership, so later changes through client or auth are changes to op itself and need no set
  // call afterwards.
  UpdatePatches::RemClientInfo* client = op.makeRemClientInfo();
  ASSERT_NE(client, nullptr);
  client->setMangledName("host*client");
  client->setCachePath("/opt/kw/cache");
  client->setPathOsId(5);
  EXPECT_EQ(client->getBinarySetId(), 5);  // the second name of the same field
  KwSecurity::Credentials* auth = client->makeClientAuth();
  ASSERT_NE(auth, nullptr);
  auth->setUserName("root");
  auth->setPassword("enc:0011");

  KWInstallManager::ClientSetup setup;
  KWInstallManager::ClientsComposition comp;
  KWInstallManager::Components* components = comp.makeComponents();
  KWInstallManager::PackageInformation pkg;
  // The same pkg is reused for both entries, which works because adding stores a copy. For the
  // same reason comp has to be complete before it is added to setup, and setup before it is set on
  // op.
  for (int id : {1002, 1101}) {
    pkg.setPackageId(id);
    components->addPackages(pkg);
  }
  setup.addClientsComposition(comp);
  op.setClientSetup(setup);

  // Through the wire and back: every nested object is of its typed class again.
  std::string text;
  ASSERT_EQ(XMLEncoder::serialize(op, text, 0), 0);
  std::unique_ptr<CNMessageBase> decoded;
  ASSERT_FALSE(kwxml::Decode(text.data(), text.size(), decoded).IsError());
  // The cast is the real check on the decoder: it fails if a plain base object came back. The
  // pointer is borrowed, so decoded must outlive it.
  auto* back = dynamic_cast<UpdatePatches::PerformOperationOnRemoteClient*>(decoded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getJobId(), 4711);
  ASSERT_NE(back->getRemClientInfo(), nullptr);
  EXPECT_EQ(back->getRemClientInfo()->getCachePath(), "/opt/kw/cache");
  ASSERT_NE(back->getRemClientInfo()->getClientAuth(), nullptr);
  EXPECT_EQ(back->getRemClientInfo()->getClientAuth()->getPassword(), "enc:0011");
  // The encryption type travels with the value. Type 1, which setPassword gave the field, is still
  // there after decoding.
  EXPECT_EQ(back->getRemClientInfo()->getClientAuth()->getEncType(0x89ba9b), 1);
  // An object field that was not set reads as null, not as an empty object, even after the round
  // trip.
  EXPECT_EQ(back->getSourceClientInfo(), nullptr);
  KWInstallManager::ClientsComposition* c0 = back->getClientSetup()->getClientsCompositionAt(0);
  ASSERT_NE(c0, nullptr);
  // Only one composition was added, so index 1 is past the end and gives null where a plain vector
  // access would be undefined.
  EXPECT_EQ(back->getClientSetup()->getClientsCompositionAt(1), nullptr);
  CNObjectList* pkgs = c0->getComponents()->getPackages();
  ASSERT_NE(pkgs, nullptr);
  ASSERT_EQ(pkgs->size(), 2u);
  // The typed at checks the class of the entry. Asking for index 1 as PackageInformation finds
  // package 1101, while the next line asks for the same entry as a File and gets null.
  EXPECT_EQ(pkgs->at<KWInstallManager::PackageInformation>(1)->getPackageId(), 1101);
  EXPECT_EQ(pkgs->at<UpdatePatches::File>(1), nullptr);  // another class

  // A plain base object of a catalogue class is stored as its typed class.
  UpdatePatches::PerformOperationOnRemoteClient plain;
  // The ids 0x17 and 0x4a belong to RemClientInfo, but this object is only a CNMessageBase.
  // Ownership moves into the field, so base must not be used after setobject.
  std::unique_ptr<CNMessageBase> base(new CNMessageBase(0x17, 0x4a));
  base->setstring(0xfef6c7, "/plain");
  ASSERT_TRUE(plain.setobject(0x874305, std::move(base)));
  ASSERT_NE(plain.getSourceClientInfo(), nullptr);
  EXPECT_EQ(plain.getSourceClientInfo()->getCachePath(), "/plain");
  // Lists do the same conversion as object fields: a base object with the right ids is accepted,
  // and the typed getter then finds it.
  ASSERT_NE(plain.makeRelatedOperations()->push_back(
                std::unique_ptr<CNMessageBase>(new CNMessageBase(0x17, 0x4d))),
            nullptr);
  EXPECT_NE(plain.getRelatedOperationsAt(0), nullptr);
  std::unique_ptr<CNMessageBase> byId = KwCreateMessage(0x17, 0x4a);
  EXPECT_NE(dynamic_cast<UpdatePatches::RemClientInfo*>(byId.get()), nullptr);
  // A number the catalogue does not hold gives null and not a generic message, so callers of the
  // factory must check the result.
  EXPECT_EQ(KwCreateMessage(0x17, 0x7fff), nullptr);

  // A received base message copied into its typed class.
  UpdatePatches::PerformOperationOnRemoteClient copy(*decoded);
  EXPECT_TRUE(copy == *back);
}

// Runs one nested message through four ways of copying, changes each copy at several depths, and
// checks that the original is untouched. Any level shared between the two would show as a change
// in the original's text.
TEST(CNMessageBase, DeepCopyIsIndependent) {
  UpdatePatches::FilesForRel original;
  original.setReleaseId(16);
  UpdatePatches::SPVersion sp;
  sp.setServicePack(32);
  original.setSpVersion(sp);
  UpdatePatches::FilesForOS os;
  os.setOsId(1);
  os.setBinarySetIds({1, 3});
  UpdatePatches::File f;
  f.setName("a.txt");
  os.addSpFiles(f);
  original.addOsFiles(os);
  original.setliststring(0x100001, {"x"});

  // Each way to copy is a lambda without captures, so it converts to a plain function pointer.
  // Returning the base type lets one loop check them all.
  struct Copier {
    const char* how;
    std::unique_ptr<CNMessageBase> (*make)(const UpdatePatches::FilesForRel&);
  };
  const Copier copiers[] = {
      {"copy constructor",
       [](const UpdatePatches::FilesForRel& o) {
         return std::unique_ptr<CNMessageBase>(new UpdatePatches::FilesForRel(o));
       }},
      {"assignment",
       [](const UpdatePatches::FilesForRel& o) {
         std::unique_ptr<UpdatePatches::FilesForRel> m(new UpdatePatches::FilesForRel);
         *m = o;
         return std::unique_ptr<CNMessageBase>(m.release());
       }},
      {"clone",
       [](const UpdatePatches::FilesForRel& o) {
         return std::unique_ptr<CNMessageBase>(o.clone());
       }},
      {"base assignment",
       [](const UpdatePatches::FilesForRel& o) {
         // Here the target is a plain base object, so no typed accessors exist on it. The checks
         // below therefore go by field id, and operator== has to compare content and not the C++
         // class.
         std::unique_ptr<CNMessageBase> m(new CNMessageBase);
         *m = o;
         return m;
       }},
  };
  // A snapshot taken before any copy is changed. Comparing text catches changes at every depth
  // that AsString prints.
  const std::string before = original.AsString();
  for (const Copier& c : copiers) {
    SCOPED_TRACE(c.how);
    std::unique_ptr<CNMessageBase> copy = c.make(original);
    ASSERT_TRUE(*copy == original);
    // Change everything reachable in the copy.
    copy->getObjectAccessor(0x2c6cab)->setint64(0x6ac599, 99);
    // Walks down the copy: the first OS entry, its list of integers, then the first file in its
    // nested list. Each step returns a pointer into the copy, so these edits reach the deepest
    // values held there.
    CNMessageBase* os0 = copy->getlistobject(0x1917d3)->at(0);
    os0->getlistint64(0xc8e8a7)->push_back(7);
    os0->getlistobject(0x3a08e9)->at(0)->setstring(0x24eeab, "changed");
    os0->addlistobject(0x3a08e9, UpdatePatches::File());
    copy->getliststring(0x100001)->clear();
    copy->setint64(0xb30f74, 17);
    EXPECT_FALSE(*copy == original);
    EXPECT_EQ(original.AsString(), before);
  }
  // clone keeps the dynamic class.
  std::unique_ptr<CNMessageBase> cl(original.clone());
  EXPECT_NE(dynamic_cast<UpdatePatches::FilesForRel*>(cl.get()), nullptr);
  // A message can hold a copy of itself.
  UpdatePatches::FilesForRel self;
  self.setReleaseId(1);
  // The argument is the message being changed, so its content must be copied before the new field
  // is stored. The nested copy then holds release id 1.
  EXPECT_TRUE(self.setobject(0x100002, self));
  EXPECT_EQ(self.getObjectAccessor(0x100002)->getint64(0xb30f74), 1);
}

// Fields come out in id order however they were set, and pointers to what they hold survive later
// inserts, an unset, a move and a swap. Code that keeps such pointers relies on this.
TEST(CNMessageBase, FieldsSetInAnyOrderAreKeptByIdAndWhatTheyHoldStaysPut) {
  // Undeclared ids of every kind, set in several orders.
  const std::string longText = "a text longer than the short inline form of a string";
  // Ascending, descending and mixed orders. The gaps at 0x100004, 0x100006 and 0x100008 leave room
  // for later inserts between existing fields.
  const std::vector<std::vector<uint32_t>> orders = {
      {0x100001, 0x100002, 0x100003, 0x100005, 0x100007, 0x100009},
      {0x100009, 0x100007, 0x100005, 0x100003, 0x100002, 0x100001},
      {0x100005, 0x100001, 0x100009, 0x100003, 0x100007, 0x100002},
  };
  for (const std::vector<uint32_t>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    UpdatePatches::GenericResponse m;
    for (uint32_t id : order) {
      switch (id) {
        case 0x100001:
          ASSERT_TRUE(m.setint64(id, -7));
          break;
        case 0x100002:
          ASSERT_TRUE(m.setstring(id, longText));
          break;
        case 0x100003:
          ASSERT_TRUE(m.setpstring(id, "secret", 2));
          break;
        case 0x100005: {
          UpdatePatches::File f;
          f.setName("nested.txt");
          ASSERT_TRUE(m.setobject(id, f));
          break;
        }
        case 0x100007:
          ASSERT_TRUE(m.setliststring(id, {"x", "y"}));
          break;
        case 0x100009:
          ASSERT_TRUE(m.setlistint64(id, {3, 4}));
          break;
      }
    }
    EXPECT_EQ(m.fieldIds(),
              (std::vector<uint32_t>{0x100001, 0x100002, 0x100003, 0x100005, 0x100007, 0x100009}));
    // What the fields hold, reached before more fields come and the message moves.
    std::vector<std::string>* texts = m.getliststring(0x100007);
    std::vector<int64_t>* ints = m.getlistint64(0x100009);
    CNMessageBase* nested = m.getObjectAccessor(0x100005);
    ASSERT_NE(texts, nullptr);
    ASSERT_NE(ints, nullptr);
    ASSERT_NE(nested, nullptr);
    // This and the inserts below may shift the stored fields around, so the three pointers taken
    // above must refer to storage that does not move with them.
    ASSERT_TRUE(m.addlistobject(0x100008, UpdatePatches::File()));
    CNObjectList* objects = m.getlistobject(0x100008);
    ASSERT_NE(objects, nullptr);

    m.unset(0x100003);
    EXPECT_FALSE(m.isSet(0x100003));
    EXPECT_TRUE(m.setint64(0x100000, 1));  // before every other field
    EXPECT_TRUE(m.setint64(0x100004, 4));  // where the unset one was
    EXPECT_TRUE(m.setstring(0x10000a, "last"));
    EXPECT_TRUE(m.setErrorCode(5));  // a declared field, after all of them
    UpdatePatches::GenericResponse moved(std::move(m));
    UpdatePatches::GenericResponse small;
    // Gives small one field of its own, so the swap can be seen in both directions: afterwards
    // moved must hold just 0x100006.
    small.setint64(0x100006, 6);
    moved.swapContent(small);  // now "small" holds them all
    const CNMessageBase& all = small;

    // Six ids were set at first. Dropping 0x100003 and adding 0x100000, 0x100004, 0x100008,
    // 0x10000a and 0x9cb015 makes ten.
    EXPECT_EQ(all.fieldIds(),
              (std::vector<uint32_t>{0x100000, 0x100001, 0x100002, 0x100004, 0x100005, 0x100007,
                                     0x100008, 0x100009, 0x10000a, 0x9cb015}));
    EXPECT_EQ(all.getint64(0x100000), 1);
    EXPECT_EQ(all.getint64(0x100001), -7);
    EXPECT_EQ(all.getstring(0x100002), longText);
    EXPECT_EQ(all.getint64(0x100004), 4);
    EXPECT_EQ(all.getstring(0x10000a), "last");
    EXPECT_EQ(all.getint64(0x9cb015), 5);
    EXPECT_EQ(all.fieldKind(0x100003), KwFieldKind::None);
    // Compares addresses, not contents: the list must be the very object reached before the move
    // and the swap.
    EXPECT_EQ(all.getliststring(0x100007), texts);
    EXPECT_EQ(*texts, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(all.getlistint64(0x100009), ints);
    EXPECT_EQ(*ints, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(all.getObjectAccessor(0x100005), nested);
    EXPECT_EQ(nested->getstring(0x24eeab), "nested.txt");
    EXPECT_EQ(all.getlistobject(0x100008), objects);
    EXPECT_EQ(objects->size(), 1u);
    EXPECT_EQ(moved.fieldIds(), (std::vector<uint32_t>{0x100006}));
    EXPECT_EQ(moved.getint64(0x100006), 6);

    // A copy holds the same, apart.
    CNMessageBase copy(all);
    EXPECT_TRUE(copy == all);
    copy.getliststring(0x100007)->push_back("z");
    copy.unset(0x100000);
    EXPECT_EQ(texts->size(), 2u);
    EXPECT_TRUE(all.isSet(0x100000));
    EXPECT_FALSE(copy == all);
  }
}

// Replacing a value has to release the old one and drop everything tied to its kind, including the
// encryption type.
TEST(CNMessageBase, AFieldSetAgainWithAnotherKindHoldsOnlyTheNewValue) {
  // One undeclared id takes every kind in turn, long texts among them (they
  // live on the heap: a text left behind or freed twice shows here or under
  // the address sanitizer).
  const std::string longText(200, 't');
  const std::string longSecret(100, 's');
  UpdatePatches::GenericResponse m;
  const uint32_t id = 0x100010;
  // The first round starts from an unset field, the second from the enciphered text the first one
  // left, so the opening setstring is tried on both.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(m.setstring(id, longText));
    EXPECT_EQ(m.fieldKind(id), KwFieldKind::Text);
    ASSERT_TRUE(m.setint64(id, 42));
    EXPECT_EQ(m.getint64(id), 42);
    EXPECT_EQ(m.getstring(id), "");
    ASSERT_TRUE(m.setpstring(id, longSecret, 2));
    EXPECT_EQ(m.getpstring(id), longSecret);
    EXPECT_EQ(m.getEncType(id), 2);
    EXPECT_EQ(m.getstring(id), "");  // a text of another kind is not a plain text
    ASSERT_TRUE(m.setstring(id, longText));
    EXPECT_EQ(m.getstring(id), longText);
    // The type 2 set just before must not linger once the field holds plain text.
    EXPECT_EQ(m.getEncType(id), 0);
    ASSERT_TRUE(m.setliststring(id, {longText, "b"}));
    EXPECT_EQ(m.getstring(id), "");
    EXPECT_EQ(*m.getliststring(id), (std::vector<std::string>{longText, "b"}));
    UpdatePatches::File f;
    f.setName(longText);
    ASSERT_TRUE(m.setobject(id, f));
    ASSERT_NE(m.getObjectAccessor(id), nullptr);
    EXPECT_EQ(m.getObjectAccessor(id)->getstring(0x24eeab), longText);
    // With no type given, setpstring uses 1, which the copy below confirms.
    ASSERT_TRUE(m.setpstring(id, longSecret));
    EXPECT_EQ(m.getObjectAccessor(id), nullptr);
    // Copies and moves of a message whose field holds each kind of text.
    CNMessageBase copy(m);
    EXPECT_EQ(copy.getpstring(id), longSecret);
    EXPECT_EQ(copy.getEncType(id), 1);
    ASSERT_TRUE(copy.setstring(id, longText));
    CNMessageBase moved(std::move(copy));
    EXPECT_EQ(moved.getstring(id), longText);
    EXPECT_EQ(m.getpstring(id), longSecret);  // the first one is apart
  }

  // A tag the catalogue does not hold keeps its name through copies.
  CNMessageBase unknown(CNMessageBase::ByTag(), 0x17abcdef);
  CNMessageBase copied(unknown);
  CNMessageBase assigned;
  assigned = unknown;
  // Overwrites the source before the names are read. Since getTagName returns a C string, a copy
  // that pointed into the source's storage would be caught here.
  unknown = CNMessageBase();
  EXPECT_STREQ(copied.getTagName(), "Unknown(0x17abcdef)");
  EXPECT_STREQ(assigned.getTagName(), "Unknown(0x17abcdef)");
  EXPECT_STREQ(unknown.getTagName(), "");
}

// Places secrets at the top level, in nested objects, in an undeclared field and inside a list,
// because hiding has to work wherever AsString descends.
TEST(CNMessageBase, AsStringNeverShowsEncipheredFields) {
  const std::string secret = "Sup3r-S3cret!";
  const std::string phrase = "pass phrase 42";

  UpdatePatches::SeedUnixClientReq seed;
  seed.setUserName("admin");
  seed.setPassword(secret);
  seed.setSshKeyPassPhrase(phrase);
  // The two fields carry different encryption types, 1 and 2, and both have to be hidden.
  EXPECT_EQ(seed.getEncType(0x89ba9b), 1);
  EXPECT_EQ(seed.getEncType(0xe8ce12), 2);

  UpdatePatches::PerformOperationOnRemoteClient op;
  op.makeRemClientInfo()->makeClientAuth()->setPassword(secret);
  TMMsg::JobOption job;
  job.makeOptions()->makePushOptions()->makePushClientAuth()->setPassword(secret);
  UpdatePatches::GenericResponse generic;
  // The catalogue knows nothing of this id, so the field can be hidden only because of the kind it
  // was stored with.
  generic.setpstring(0x100001, secret);  // an undeclared enciphered field
  UpdatePatches::GenericResponse inList;
  inList.addlistobject(0x100002, seed);

  const CNMessageBase* messages[] = {&seed, &op, &job, &generic, &inList};
  for (const CNMessageBase* m : messages) {
    std::string s = m->AsString();
    SCOPED_TRACE(s);
    EXPECT_EQ(s.find(secret), std::string::npos);
    EXPECT_EQ(s.find(phrase), std::string::npos);
    // The marker must be present too. Without this, a message that lost the field altogether would
    // pass the two checks above.
    EXPECT_NE(s.find("<hidden>"), std::string::npos);
  }
  // Hiding must not spread to plain fields: the user name stays readable next to the hidden
  // password.
  EXPECT_NE(seed.AsString().find("userName=\"admin\""), std::string::npos);
}

// Declared fields print by name, undeclared ones by hex id. The list is set last but printed
// first, since 0x100001 is lower than the ids of errorCode and errorMessage. In the text, a quote
// becomes \" and the newline becomes \x0a, so the result stays on one line.
TEST(CNMessageBase, AsStringNamesFieldsAndEscapes) {
  UpdatePatches::GenericResponse m;
  m.setErrorCode(1);
  m.setErrorMessage("a \"b\"\n");
  m.setlistint64(0x100001, {1, -2});
  EXPECT_EQ(m.AsString(),
            "UpdatePatches::GenericResponse{0x100001=[1, -2], errorCode=1, errorMessage=\"a "
            "\\\"b\\\"\\x0a\"}");
}

}  // namespace
