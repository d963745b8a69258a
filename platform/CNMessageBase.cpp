// The platform's XML message base: fields by id, deep copies, readable text.
#include "platform/CNMessageBase.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/XMLEncoder.h"

// Keeps a message as a class tag and a table of fields sorted by id, where a field holds one value
// of one kind. Setters go through prepare, which checks the catalogue's declared kind and finds or
// inserts the field; getters go through find and yield zero, empty or null when the field is
// absent or of another kind. Nested objects and lists are owned by their field and copied deeply.
// A message may also hold a share of a memory budget, given back after its fields are freed.
const char* KwFieldKindName(KwFieldKind kind) {
  switch (kind) {
    case KwFieldKind::Int64:
      return "int";
    case KwFieldKind::Text:
      return "text";
    case KwFieldKind::Enciphered:
      return "enciphered text";
    case KwFieldKind::Object:
      return "object";
    case KwFieldKind::ObjectList:
      return "object list";
    case KwFieldKind::TextList:
      return "text list";
    case KwFieldKind::IntList:
      return "int list";
    default:
      return "none";
  }
}

// Scans the class's declared fields one by one, so their order in the catalogue does not matter
// here. Null means that the class does not declare the id, which callers treat as "no restriction"
// rather than as an error.
const KwFieldDef* KwClassDef::findField(uint32_t fieldId) const {
  for (size_t i = 0; i < fieldCount; ++i) {
    if (fields[i].id == fieldId) return &fields[i];
  }
  return nullptr;
}

// The new message is created from the tag and then filled, so the copy gets the C++ class that
// belongs to the tag, even when the source is a plain CNMessageBase carrying that tag.
std::unique_ptr<CNMessageBase> KwCopyMessage(const CNMessageBase& message) {
  std::unique_ptr<CNMessageBase> copy = KwCreateMessage(message.getTagID());
  copy->assignFrom(message);
  return copy;
}

std::unique_ptr<CNMessageBase> KwTypedMessage(std::unique_ptr<CNMessageBase> message) {
  if (!message) return message;
  const KwClassDef* def = message->classDef();
  // A message whose C++ class differs from the one the catalogue names for its tag is replaced by
  // a copy of the right class; one that already matches, or has no class known, is passed on
  // without copying. The original is freed when it has been copied.
  if (def && def->type && typeid(*message) != *def->type) return KwCopyMessage(*message);
  return message;
}

// ---------------------------------------------------------------- CNObjectList

CNObjectList::CNObjectList(const CNObjectList& other) : m_elemTag(other.m_elemTag) {
  m_items.reserve(other.m_items.size());
  // Items are copied deeply, so the two lists share no message. The element tag comes along, and
  // the copy accepts the same messages as the source.
  for (const auto& item : other.m_items) m_items.push_back(KwCopyMessage(*item));
}

CNObjectList& CNObjectList::operator=(const CNObjectList& other) {
  if (this != &other) {
    // The copy is complete before this list changes, so an exception while copying leaves the old
    // items in place.
    CNObjectList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CNObjectList::~CNObjectList() = default;

// An index past the end gives null. The list keeps ownership, and the message can be changed
// through the pointer although the method is const.
CNMessageBase* CNObjectList::at(size_t i) const {
  return i < m_items.size() ? m_items[i].get() : nullptr;
}

CNMessageBase* CNObjectList::push_back(const CNMessageBase& message) {
  // An element tag of 0 accepts messages of any class; otherwise a message with another tag is
  // refused with null and the list stays as it was.
  if (m_elemTag != 0 && message.getTagID() != m_elemTag) return nullptr;
  m_items.push_back(KwCopyMessage(message));
  // The items are held by pointer, so the returned address stays good when the vector grows, until
  // this item is erased or the list is destroyed.
  return m_items.back().get();
}

CNMessageBase* CNObjectList::push_back(std::unique_ptr<CNMessageBase> message) {
  if (!message) return nullptr;
  // Ownership was passed in, so a refused message is freed rather than handed back to the caller.
  if (m_elemTag != 0 && message->getTagID() != m_elemTag) return nullptr;
  m_items.push_back(KwTypedMessage(std::move(message)));
  return m_items.back().get();
}

void CNObjectList::erase(size_t i) {
  if (i < m_items.size()) m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
}

bool CNObjectList::operator==(const CNObjectList& other) const {
  if (m_items.size() != other.m_items.size()) return false;
  for (size_t i = 0; i < m_items.size(); ++i) {
    // Compares the messages and not the pointers, pair by pair; the same items in another order
    // make the lists unequal. The element tag is not compared.
    if (*m_items[i] != *other.m_items[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------- fields

namespace {
// Ends the life of a field's value by its deduced type. It is called from dropValue, which picks
// the value that kind says is alive.
template <class T>
void Destroy(T& value) noexcept {
  value.~T();
}

// A copy of the name of a tag the catalogue does not hold (null for none).
std::unique_ptr<std::string> CopyOfName(const std::unique_ptr<std::string>& name) {
  return name ? std::make_unique<std::string>(*name) : nullptr;
}
}  // namespace

CNMessageBase::Field::Field(const Field& other) : id(other.id), encType(other.encType), i(0) {
  // The copy is made first; kind is set once the value is in place.
  switch (other.kind) {
    case KwFieldKind::Text:
    case KwFieldKind::Enciphered:
      new (&s) std::string(other.s);
      break;
    case KwFieldKind::Object: {
      std::unique_ptr<CNMessageBase> copy;
      // A null object stays null in the copy; a present one is copied deeply so that the two
      // fields own separate messages.
      if (other.obj) copy = KwCopyMessage(*other.obj);
      new (&obj) std::unique_ptr<CNMessageBase>(std::move(copy));
      break;
    }
    case KwFieldKind::ObjectList: {
      std::unique_ptr<CNObjectList> copy;
      if (other.objs) copy = std::make_unique<CNObjectList>(*other.objs);
      new (&objs) std::unique_ptr<CNObjectList>(std::move(copy));
      break;
    }
    case KwFieldKind::TextList: {
      // A list whose vector has been moved away is copied as an empty vector, so a copied list
      // field has a vector to work on. Comparison treats a missing vector and an empty one as
      // equal.
      std::unique_ptr<std::vector<std::string>> copy(
          other.texts ? new std::vector<std::string>(*other.texts)
                      : new std::vector<std::string>());
      new (&texts) std::unique_ptr<std::vector<std::string>>(std::move(copy));
      break;
    }
    case KwFieldKind::IntList: {
      std::unique_ptr<std::vector<int64_t>> copy(other.ints ? new std::vector<int64_t>(*other.ints)
                                                            : new std::vector<int64_t>());
      new (&ints) std::unique_ptr<std::vector<int64_t>>(std::move(copy));
      break;
    }
    default:
      i = other.i;
      break;
  }
  kind = other.kind;
}

CNMessageBase::Field::Field(Field&& other) noexcept : id(other.id), encType(other.encType), i(0) {
  takeValue(other);
}

CNMessageBase::Field& CNMessageBase::Field::operator=(Field&& other) noexcept {
  if (this != &other) {
    // The old value is destroyed before the new one is built in its place, because takeValue
    // constructs without looking at what was there.
    dropValue();
    id = other.id;
    encType = other.encType;
    takeValue(other);
  }
  return *this;
}

void CNMessageBase::Field::dropValue() noexcept {
  switch (kind) {
    case KwFieldKind::Text:
    case KwFieldKind::Enciphered:
      Destroy(s);
      break;
    case KwFieldKind::Object:
      Destroy(obj);
      break;
    case KwFieldKind::ObjectList:
      Destroy(objs);
      break;
    case KwFieldKind::TextList:
      Destroy(texts);
      break;
    case KwFieldKind::IntList:
      Destroy(ints);
      break;
    default:
      break;
  }
  // With the kind set back to none, a second dropValue does nothing and the field is ready for
  // takeValue or reset to construct a new value.
  kind = KwFieldKind::None;
  i = 0;
}

// Moves the value out of other, which keeps its kind so that its own destructor still ends the
// life of the emptied string or pointer. The caller must have made this field of no kind,
// otherwise the value it held would be overwritten without being destroyed.
void CNMessageBase::Field::takeValue(Field& other) noexcept {
  // This field is of no kind here.
  switch (other.kind) {
    case KwFieldKind::Text:
    case KwFieldKind::Enciphered:
      new (&s) std::string(std::move(other.s));
      break;
    case KwFieldKind::Object:
      new (&obj) std::unique_ptr<CNMessageBase>(std::move(other.obj));
      break;
    case KwFieldKind::ObjectList:
      new (&objs) std::unique_ptr<CNObjectList>(std::move(other.objs));
      break;
    case KwFieldKind::TextList:
      new (&texts) std::unique_ptr<std::vector<std::string>>(std::move(other.texts));
      break;
    case KwFieldKind::IntList:
      new (&ints) std::unique_ptr<std::vector<int64_t>>(std::move(other.ints));
      break;
    default:
      i = other.i;
      break;
  }
  kind = other.kind;  // other keeps its kind, with its value gone
}

CNMessageBase::Field& CNMessageBase::Field::operator=(const Field& other) {
  if (this != &other) {
    Field copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves the id out, so the field table compares ids separately. Fields of different kinds are
// unequal even when both are empty, and enciphered texts must also agree in their encType.
bool CNMessageBase::Field::operator==(const Field& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case KwFieldKind::Int64:
      return i == other.i;
    case KwFieldKind::Text:
      return s == other.s;
    case KwFieldKind::Enciphered:
      return s == other.s && encType == other.encType;
    case KwFieldKind::Object:
      // A null object equals another null object and nothing else, unlike the lists of texts and
      // integers below, where null counts as empty.
      if (!obj || !other.obj) return !obj && !other.obj;
      return *obj == *other.obj;
    case KwFieldKind::ObjectList:
      if (!objs || !other.objs) return !objs && !other.objs;
      return *objs == *other.objs;
    case KwFieldKind::TextList:
      if (!texts || !other.texts)
        return (!texts || texts->empty()) && (!other.texts || other.texts->empty());
      return *texts == *other.texts;
    case KwFieldKind::IntList:
      if (!ints || !other.ints)
        return (!ints || ints->empty()) && (!other.ints || other.ints->empty());
      return *ints == *other.ints;
    default:
      return true;
  }
}

// Replaces the value with an empty one of newKind: text becomes empty, an integer 0, objects and
// object lists start as null pointers, while text and integer lists get a real empty vector at
// once. The id is kept.
void CNMessageBase::Field::reset(KwFieldKind newKind) {
  // The list first: when it cannot be made, the field stays as it was.
  std::unique_ptr<std::vector<std::string>> newTexts;
  std::unique_ptr<std::vector<int64_t>> newInts;
  if (newKind == KwFieldKind::TextList) newTexts = std::make_unique<std::vector<std::string>>();
  if (newKind == KwFieldKind::IntList) newInts = std::make_unique<std::vector<int64_t>>();
  dropValue();
  encType = 0;
  switch (newKind) {
    case KwFieldKind::Text:
    case KwFieldKind::Enciphered:
      new (&s) std::string();
      break;
    case KwFieldKind::Object:
      new (&obj) std::unique_ptr<CNMessageBase>();
      break;
    case KwFieldKind::ObjectList:
      new (&objs) std::unique_ptr<CNObjectList>();
      break;
    case KwFieldKind::TextList:
      new (&texts) std::unique_ptr<std::vector<std::string>>(std::move(newTexts));
      break;
    case KwFieldKind::IntList:
      new (&ints) std::unique_ptr<std::vector<int64_t>>(std::move(newInts));
      break;
    default:
      break;
  }
  kind = newKind;
}

// Gives a kind to a field that has none yet. Outside the two list kinds nothing is dropped first,
// so calling it on a field that holds a value would lose that value without destroying it. Those
// two kinds need an allocation and go through reset.
void CNMessageBase::Field::start(KwFieldKind newKind) {
  if (newKind == KwFieldKind::TextList || newKind == KwFieldKind::IntList) {
    reset(newKind);
    return;
  }
  if (newKind == KwFieldKind::Text || newKind == KwFieldKind::Enciphered) new (&s) std::string();
  if (newKind == KwFieldKind::Object) new (&obj) std::unique_ptr<CNMessageBase>();
  if (newKind == KwFieldKind::ObjectList) new (&objs) std::unique_ptr<CNObjectList>();
  kind = newKind;
}

// ---------------------------------------------------------------- field table

CNMessageBase::FieldTable::FieldTable(const FieldTable& other) {
  // Room is taken for exactly the fields to be copied; up to kInline of them fit in the storage
  // inside the table and need no allocation.
  if (other.m_size > kInline) {
    m_data = static_cast<Field*>(::operator new(other.m_size * sizeof(Field)));
    m_capacity = other.m_size;
  }
  try {
    for (const Field& f : other) {
      new (m_data + m_size) Field(f);
      // Counted after the field is built, so that clear() in the handler destroys just the
      // finished fields. The destructor does not run for an object whose constructor throws, hence
      // the clean-up by hand.
      ++m_size;
    }
  } catch (...) {
    clear();
    if (!isInline()) ::operator delete(m_data);
    throw;
  }
}

CNMessageBase::FieldTable::FieldTable(FieldTable&& other) noexcept {
  takeFrom(other);
}

CNMessageBase::FieldTable& CNMessageBase::FieldTable::operator=(const FieldTable& other) {
  if (this != &other) {
    // The copy is made aside and swapped in, so a failed allocation leaves this table unchanged;
    // the old fields go away with the temporary.
    FieldTable copy(other);
    swap(copy);
  }
  return *this;
}

CNMessageBase::FieldTable& CNMessageBase::FieldTable::operator=(FieldTable&& other) noexcept {
  if (this != &other) {
    clear();
    // takeFrom expects an empty table on its inline storage, so the heap block is released and the
    // pointers set back before it is called.
    if (!isInline()) {
      ::operator delete(m_data);
      m_data = inlineData();
      m_capacity = kInline;
    }
    takeFrom(other);
  }
  return *this;
}

CNMessageBase::FieldTable::~FieldTable() {
  clear();
  if (!isInline()) ::operator delete(m_data);
}

// Empties other into this table, which must itself be empty and inline. A heap block simply
// changes hands, while inline fields lie inside the other table and have to be moved one at a
// time. Either way other ends with no fields and usable inline storage.
void CNMessageBase::FieldTable::takeFrom(FieldTable& other) noexcept {
  if (!other.isInline()) {
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_data = other.inlineData();
    other.m_size = 0;
    other.m_capacity = kInline;
    return;
  }
  for (uint32_t k = 0; k < other.m_size; ++k) {
    new (m_data + k) Field(std::move(other.m_data[k]));
    other.m_data[k].~Field();
  }
  m_size = other.m_size;
  other.m_size = 0;
}

void CNMessageBase::FieldTable::swap(FieldTable& other) noexcept {
  if (this == &other) return;
  // Three moves instead of exchanging pointers: m_data may point into the table itself, and such a
  // pointer would be wrong in the other table.
  FieldTable held(std::move(*this));
  *this = std::move(other);
  other = std::move(held);
}

// Destroys the fields from last to first but keeps the block and its capacity, so the table can be
// filled again without allocating; releasing the block is left to the callers.
void CNMessageBase::FieldTable::clear() noexcept {
  for (uint32_t k = m_size; k > 0; --k) m_data[k - 1].~Field();
  m_size = 0;
}

CNMessageBase::Field* CNMessageBase::FieldTable::find(uint32_t id) {
  return const_cast<Field*>(static_cast<const FieldTable*>(this)->find(id));
}

// Binary search for the first position whose id is not below the given one, or m_size if there is
// none. With ids 2, 5, 9, looking for 5 narrows 0..3 to 0..1 and then to 1; looking for 7 gives 2,
// the place to insert it. It relies on the ids being in ascending order.
uint32_t CNMessageBase::FieldTable::lowerBound(uint32_t id) const {
  uint32_t lo = 0, hi = m_size;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (m_data[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const CNMessageBase::Field* CNMessageBase::FieldTable::find(uint32_t id) const {
  const uint32_t lo = lowerBound(id);
  // The search also returns a position for an absent id, so both the bound and the id have to be
  // checked.
  return lo < m_size && m_data[lo].id == id ? m_data + lo : nullptr;
}

CNMessageBase::Field& CNMessageBase::FieldTable::getSlow(uint32_t id, bool& inserted) {
  // Fields mostly come in ascending order: the end first.
  uint32_t pos = m_size;
  if (m_size != 0 && m_data[m_size - 1].id >= id) {
    // The last id is at least the one sought, so the position found lies inside the table and can
    // be read without a bound check.
    pos = lowerBound(id);
    if (m_data[pos].id == id) {
      inserted = false;
      return m_data[pos];
    }
  }
  inserted = true;
  if (m_size == m_capacity) {
    // A full table doubles, so 8 places become 16. The new block is obtained before a field is
    // moved, so a failed allocation leaves the fields where they are.
    const uint32_t capacity = m_capacity * 2;
    Field* data = static_cast<Field*>(::operator new(capacity * sizeof(Field)));
    for (uint32_t k = 0; k < pos; ++k) {
      new (data + k) Field(std::move(m_data[k]));
      m_data[k].~Field();
    }
    // The new field is built in the gap at pos; fields before it keep their index and the later
    // ones move up by one, which opens the gap and changes the block in a single pass.
    new (data + pos) Field();
    for (uint32_t k = pos; k < m_size; ++k) {
      new (data + k + 1) Field(std::move(m_data[k]));
      m_data[k].~Field();
    }
    if (!isInline()) ::operator delete(m_data);
    m_data = data;
    m_capacity = capacity;
  } else if (pos == m_size) {
    new (m_data + pos) Field();
  } else {
    // The place at m_size is raw memory and needs construction, whereas the places below it hold
    // live fields and are assigned. Inserting 3 into 2, 5, 9 builds 9 in place 3, moves 5 to place
    // 2 and blanks place 1 for the new field.
    new (m_data + m_size) Field(std::move(m_data[m_size - 1]));
    for (uint32_t k = m_size - 1; k > pos; --k) m_data[k] = std::move(m_data[k - 1]);
    m_data[pos] = Field();
  }
  ++m_size;
  // The field was built blank, so it gets its id here; until then the table is not in order. The
  // returned reference holds until fields are next inserted, erased or moved to another block.
  m_data[pos].id = id;
  return m_data[pos];
}

void CNMessageBase::FieldTable::shrinkToFit() {
  if (isInline() || m_size == m_capacity) return;
  const bool fitsInline = m_size <= kInline;
  Field* data =
      fitsInline ? inlineData() : static_cast<Field*>(::operator new(m_size * sizeof(Field)));
  for (uint32_t k = 0; k < m_size; ++k) {
    new (data + k) Field(std::move(m_data[k]));
    m_data[k].~Field();
  }
  ::operator delete(m_data);
  m_data = data;
  m_capacity = fitsInline ? kInline : m_size;
}

void CNMessageBase::FieldTable::erase(uint32_t id) {
  Field* f = find(id);
  if (!f) return;
  // The later fields move down by one, which keeps the order; the last place is then left with a
  // moved-from field that is destroyed below. Erasing an absent id does nothing.
  for (Field* next = f + 1; next < end(); ++f, ++next) *f = std::move(*next);
  --m_size;
  m_data[m_size].~Field();
}

bool CNMessageBase::FieldTable::operator==(const FieldTable& other) const {
  if (m_size != other.m_size) return false;
  for (uint32_t k = 0; k < m_size; ++k) {
    // Both tables are sorted by id, so equal content stands at equal positions and one pass is
    // enough.
    if (m_data[k].id != other.m_data[k].id || !(m_data[k] == other.m_data[k])) return false;
  }
  return true;
}

// ---------------------------------------------------------------- construction

CNMessageBase::CNMessageBase() = default;

// Looks the class up by its two numbers. When the catalogue has no such pair, the message is left
// without a class and getMessageNumber gives -1.
CNMessageBase::CNMessageBase(int subsystem, int number) {
  const KwClassDef* def = KwFindClassById(subsystem, number);
  if (def) {
    m_def = def;
    m_tag = def->tag;
  }
}

CNMessageBase::CNMessageBase(ByTag, uint32_t tag) {
  setTag(tag);
}

CNMessageBase::CNMessageBase(const KwClassDef* def) : m_tag(def ? def->tag : 0), m_def(def) {}

// The fields are copied deeply, and if the source holds a share of the memory budget, the copy
// takes one of its own instead of sharing the hold.
CNMessageBase::CNMessageBase(const CNMessageBase& other)
    : m_tag(other.m_tag),
      m_def(other.m_def),
      m_unknownName(CopyOfName(other.m_unknownName)),
      m_fields(other.m_fields),
      m_budgetHold(other.m_budgetHold ? other.m_budgetHold->TakeAgainNow() : nullptr) {}

CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) assignFrom(other);
  return *this;
}

// The source keeps its tag and class but loses its fields, its unknown name and its budget share.
CNMessageBase::CNMessageBase(CNMessageBase&& other) noexcept
    : m_tag(other.m_tag),
      m_def(other.m_def),
      m_unknownName(std::move(other.m_unknownName)),
      m_fields(std::move(other.m_fields)),
      m_budgetHold(std::move(other.m_budgetHold)) {
  other.m_fields.clear();
}

CNMessageBase& CNMessageBase::operator=(CNMessageBase&& other) noexcept {
  if (this != &other) {
    m_tag = other.m_tag;
    m_def = other.m_def;
    m_unknownName = std::move(other.m_unknownName);
    // The old fields are replaced before the old budget hold is, so their memory is gone by the
    // time their share is given up, as in the destructor.
    m_fields = std::move(other.m_fields);
    m_budgetHold = std::move(other.m_budgetHold);
    other.m_fields.clear();
  }
  return *this;
}

CNMessageBase::~CNMessageBase() {
  // The fields go first: the share of the budget is given back once their
  // memory is gone (so that it can go back to the system then).
  m_fields.clear();
}

CNMessageBase* CNMessageBase::clone() const {
  return new CNMessageBase(*this);
}

void CNMessageBase::assignFrom(const CNMessageBase& other) {
  if (this == &other) return;
  FieldTable fields(other.m_fields);  // may throw: copy first
  // Still before the first change to a member, so a failed allocation up to here leaves this
  // message as it was.
  std::unique_ptr<std::string> unknownName = CopyOfName(other.m_unknownName);
  m_tag = other.m_tag;
  m_def = other.m_def;
  m_unknownName = std::move(unknownName);
  m_fields.swap(fields);
  fields.clear();  // the fields this message held, gone before its share
  m_budgetHold = other.m_budgetHold ? other.m_budgetHold->TakeAgainNow() : nullptr;
}

namespace {
// The bytes the allocator takes for a block of n bytes (its header, rounded
// to 16; none for no block).
size_t HeapBlock(size_t n) {
  // With a size_t of 8 bytes, a block of 24 counts as 32 and one of 40 counts as 48: 40 + 8 + 15
  // is 63, rounded down to a multiple of 16. Blocks smaller than that count as 32.
  return n == 0 ? 0 : std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t(15));
}

size_t TextBytes(const std::string& s) {
  // An empty string's capacity is the room inside the string object itself; a text within it takes
  // no heap block. A longer one counts its capacity plus the closing null.
  return s.capacity() > std::string().capacity() ? HeapBlock(s.capacity() + 1) : 0;
}
}  // namespace

// Estimates the heap memory held by the message and what it owns, going down through nested
// objects and lists. Capacities are counted rather than sizes, since spare room is allocated too.
// The message itself is counted as a CNMessageBase on the heap.
size_t CNMessageBase::footprint() const {
  size_t bytes = HeapBlock(sizeof(CNMessageBase)) + HeapBlock(m_fields.heapBytes());
  if (m_unknownName) bytes += HeapBlock(sizeof(std::string)) + TextBytes(*m_unknownName);
  for (const Field& f : m_fields) {
    switch (f.kind) {
      case KwFieldKind::Text:
      case KwFieldKind::Enciphered:
        bytes += TextBytes(f.s);
        break;
      case KwFieldKind::Object:
        if (f.obj) bytes += f.obj->footprint();
        break;
      case KwFieldKind::ObjectList:
        if (!f.objs) break;
        // Counts the list object and its array of pointers; the messages they point to are added
        // one by one below.
        bytes += HeapBlock(sizeof(CNObjectList)) +
                 HeapBlock(f.objs->items().capacity() * sizeof(CNObjectList::Items::value_type));
        for (const auto& item : *f.objs) bytes += item->footprint();
        break;
      case KwFieldKind::TextList:
        bytes += HeapBlock(sizeof(*f.texts)) + HeapBlock(f.texts->capacity() * sizeof(std::string));
        for (const std::string& text : *f.texts) bytes += TextBytes(text);
        break;
      case KwFieldKind::IntList:
        bytes += HeapBlock(sizeof(*f.ints)) + HeapBlock(f.ints->capacity() * sizeof(int64_t));
        break;
      default:
        break;
    }
  }
  return bytes;
}

KwBudgetHold& CNMessageBase::takeBudgetShareNow(KwMemoryBudget& budget, size_t bytes) {
  // A share is taken when the message has no hold yet. On a later call the existing hold is
  // returned as it is, and the budget and the byte count given are not used.
  if (!m_budgetHold) {
    m_budgetHold = std::make_shared<KwBudgetHold>();
    m_budgetHold->TakeNow(budget, bytes);
  }
  return *m_budgetHold;
}

bool CNMessageBase::takeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs) {
  KwAnswerRefusal why = KwAnswerRefusal::kNone;
  return takeAnswerTurn(budget, waitMs, KwBudgetParty(), why);
}

bool CNMessageBase::takeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs,
                                   const KwBudgetParty& party, KwAnswerRefusal& why) {
  auto hold = std::make_shared<KwBudgetHold>();
  // The turn is obtained on a separate hold, so a refusal returns with the message's earlier hold
  // untouched and the reason left in why. On success the new hold replaces the earlier one.
  if (!hold->TakeAnswerTurn(budget, waitMs, party, &why)) return false;
  m_budgetHold = std::move(hold);
  return true;
}

void CNMessageBase::answerGathered() {
  // Measured now that the fields are in place: the hold is told the footprint of the message as it
  // stands at this call.
  if (m_budgetHold) m_budgetHold->AnswerGathered(footprint());
}

size_t CNMessageBase::answerShareLimit() const {
  return m_budgetHold ? m_budgetHold->AnswerShareLimit() : 0;
}

bool CNMessageBase::answerPastShare(int64_t waitMs) {
  return m_budgetHold && m_budgetHold->AnswerPastShare(waitMs);
}

// Takes over the fields alone: the tag, the class and the budget hold of this message stay as they
// are.
void CNMessageBase::keepFieldsOf(const CNMessageBase& other) {
  if (this == &other) return;
  FieldTable fields(other.m_fields);  // may throw: copy first
  m_fields.swap(fields);
  fields.clear();
}

void CNMessageBase::answerSent() {
  if (!m_budgetHold || !m_budgetHold->IsAnswer()) return;
  // The memory stays counted until it is freed (the heap is trimmed after
  // that): a share of as many bytes, no answer's, takes the place of the
  // answer's, which gives its turn back.
  std::shared_ptr<KwBudgetHold> memory = m_budgetHold->TakeAgainNow();
  // Released explicitly after the replacement share has been taken, so the bytes do not go
  // uncounted in between.
  m_budgetHold->Release();
  m_budgetHold = std::move(memory);
}

// The budget hold travels with the fields it accounts for. Nothing is copied or allocated.
void CNMessageBase::swapContent(CNMessageBase& other) noexcept {
  std::swap(m_tag, other.m_tag);
  std::swap(m_def, other.m_def);
  m_unknownName.swap(other.m_unknownName);
  m_fields.swap(other.m_fields);
  m_budgetHold.swap(other.m_budgetHold);
}

void CNMessageBase::setTag(uint32_t tag) {
  m_tag = tag;
  m_def = KwFindClassByTag(tag);
  // A name left from an earlier unknown tag is dropped first. Tag 0 means no class and gets no
  // name; another tag missing from the catalogue, such as 0x102, is named "Unknown(0x00000102)".
  m_unknownName.reset();
  if (!m_def && tag != 0) {
    char name[32];
    std::snprintf(name, sizeof name, "Unknown(0x%08x)", tag);
    m_unknownName.reset(new std::string(name));
  }
}

const char* CNMessageBase::getTagName() const {
  if (m_def) return m_def->fullName;
  return m_unknownName ? m_unknownName->c_str() : "";
}

int CNMessageBase::getMessageNumber() const {
  return m_def ? m_def->number : -1;
}

// ---------------------------------------------------------------- field access

uint32_t CNMessageBase::declaredElemTag(uint32_t fieldId) const {
  // A result of 0 means that any class of object is accepted, whether because the message has no
  // class, the field is not declared or the declaration names no element class.
  if (!m_def) return 0;
  const KwFieldDef* f = m_def->findField(fieldId);
  return f ? f->elemTag : 0;
}

// The common entry of the setters: returns the field with the wanted kind, inserting it if needed,
// or null if refused. Ids must fit in 24 bits, and a declared field must be used with its declared
// kind, while an undeclared one takes any kind. Both checks come before the insertion, so a
// refusal leaves no empty field behind.
CNMessageBase::Field* CNMessageBase::prepare(uint32_t fieldId, KwFieldKind kind) {
  if (fieldId > 0xffffff) return nullptr;
  if (m_def) {
    const KwFieldDef* f = m_def->findField(fieldId);
    if (f && f->kind != kind) return nullptr;
  }
  bool inserted = false;
  Field& field = m_fields.get(fieldId, inserted);
  // A field of the same kind keeps its value, which lets the add methods append. One of another
  // kind loses its old value here, so anything a setter still needs from it must be copied
  // beforehand.
  if (field.kind != kind) field.reset(kind);
  return &field;
}

const CNMessageBase::Field* CNMessageBase::find(uint32_t fieldId, KwFieldKind kind) const {
  const Field* f = m_fields.find(fieldId);
  // A field of another kind is treated as absent; there is no conversion, so getint64 on a text
  // field gives 0.
  return f && f->kind == kind ? f : nullptr;
}

// True for a field that is present with whatever value, which tells a stored 0 or empty text from
// a missing field where the getters cannot.
bool CNMessageBase::isSet(uint32_t fieldId) const {
  return m_fields.find(fieldId) != nullptr;
}

KwFieldKind CNMessageBase::fieldKind(uint32_t fieldId) const {
  const Field* f = m_fields.find(fieldId);
  return f ? f->kind : KwFieldKind::None;
}

void CNMessageBase::unset(uint32_t fieldId) {
  m_fields.erase(fieldId);
}

void CNMessageBase::clear() {
  m_fields.clear();
}

std::vector<uint32_t> CNMessageBase::fieldIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(m_fields.size());
  for (const Field& f : m_fields) ids.push_back(f.id);
  return ids;
}

int64_t CNMessageBase::getint64(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Int64);
  return f ? f->i : 0;
}

bool CNMessageBase::setint64(uint32_t fieldId, int64_t value) {
  Field* f = prepare(fieldId, KwFieldKind::Int64);
  if (!f) return false;
  f->i = value;
  return true;
}

std::string CNMessageBase::getstring(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Text);
  return f ? f->s : std::string();
}

// Refers to the text inside the field without copying it, so the view holds only until the field
// is changed or removed, or the message moves or is destroyed.
std::string_view CNMessageBase::getstringview(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Text);
  return f ? std::string_view(f->s) : std::string_view();
}

bool CNMessageBase::setstring(uint32_t fieldId, const std::string& value) {
  Field* f = prepare(fieldId, KwFieldKind::Text);
  if (!f) return false;
  f->s = value;
  return true;
}

bool CNMessageBase::setstring(uint32_t fieldId, std::string&& value) {
  Field* f = prepare(fieldId, KwFieldKind::Text);
  if (!f) return false;
  f->s = std::move(value);
  return true;
}

// Returns the stored text as it is, still enciphered; getEncType gives the number stored with it.
// getstring does not see these fields, as their kind differs.
std::string CNMessageBase::getpstring(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Enciphered);
  return f ? f->s : std::string();
}

int CNMessageBase::getEncType(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Enciphered);
  return f ? f->encType : 0;
}

bool CNMessageBase::setpstring(uint32_t fieldId, const std::string& value, int encType) {
  Field* f = prepare(fieldId, KwFieldKind::Enciphered);
  if (!f) return false;
  f->s = value;
  f->encType = encType;
  return true;
}

CNMessageBase* CNMessageBase::getObjectAccessor(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::Object);
  return f ? f->obj.get() : nullptr;
}

bool CNMessageBase::setobject(uint32_t fieldId, const CNMessageBase& object) {
  if (&object == this) {  // a message cannot hold itself: store a copy of it
    std::unique_ptr<CNMessageBase> copy = KwCopyMessage(object);
    return setobject(fieldId, std::move(copy));
  }
  uint32_t want = declaredElemTag(fieldId);
  if (want != 0 && object.getTagID() != want) return false;
  // Copied before the field is prepared, because the object may be part of the value that the
  // field holds now and is about to lose.
  return setobject(fieldId, KwCopyMessage(object));
}

bool CNMessageBase::setobject(uint32_t fieldId, std::unique_ptr<CNMessageBase> object) {
  if (!object) return false;
  uint32_t want = declaredElemTag(fieldId);
  // The tag is checked before prepare, so a refused object neither creates the field nor disturbs
  // its value. The object passed in is freed on refusal.
  if (want != 0 && object->getTagID() != want) return false;
  Field* f = prepare(fieldId, KwFieldKind::Object);
  if (!f) return false;
  f->obj = KwTypedMessage(std::move(object));
  return true;
}

CNObjectList* CNMessageBase::getlistobject(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::ObjectList);
  return f ? f->objs.get() : nullptr;
}

CNObjectList* CNMessageBase::setlistobject(uint32_t fieldId) {
  Field* f = prepare(fieldId, KwFieldKind::ObjectList);
  if (!f) return nullptr;
  // The list is made on first use and given the declared element tag, so its push_back refuses
  // other classes. Later calls return the same list with its items.
  if (!f->objs) f->objs = std::make_unique<CNObjectList>(declaredElemTag(fieldId));
  return f->objs.get();
}

bool CNMessageBase::setlistobject(uint32_t fieldId, const CNObjectList& list) {
  uint32_t want = declaredElemTag(fieldId);
  if (want != 0) {
    for (const auto& item : list) {
      // The items are checked before the field is touched: one message of the wrong class refuses
      // the whole list and the old value stays.
      if (item->getTagID() != want) return false;
    }
  }
  std::unique_ptr<CNObjectList> copy = std::make_unique<CNObjectList>(list);
  Field* f = prepare(fieldId, KwFieldKind::ObjectList);
  if (!f) return false;
  f->objs = std::move(copy);
  return true;
}

CNMessageBase* CNMessageBase::addlistobject(uint32_t fieldId, const CNMessageBase& object) {
  uint32_t want = declaredElemTag(fieldId);
  if (want != 0 && object.getTagID() != want) return nullptr;
  std::unique_ptr<CNMessageBase> copy = KwCopyMessage(object);  // object may live in this message
  CNObjectList* list = setlistobject(fieldId);
  // The copy is handed over by move, and the result points to the message inside the list. It is
  // null when the field is declared with another kind.
  return list ? list->push_back(std::move(copy)) : nullptr;
}

std::vector<std::string>* CNMessageBase::getliststring(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::TextList);
  return f ? f->texts.get() : nullptr;
}

std::vector<std::string>* CNMessageBase::setliststring(uint32_t fieldId) {
  Field* f = prepare(fieldId, KwFieldKind::TextList);
  // prepare gives a new field of this kind an empty vector, so null here means that the field was
  // refused. Changes made through the pointer go straight into the message.
  return f ? f->texts.get() : nullptr;
}

bool CNMessageBase::setliststring(uint32_t fieldId, const std::vector<std::string>& values) {
  // Copied first, as values may belong to something this message holds, which setliststring could
  // drop when the field changes its kind. The swap then puts the new list in place without a
  // further allocation.
  std::vector<std::string> copy(values);
  std::vector<std::string>* list = setliststring(fieldId);
  if (!list) return false;
  list->swap(copy);
  return true;
}

bool CNMessageBase::addliststring(uint32_t fieldId, const std::string& value) {
  // The copy is taken before setliststring for the same reason: value may refer to a text inside
  // the old value of this field.
  std::string copy(value);
  std::vector<std::string>* list = setliststring(fieldId);
  if (!list) return false;
  list->push_back(std::move(copy));
  return true;
}

std::vector<int64_t>* CNMessageBase::getlistint64(uint32_t fieldId) const {
  const Field* f = find(fieldId, KwFieldKind::IntList);
  return f ? f->ints.get() : nullptr;
}

std::vector<int64_t>* CNMessageBase::setlistint64(uint32_t fieldId) {
  Field* f = prepare(fieldId, KwFieldKind::IntList);
  return f ? f->ints.get() : nullptr;
}

bool CNMessageBase::setlistint64(uint32_t fieldId, const std::vector<int64_t>& values) {
  std::vector<int64_t> copy(values);
  std::vector<int64_t>* list = setlistint64(fieldId);
  if (!list) return false;
  list->swap(copy);
  return true;
}

bool CNMessageBase::addlistint64(uint32_t fieldId, int64_t value) {
  std::vector<int64_t>* list = setlistint64(fieldId);
  if (!list) return false;
  list->push_back(value);
  return true;
}

bool CNMessageBase::operator==(const CNMessageBase& other) const {
  // The budget hold and the name of an unknown tag play no part: the first is not content, and the
  // second follows from the tag.
  return m_tag == other.m_tag && m_fields == other.m_fields;
}

// ---------------------------------------------------------------- text forms

int CNMessageBase::serialize(std::string& text, bool flag) const {
  return XMLEncoder::serialize(*this, text, flag);
}

int CNMessageBase::unserialize(const std::string& text) {
  return XMLDecoder::unSerialize(*this, text, 0);
}

namespace {

void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  // Taken as unsigned, so bytes from 0x80 up do not look like negative control characters and
  // UTF-8 text passes unchanged. A line feed comes out as \x0a, and quotes and backslashes get a
  // backslash in front.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// Appends the class name and the fields in id order as name=value pairs in braces, going down into
// nested messages with depth increased by one. A message with an empty name is shown as "(no
// class)".
void CNMessageBase::appendAsString(std::string& out, int depth) const {
  const char* name = getTagName();
  out += (name && *name) ? name : "(no class)";
  if (depth > 64) {  // deeper than any message that a decoder accepts
    out += "{...}";
    return;
  }
  out += '{';
  bool first = true;
  char buf[64];
  for (const Field& f : m_fields) {
    if (!first) out += ", ";
    first = false;
    const KwFieldDef* def = m_def ? m_def->findField(f.id) : nullptr;
    if (def) {
      out += def->name;
    } else {
      // A field that the class does not declare is shown by its id in six hex digits, the width of
      // the largest id prepare accepts: 18 becomes 0x000012.
      std::snprintf(buf, sizeof buf, "0x%06x", f.id);
      out += buf;
    }
    out += '=';
    switch (f.kind) {
      case KwFieldKind::Int64:
        std::snprintf(buf, sizeof buf, "%" PRId64, f.i);
        out += buf;
        break;
      case KwFieldKind::Text:
        appendQuoted(out, f.s);
        break;
      case KwFieldKind::Enciphered:
        // The stored text is left out, so enciphered values do not reach whatever the readable
        // form is written to.
        out += "<hidden>";
        break;
      case KwFieldKind::Object:
        if (f.obj) f.obj->appendAsString(out, depth + 1);
        break;
      case KwFieldKind::ObjectList: {
        out += '[';
        bool firstItem = true;
        if (f.objs) {
          for (const auto& item : *f.objs) {
            if (!firstItem) out += ", ";
            firstItem = false;
            item->appendAsString(out, depth + 1);
          }
        }
        out += ']';
        break;
      }
      case KwFieldKind::TextList: {
        out += '[';
        // A missing vector prints as an empty list, in line with the comparison of fields.
        for (size_t i = 0; f.texts && i < f.texts->size(); ++i) {
          if (i) out += ", ";
          appendQuoted(out, (*f.texts)[i]);
        }
        out += ']';
        break;
      }
      case KwFieldKind::IntList: {
        out += '[';
        for (size_t i = 0; f.ints && i < f.ints->size(); ++i) {
          if (i) out += ", ";
          std::snprintf(buf, sizeof buf, "%" PRId64, (*f.ints)[i]);
          out += buf;
        }
        out += ']';
        break;
      }
      default:
        break;
    }
  }
  out += '}';
}

std::string CNMessageBase::AsString() const {
  std::string out;
  appendAsString(out, 0);
  return out;
}
