// The run-time registry of the message catalogue (KwMessages.def): class
// entries by index, tag, class id and name, the factory of typed messages and
// the registration of the message families.
#include "platform/KwMessages.h"

#include <atomic>
#include <typeinfo>
#include <unordered_map>

namespace {

// Table entries store a plain function pointer, so this template supplies one per class. The
// object comes back as an owning raw pointer, which KwCreateMessage wraps in a unique_ptr at once.
template <class T>
CNMessageBase* KwMake() {
  return new T();
}

// Field tables, one per class, each closed by an empty entry.
#define KW_MESSAGE(NS, CLS, SUB, NUM, TAG, ORIGIN) const KwFieldDef kF_##NS##_##CLS[] = {
#define KW_INT(ACC, NAME, ID, IX, SL, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::Int64, ID, IX, SL, 0, 0, ORIGIN},
#define KW_TEXT(ACC, NAME, ID, IX, SL, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::Text, ID, IX, SL, 0, 0, ORIGIN},
#define KW_ENC(ACC, NAME, ID, IX, SL, ENC, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::Enciphered, ID, IX, SL, 0, ENC, ORIGIN},
// For object and object-list fields the seventh value is the tag of the element class. The other
// kinds put 0 there, and only KW_ENC fills the eighth, with its default cipher type.
#define KW_OBJ(ACC, NAME, ID, IX, SL, EC, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::Object, ID, IX, SL, EC::kTag, 0, ORIGIN},
#define KW_OBJLIST(ACC, NAME, ID, IX, SL, EC, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::ObjectList, ID, IX, SL, EC::kTag, 0, ORIGIN},
#define KW_TEXTLIST(ACC, NAME, ID, IX, SL, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::TextList, ID, IX, SL, 0, 0, ORIGIN},
#define KW_INTLIST(ACC, NAME, ID, IX, SL, ORIGIN) \
  {#ACC, #NAME, KwFieldKind::IntList, ID, IX, SL, 0, 0, ORIGIN},
// Expands to nothing because an alias only forwards to another field's accessors, so it has no
// table entry of its own.
#define KW_ALIAS(KIND, AL, ACC)
// The closing entry has a null name and kind None. The class table subtracts it from the field
// count, so a class with no fields still has a valid one-element array and a count of 0.
#define KW_END(NS, CLS)                                     \
  { nullptr, nullptr, KwFieldKind::None, 0, 0, 0, 0, 0, 0 } \
  }                                                         \
  ;
#include "platform/KwMessages.def"
#undef KW_MESSAGE
#undef KW_INT
#undef KW_TEXT
#undef KW_ENC
#undef KW_OBJ
#undef KW_OBJLIST
#undef KW_TEXTLIST
#undef KW_INTLIST
#undef KW_ALIAS
#undef KW_END

// The class table, in the order of KwClassIdx. Constant-initialised, so typed
// messages can be built during the start-up of any other module.
#define KW_MESSAGE(NS, CLS, SUB, NUM, TAG, ORIGIN)   \
  {#NS,                                              \
   #CLS,                                             \
   #NS "::" #CLS,                                    \
   SUB,                                              \
   NUM,                                              \
   TAG,                                              \
   ORIGIN,                                           \
   kF_##NS##_##CLS,                                  \
   sizeof(kF_##NS##_##CLS) / sizeof(KwFieldDef) - 1, \
   &KwMake<NS::CLS>,                                 \
   &typeid(NS::CLS)},
// The field macros expand to nothing here, so this pass over the catalogue leaves one entry per
// class.
#define KW_INT(...)
#define KW_TEXT(...)
#define KW_ENC(...)
#define KW_OBJ(...)
#define KW_OBJLIST(...)
#define KW_TEXTLIST(...)
#define KW_INTLIST(...)
#define KW_ALIAS(...)
#define KW_END(...)
const KwClassDef kClasses[] = {
#include "platform/KwMessages.def"
};
#undef KW_MESSAGE
#undef KW_INT
#undef KW_TEXT
#undef KW_ENC
#undef KW_OBJ
#undef KW_OBJLIST
#undef KW_TEXTLIST
#undef KW_INTLIST
#undef KW_ALIAS
#undef KW_END

constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);
// KwClassDefAt uses a KwClassIdx value directly as a subscript, so enum and table must match. Both
// expand the same catalogue; this check compares their sizes, not their order.
static_assert(kClassCount == static_cast<size_t>(KwClassIdx::Count), "catalogue index out of step");

// The maps point into kClasses, which has static storage, so the pointers stay valid. emplace
// keeps the existing entry when a key repeats, so the earlier class in the catalogue wins.
struct Index {
  std::unordered_map<uint32_t, const KwClassDef*> byTag;
  std::unordered_map<uint32_t, const KwClassDef*> byId;  // (subsystem << 24) | number
  std::unordered_map<std::string, const KwClassDef*> byName;

  Index() {
    for (const KwClassDef& c : kClasses) {
      byTag.emplace(c.tag, &c);
      byId.emplace(Key(c.subsystem, c.number), &c);
      byName.emplace(c.fullName, &c);
    }
  }
  // Packs the pair into one integer: subsystem 0x17 and number 0x3c give 0x1700003c. Higher bits
  // are masked off, so callers must check ranges first if they want no false match.
  static uint32_t Key(int subsystem, int number) {
    return (static_cast<uint32_t>(subsystem & 0xff) << 24) |
           (static_cast<uint32_t>(number) & 0xffffff);
  }
};

const Index& TheIndex() {
  static const Index index;  // built once, thread-safe
  return index;
}

// Static storage starts out as false. The 256 slots cover every value that the 0xff mask can give.
std::atomic<bool> g_registered[256];

}  // namespace

// Reads the constant table and not TheIndex(), so the constructors of typed messages need no
// lookup maps. KwClassIdx::Count and anything above it give null.
const KwClassDef* KwClassDefAt(KwClassIdx idx) {
  size_t i = static_cast<size_t>(idx);
  return i < kClassCount ? &kClasses[i] : nullptr;
}

size_t KwClassCount() {
  return kClassCount;
}

const KwClassDef* KwClassAt(size_t i) {
  return i < kClassCount ? &kClasses[i] : nullptr;
}

const KwClassDef* KwFindClassByTag(uint32_t tag) {
  const auto& m = TheIndex().byTag;
  auto it = m.find(tag);
  return it == m.end() ? nullptr : it->second;
}

const KwClassDef* KwFindClassById(int subsystem, int number) {
  // Without this check Key would fold 0x117 onto 0x17 and return a class of another subsystem.
  if (subsystem < 0 || subsystem > 0xff || number < 0 || number > 0xffffff) return nullptr;
  const auto& m = TheIndex().byId;
  auto it = m.find(Index::Key(subsystem, number));
  return it == m.end() ? nullptr : it->second;
}

const KwClassDef* KwFindClassByName(const std::string& fullName) {
  const auto& m = TheIndex().byName;
  auto it = m.find(fullName);
  return it == m.end() ? nullptr : it->second;
}

// Does not return null for an unknown tag: the result is then a generic message built with that
// tag, or a default-constructed one for tag 0. The catalogue is asked first in either case.
std::unique_ptr<CNMessageBase> KwCreateMessage(uint32_t tag) {
  const KwClassDef* def = KwFindClassByTag(tag);
  if (def) return std::unique_ptr<CNMessageBase>(def->create());
  if (tag == 0) return std::make_unique<CNMessageBase>();
  return std::make_unique<CNMessageBase>(CNMessageBase::ByTag(), tag);
}

// Unlike the overload by tag, this one returns null for an id that is not in the catalogue.
std::unique_ptr<CNMessageBase> KwCreateMessage(int subsystem, int number) {
  const KwClassDef* def = KwFindClassById(subsystem, number);
  return def ? std::unique_ptr<CNMessageBase>(def->create()) : nullptr;
}

void KwRegisterSubsystem(int subsystem) {
  TheIndex();  // the first registration builds the lookup tables
  // The release store pairs with the acquire load in KwIsSubsystemRegistered, so a thread that
  // sees true also sees the finished index. Repeating a registration stores the same value again.
  g_registered[subsystem & 0xff].store(true, std::memory_order_release);
}

// Only the low eight bits count, so -1 reads slot 255. The lookups and factories above do not
// consult this flag.
bool KwIsSubsystemRegistered(int subsystem) {
  return g_registered[subsystem & 0xff].load(std::memory_order_acquire);
}

// The registration of each message family, NS::RegisterSubsystem(): its
// subsystem id.
#define KW_FAMILY_REGISTRATION(NS, SUBSYSTEM) \
  namespace NS {                              \
  int RegisterSubsystem() {                   \
    KwRegisterSubsystem(SUBSYSTEM);           \
    return 0;                                 \
  }                                           \
  }
// Must stand at global scope to define the functions declared in the header.
// UpdatePatches::RegisterSubsystem(), for example, sets slot 0x17, which is 23.
KW_FAMILY_REGISTRATION(UpdatePatches, 0x17)
KW_FAMILY_REGISTRATION(KWInstallManager, 0x08)
KW_FAMILY_REGISTRATION(CNSession, 0x09)
KW_FAMILY_REGISTRATION(TMMsg, 0x0c)
KW_FAMILY_REGISTRATION(EVGui, 0x0d)
KW_FAMILY_REGISTRATION(App, 0x1e)
KW_FAMILY_REGISTRATION(KwEntities, 0x12)
KW_FAMILY_REGISTRATION(KwSecurity, 0x14)
#undef KW_FAMILY_REGISTRATION
