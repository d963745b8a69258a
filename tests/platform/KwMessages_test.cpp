// The message catalogue: consistency of the table, every class through the
// wire, and the registration of the message families from many threads.
#include "platform/KwMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/XMLEncoder.h"

namespace {

// 32-bit FNV-1a, computed here so that derived tags and field ids are checked against a second
// calculation. Bytes are taken as unsigned char, since a sign-extended byte of 0x80 or more would
// change the upper bits of h. The product wraps modulo 2^32, as the hash requires.
uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

TEST(KwCatalogue, TableIsConsistent) {
  // Asserted first because the loop casts each index to KwClassIdx, which has a meaning only while
  // the table and the enum have the same length.
  ASSERT_EQ(KwClassCount(), static_cast<size_t>(KwClassIdx::Count));
  std::set<uint32_t> tags;
  std::set<std::pair<int, int>> ids;
  std::set<std::string> names;
  for (size_t i = 0; i < KwClassCount(); ++i) {
    const KwClassDef* c = KwClassAt(i);
    SCOPED_TRACE(c->fullName);
    // Table order must equal enum order: a row inserted in one place and not the other shows up
    // here. These lookups are compared as pointers, so each must give the table's own entry, not
    // an equal copy.
    EXPECT_EQ(c, KwClassDefAt(static_cast<KwClassIdx>(i)));
    EXPECT_TRUE(tags.insert(c->tag).second) << "tag used twice";
    EXPECT_TRUE(ids.insert({c->subsystem, c->number}).second) << "class id used twice";
    EXPECT_TRUE(names.insert(c->fullName).second);
    // For example, 0x17bd7318 >> 24 gives 0x17.
    EXPECT_EQ(c->tag >> 24, static_cast<uint32_t>(c->subsystem))
        << "top byte of the tag is the subsystem";
    EXPECT_EQ(std::string(c->fullName), std::string(c->ns) + "::" + c->cls);
    EXPECT_EQ(KwFindClassByTag(c->tag), c);
    EXPECT_EQ(KwFindClassById(c->subsystem, c->number), c);
    EXPECT_EQ(KwFindClassByName(c->fullName), c);
    if (c->origin & kwTagOurs) {
      // Tags flagged kwTagOurs hold the subsystem above the low 24 bits of the name's hash, so
      // renaming such a class changes its tag.
      EXPECT_EQ(c->tag, (uint32_t(c->subsystem) << 24) | (Fnv1a(c->fullName) & 0xffffff))
          << "derived tag rule";
    }
    if (c->origin & kwNumberOurs) {
      EXPECT_GE(c->number, 0xf00);
    }
    // Made anew for each class: field ids and names must be unique within a class, but may recur
    // in another.
    std::set<uint32_t> fieldIds;
    std::set<std::string> fieldNames;
    for (size_t f = 0; f < c->fieldCount; ++f) {
      const KwFieldDef& d = c->fields[f];
      SCOPED_TRACE(d.name);
      EXPECT_TRUE(fieldIds.insert(d.id).second) << "field id used twice";
      EXPECT_TRUE(fieldNames.insert(d.name).second) << "field name used twice";
      EXPECT_LE(d.id, 0xffffffu);
      EXPECT_EQ(c->findField(d.id), &d);
      EXPECT_NE(d.kind, KwFieldKind::None);
      if (d.kind == KwFieldKind::Object || d.kind == KwFieldKind::ObjectList) {
        // Zero means the table fixes no class for the nested object; FillAll then puts an
        // UpdatePatches::File there.
        if (d.elemTag != 0) {
          EXPECT_NE(KwFindClassByTag(d.elemTag), nullptr) << "nested class not in the catalogue";
        }
      } else {
        EXPECT_EQ(d.elemTag, 0u);
      }
      if (d.kind == KwFieldKind::Enciphered) {
        EXPECT_GT(d.encType, 0);
      }
      if (d.origin & kwFieldIdOurs) {
        // The class name is part of the hashed text, and no subsystem byte is added, so a derived
        // id stays within the 0xffffff limit checked above.
        EXPECT_EQ(d.id, Fnv1a(std::string(c->fullName) + "." + d.name) & 0xffffff)
            << "derived field id rule";
      }
    }
  }
  // Families and the session-level messages.
  for (uint32_t tag : {0x09000102u, 0x09000103u, 0x09000202u}) {
    const KwClassDef* c = KwFindClassByTag(tag);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ns, "CNSession");
  }
  // Lookups that match nothing must give null, even where the subsystem 0x17 itself exists, and a
  // negative subsystem must be refused in the same way.
  EXPECT_EQ(KwFindClassByTag(0x17ffffff), nullptr);
  EXPECT_EQ(KwFindClassById(0x17, 0xffffff), nullptr);
  EXPECT_EQ(KwFindClassById(-1, 0), nullptr);
}

TEST(KwCatalogue, TypedClassesMatchTheTable) {
  // A few classes as the callers give them; the typed constants and the table agree.
  EXPECT_EQ(UpdatePatches::GenericResponse::kTag, 0x17bd7318u);
  EXPECT_EQ(UpdatePatches::GenericResponse::kNumber, 0x3c);
  EXPECT_EQ(UpdatePatches::CacheOpReq::kTag, 0x17a9f8bbu);
  EXPECT_EQ(UpdatePatches::ReleaseInfo::kTag, 0x171c4d35u);
  EXPECT_EQ(CNSession::kwsFolderWhitelist::kTag, 0x09df88f9u);
  EXPECT_EQ(EVGui::PatchUAContentConfigs::kTag, 0x0d09508cu);
  EXPECT_EQ(App::AppCommunicationMessageReq::kTag, 0x1e57ec4cu);
  UpdatePatches::ClientVerifyResp resp;
  EXPECT_EQ(resp.getTagID(), UpdatePatches::ClientVerifyResp::kTag);
  EXPECT_STREQ(resp.getTagName(), "UpdatePatches::ClientVerifyResp");
  EXPECT_EQ(resp.classDef(), KwFindClassById(0x17, 0xcb));
  const KwFieldDef* f = resp.classDef()->findField(0x9cb015);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "errorCode");
  EXPECT_STREQ(f->accessor, "ErrorCode");
  EXPECT_EQ(f->kind, KwFieldKind::Int64);
}

// Fills every declared field of a message with a value of its kind.
void FillAll(CNMessageBase& m, int depth) {
  const KwClassDef* c = m.classDef();
  // A failed ASSERT leaves FillAll but not the test that called it.
  ASSERT_NE(c, nullptr);
  for (size_t i = 0; i < c->fieldCount; ++i) {
    const KwFieldDef& d = c->fields[i];
    bool ok = true;
    switch (d.kind) {
      case KwFieldKind::Int64:
        // Widened before the negation so that the value is truly negative: id 0x9cb015 gives
        // -10268693. Ids differ within a class, so two mixed-up integer fields would be noticed.
        ok = m.setint64(d.id, -static_cast<int64_t>(d.id));
        break;
      case KwFieldKind::Text:
        // Markup characters and a trailing line feed must survive the encoding.
        ok = m.setstring(d.id, std::string(d.name) + " <&>\n");
        break;
      case KwFieldKind::Enciphered:
        ok = m.setpstring(d.id, "cipher", d.encType);
        break;
      case KwFieldKind::TextList:
        // The empty first element checks that the list keeps its length and its empty entries.
        ok = m.setliststring(d.id, {"", d.name});
        break;
      case KwFieldKind::IntList:
        ok = m.setlistint64(d.id, {1, -1});
        break;
      case KwFieldKind::Object: {
        std::unique_ptr<CNMessageBase> o =
            KwCreateMessage(d.elemTag ? d.elemTag : UpdatePatches::File::kTag);
        // The depth limit ends the recursion for classes that nest themselves. From a call at
        // depth 0, objects are filled at depths 1 and 2; those below are created but left
        // unfilled, and lists met at depth 2 stay empty. Filling comes before the move, which
        // gives up o.
        if (depth < 2) FillAll(*o, depth + 1);
        ok = m.setobject(d.id, std::move(o));
        break;
      }
      case KwFieldKind::ObjectList: {
        CNObjectList* l = m.setlistobject(d.id);
        ok = l != nullptr;
        if (l && depth < 2) {
          std::unique_ptr<CNMessageBase> o =
              KwCreateMessage(d.elemTag ? d.elemTag : UpdatePatches::File::kTag);
          FillAll(*o, depth + 1);
          ok = l->push_back(std::move(o)) != nullptr;
        }
        break;
      }
      default:
        break;
    }
    EXPECT_TRUE(ok) << c->fullName << "." << d.name;
  }
}

TEST(KwCatalogue, EveryClassRoundTrips) {
  for (size_t i = 0; i < KwClassCount(); ++i) {
    const KwClassDef* c = KwClassAt(i);
    SCOPED_TRACE(c->fullName);
    std::unique_ptr<CNMessageBase> m(c->create());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getTagID(), c->tag);
    EXPECT_EQ(m->classDef(), c);
    // The class-id constructor makes the same class.
    CNMessageBase byId(c->subsystem, c->number);
    EXPECT_EQ(byId.getTagID(), c->tag);
    FillAll(*m, 0);
    // Equal counts show that every declared field was set, so the comparison after decoding covers
    // them all.
    EXPECT_EQ(m->fieldCount(), c->fieldCount);
    std::string text;
    CTqError e = kwxml::Encode(*m, text);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    std::unique_ptr<CNMessageBase> back;
    e = kwxml::Decode(text.data(), text.size(), back);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(*back == *m);
    // Dereferencing gives the dynamic types, so Decode must have built the same derived class, not
    // just a message with equal fields.
    EXPECT_EQ(typeid(*back), typeid(*m));
    EXPECT_FALSE(back->AsString().empty());
  }
}

TEST(KwCatalogue, RegisterSubsystemFromManyThreads) {
  using Reg = int (*)();
  const Reg regs[] = {&UpdatePatches::RegisterSubsystem, &KWInstallManager::RegisterSubsystem,
                      &CNSession::RegisterSubsystem,     &TMMsg::RegisterSubsystem,
                      &EVGui::RegisterSubsystem,         &App::RegisterSubsystem,
                      &KwEntities::RegisterSubsystem,    &KwSecurity::RegisterSubsystem};
  UpdatePatches::UpgradeCheckResp sample;
  sample.setUpgradeNeeded(1);
  sample.setErrorText("none");
  std::string text;
  // Encoded once before the threads start; they share the text and sample and only read them.
  ASSERT_EQ(XMLEncoder::serialize(sample, text, 0), 0);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t k = 0; k < sizeof(regs) / sizeof(regs[0]); ++k) {
          // Each thread starts at another place in the list: with t = 3 it begins at regs[3] and
          // wraps to regs[0] at k = 5. Threads t and t + 8 share an order, so the same function is
          // also called at about the same time.
          if (regs[(k + t) % (sizeof(regs) / sizeof(regs[0]))]() != 0) ++failures;
        }
        std::unique_ptr<CNMessageBase> m;
        // By now this thread has registered every family in regs. The null test must precede the
        // dereference.
        if (kwxml::Decode(text.data(), text.size(), m).IsError() || !m || *m != sample) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int sub : {0x17, 0x08, 0x09, 0x0c, 0x0d, 0x1e, 0x12, 0x14})
    EXPECT_TRUE(KwIsSubsystemRegistered(sub)) << sub;
  EXPECT_EQ(UpdatePatches::RegisterSubsystem(), 0);  // and again
}

}  // namespace
