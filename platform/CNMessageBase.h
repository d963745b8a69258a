// The platform's XML message base.
//
// A message is created from a class id (subsystem number, message number) and
// is recognised by its 32-bit tag, whose top byte is the subsystem number. Its
// fields are reached by a 24-bit field id; the accessors also take the
// accessor index, the storage slot and the class tag that the callers know
// (getint64(index, slot, tag, fieldId)), but a field is keyed on its field id
// alone, so the short forms (getint64(fieldId)) reach the same field.
//
// Field kinds: 64-bit integer, text, enciphered text, nested object, list of
// objects, list of texts, list of integers. Every field has an "is set" state
// of its own: an unset field differs from a field set to 0, to an empty text
// or to an empty list.
//
// The message catalogue (KwMessages.def) declares, for every class, its class
// id, tag, name and fields (id, kind, name). Where the catalogue declares a
// field, a setter of another kind (or a nested object of another class) is
// refused: the setter returns false (or null) and the field stays as it was;
// a getter of another kind reads the field as unset. Fields the catalogue does
// not declare may hold any kind.
//
// Ownership: a message owns its nested objects and lists. Pointers returned by
// getObjectAccessor/getlistobject/getliststring/getlistint64 stay valid until
// that field is changed or unset, or the message is destroyed.
//
// Messages are plain values: copies are deep and independent. One message is
// not meant to be used from several threads at once without a lock; the
// catalogue itself is read-only and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

class CNMessageBase;
class KwBudgetHold;
class KwMemoryBudget;
struct KwBudgetParty;
enum class KwAnswerRefusal : int;

enum class KwFieldKind : uint8_t {
  None = 0,
  Int64 = 1,       // 64-bit signed integer
  Text = 2,        // text (any bytes)
  Enciphered = 3,  // enciphered text (password strings); never shown by AsString
  Object = 4,      // one nested message
  ObjectList = 5,  // ordered list of nested messages
  TextList = 6,    // ordered list of texts
  IntList = 7,     // ordered list of 64-bit integers
};

// Short name of a kind ("int", "text", ...).
const char* KwFieldKindName(KwFieldKind kind);

// Where a catalogue value comes from (bit flags).
constexpr int kwGiven = 0;        // as the callers give it
constexpr int kwNumberOurs = 1;   // message number assigned by us (the callers give none)
constexpr int kwTagOurs = 2;      // tag derived by us (the callers give none)
constexpr int kwNameOurs = 4;     // class name chosen by us (the callers name no class)
constexpr int kwFieldIdOurs = 8;  // field id derived by us (the callers give none)

// One field of a catalogue class.
struct KwFieldDef {
  const char* accessor;  // suffix of the typed accessors ("ErrorCode")
  const char* name;      // the field's name ("errorCode")
  KwFieldKind kind;
  uint32_t id;       // 24-bit field id
  int index;         // accessor index (0: not given)
  int slot;          // storage slot (0: not given)
  uint32_t elemTag;  // Object/ObjectList: tag of the nested class (0: any class)
  int encType;       // Enciphered: annotation type (1 password string, 2 byte string)
  int origin;        // kwGiven or kwFieldIdOurs
};

// One catalogue class.
struct KwClassDef {
  const char* ns;        // "UpdatePatches"
  const char* cls;       // "GenericResponse"
  const char* fullName;  // "UpdatePatches::GenericResponse"
  int subsystem;
  int number;
  uint32_t tag;
  int origin;  // kwGiven or kwNumberOurs/kwTagOurs/kwNameOurs
  const KwFieldDef* fields;
  size_t fieldCount;
  CNMessageBase* (*create)();  // new object of the typed class
  const std::type_info* type;  // the typed class

  // The declared field with this id, or null.
  const KwFieldDef* findField(uint32_t fieldId) const;
};

// Catalogue lookups (thread-safe; the table is built once).
const KwClassDef* KwFindClassByTag(uint32_t tag);
const KwClassDef* KwFindClassById(int subsystem, int number);
const KwClassDef* KwFindClassByName(const std::string& fullName);
size_t KwClassCount();
const KwClassDef* KwClassAt(size_t i);

// A new empty message for the tag: an object of the typed class when the tag
// is in the catalogue, else a generic message carrying that tag. Never null.
std::unique_ptr<CNMessageBase> KwCreateMessage(uint32_t tag);
// A new empty message of the typed class with this class id; null when the
// catalogue does not hold the class id.
std::unique_ptr<CNMessageBase> KwCreateMessage(int subsystem, int number);

// Marks a message family (subsystem number) as registered; idempotent and
// thread-safe. The catalogue serves every family whether registered or not.
void KwRegisterSubsystem(int subsystem);
bool KwIsSubsystemRegistered(int subsystem);

// An ordered list of nested messages, owned by the message that holds it.
class CNObjectList {
 public:
  using Items = std::vector<std::unique_ptr<CNMessageBase>>;

  // elemTag: the class the list holds (0: any class).
  explicit CNObjectList(uint32_t elemTag = 0) : m_elemTag(elemTag) {}
  CNObjectList(const CNObjectList& other);
  CNObjectList& operator=(const CNObjectList& other);
  CNObjectList(CNObjectList&&) noexcept = default;
  CNObjectList& operator=(CNObjectList&&) noexcept = default;
  ~CNObjectList();

  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  // The i-th entry, null when i is out of range.
  CNMessageBase* at(size_t i) const;
  // The i-th entry as the typed class, null when out of range or of another class.
  template <class T>
  T* at(size_t i) const {
    return dynamic_cast<T*>(at(i));
  }

  // Appends a deep copy (as the typed class of its tag). Refused (null) when
  // the list holds another class.
  CNMessageBase* push_back(const CNMessageBase& message);
  // Appends the object (made a copy of the typed class when it is a plain
  // CNMessageBase of a catalogue class). Refused (null, object deleted) likewise.
  CNMessageBase* push_back(std::unique_ptr<CNMessageBase> message);
  void erase(size_t i);
  void clear() { m_items.clear(); }
  // Room for n entries (a list filled with a known number of entries).
  void reserve(size_t n) { m_items.reserve(n); }

  uint32_t elemTag() const { return m_elemTag; }
  const Items& items() const { return m_items; }
  Items::const_iterator begin() const { return m_items.begin(); }
  Items::const_iterator end() const { return m_items.end(); }

  bool operator==(const CNObjectList& other) const;
  bool operator!=(const CNObjectList& other) const { return !(*this == other); }

 private:
  friend class KwXmlCodec;  // the decoder appends entries it made of the list's class

  uint32_t m_elemTag = 0;
  Items m_items;
};

class CNMessageBase {
 public:
  // Tag of the class ("any class" for the base).
  static constexpr uint32_t kTag = 0;
  static constexpr int kSubsystem = 0;
  static constexpr int kNumber = 0;

  // An empty message of no class (tag 0); decoding gives it the class of the text.
  CNMessageBase();
  // A message of the class with this class id. A class id that the catalogue
  // does not hold gives a message without a class (tag 0, isValid() false),
  // which cannot be encoded. (KwCreateMessage gives an object of the typed class.)
  CNMessageBase(int subsystem, int number);
  // A message carrying the tag, of the catalogue class when known.
  struct ByTag {};
  CNMessageBase(ByTag, uint32_t tag);

  CNMessageBase(const CNMessageBase& other);
  CNMessageBase& operator=(const CNMessageBase& other);
  CNMessageBase(CNMessageBase&& other) noexcept;
  CNMessageBase& operator=(CNMessageBase&& other) noexcept;
  virtual ~CNMessageBase();

  // A deep copy of the same dynamic class, new'd: the caller releases it with
  // delete (KwCopyMessage hands the same copy over in a std::unique_ptr).
  virtual CNMessageBase* clone() const;
  // Makes this message a deep copy of the other (tag and fields).
  void assignFrom(const CNMessageBase& other);
  // Exchanges tag and fields with the other message.
  void swapContent(CNMessageBase& other) noexcept;

  uint32_t getTagID() const { return m_tag; }
  // "UpdatePatches::GenericResponse"; "Unknown(0x17abcdef)" for a tag that the
  // catalogue does not hold; "" for a message without a class.
  const char* getTagName() const;
  int getSubsystemId() const { return static_cast<int>(m_tag >> 24); }
  // Message number of the class (-1 when the catalogue does not hold the tag).
  int getMessageNumber() const;
  const KwClassDef* classDef() const { return m_def; }
  bool isValid() const { return m_tag != 0; }
  bool isKnownClass() const { return m_def != nullptr; }

  // Readable text of the whole message, for logs. Enciphered fields are shown
  // as "<hidden>", never in clear.
  std::string AsString() const;

  // The message as XML text / read from XML text (see XMLEncoder.h); 0 on
  // success, else the error code of the XML layer.
  int serialize(std::string& text, bool flag = false) const;
  int unserialize(const std::string& text);
  int unSerialize(const std::string& text) { return unserialize(text); }

  // ---- Any field
  bool isSet(uint32_t fieldId) const;
  bool isSet(int index, int slot, uint32_t tag, uint32_t fieldId) const { return isSet(fieldId); }
  // The kind of a set field (None when unset).
  KwFieldKind fieldKind(uint32_t fieldId) const;
  void unset(uint32_t fieldId);
  void unset(int index, int slot, uint32_t tag, uint32_t fieldId) { unset(fieldId); }
  // Removes every field.
  void clear();
  size_t fieldCount() const { return m_fields.size(); }
  // Ids of the set fields, ascending.
  std::vector<uint32_t> fieldIds() const;

  // ---- 64-bit integers (0 when unset)
  int64_t getint64(uint32_t fieldId) const;
  int64_t getint64(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getint64(fieldId);
  }
  bool setint64(uint32_t fieldId, int64_t value);
  bool setint64(int index, int slot, uint32_t tag, uint32_t fieldId, int64_t value) {
    return setint64(fieldId, value);
  }

  // ---- Texts ("" when unset)
  std::string getstring(uint32_t fieldId) const;
  std::string getstring(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getstring(fieldId);
  }
  // The stored text itself, valid while the field is not changed ("" when
  // unset): for reading a text without copying it.
  std::string_view getstringview(uint32_t fieldId) const;
  bool setstring(uint32_t fieldId, const std::string& value);
  bool setstring(uint32_t fieldId, std::string&& value);
  bool setstring(int index, int slot, uint32_t tag, uint32_t fieldId, const std::string& value) {
    return setstring(fieldId, value);
  }

  // ---- Enciphered texts (password strings): the text as stored, with its
  // annotation type (1: password string, 2: byte string).
  std::string getpstring(uint32_t fieldId) const;
  std::string getpstring(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getpstring(fieldId);
  }
  int getEncType(uint32_t fieldId) const;
  bool setpstring(uint32_t fieldId, const std::string& value, int encType = 1);
  bool setpstring(int index, int slot, uint32_t tag, uint32_t fieldId, const std::string& value,
                  int encType = 1) {
    return setpstring(fieldId, value, encType);
  }

  // ---- Nested objects (null when unset)
  CNMessageBase* getObjectAccessor(uint32_t fieldId) const;
  CNMessageBase* getObjectAccessor(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getObjectAccessor(fieldId);
  }
  // Stores a deep copy of the object (as the typed class of its tag).
  bool setobject(uint32_t fieldId, const CNMessageBase& object);
  bool setobject(int index, int slot, uint32_t tag, uint32_t fieldId, const CNMessageBase& object) {
    return setobject(fieldId, object);
  }
  // Stores the object (deleted when refused); a plain CNMessageBase of a
  // catalogue class is stored as a copy of the typed class.
  bool setobject(uint32_t fieldId, std::unique_ptr<CNMessageBase> object);

  // ---- Lists of objects (null when unset)
  CNObjectList* getlistobject(uint32_t fieldId) const;
  CNObjectList* getlistobject(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getlistobject(fieldId);
  }
  // Marks the list set (empty when it was not set) and returns it for filling;
  // null when refused.
  CNObjectList* setlistobject(uint32_t fieldId);
  CNObjectList* setlistobject(int index, int slot, uint32_t tag, uint32_t fieldId) {
    return setlistobject(fieldId);
  }
  // Replaces the list by a deep copy of the given one.
  bool setlistobject(uint32_t fieldId, const CNObjectList& list);
  // Appends a deep copy; the list is set first when needed.
  CNMessageBase* addlistobject(uint32_t fieldId, const CNMessageBase& object);

  // ---- Lists of texts (null when unset)
  std::vector<std::string>* getliststring(uint32_t fieldId) const;
  std::vector<std::string>* getliststring(int index, int slot, uint32_t tag,
                                          uint32_t fieldId) const {
    return getliststring(fieldId);
  }
  std::vector<std::string>* setliststring(uint32_t fieldId);
  bool setliststring(uint32_t fieldId, const std::vector<std::string>& values);
  bool addliststring(uint32_t fieldId, const std::string& value);

  // ---- Lists of integers (null when unset)
  std::vector<int64_t>* getlistint64(uint32_t fieldId) const;
  std::vector<int64_t>* getlistint64(int index, int slot, uint32_t tag, uint32_t fieldId) const {
    return getlistint64(fieldId);
  }
  std::vector<int64_t>* setlistint64(uint32_t fieldId);
  bool setlistint64(uint32_t fieldId, const std::vector<int64_t>& values);
  bool addlistint64(uint32_t fieldId, int64_t value);

  // ---- Memory
  // An estimate of the bytes the message holds: itself, its fields, its
  // nested messages and lists, each block as the allocator hands it out.
  size_t footprint() const;
  // Takes bytes of the budget at once as the message's share, held until the
  // message is gone, and returns it; when the message holds a share already,
  // that one, as it is. For a large message made here (an answer being
  // sent): its memory is counted while it lives and goes back with it.
  KwBudgetHold& takeBudgetShareNow(KwMemoryBudget& budget, size_t bytes);
  // For an answer whose size is known only once it is built (an inventory):
  // waits up to waitMs real milliseconds for its turn to be gathered
  // (KwBudgetHold::TakeAnswerTurn; false when the wait ended first), then
  // holds a share of nothing until answerGathered makes it the message's
  // footprint (and lets the next answer be gathered); the share is held
  // while the message is sent, as takeBudgetShareNow's, until it is gone
  // or sent (answerSent). The turn of a peer's answer (party: the session's
  // peer) is taken in its queue, and may be refused at once (why says why).
  bool takeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs);
  bool takeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs, const KwBudgetParty& party,
                      KwAnswerRefusal& why);
  void answerGathered();
  // An answer gathered in the share kept for small answers: the most bytes of
  // text it may take (0: its turn is the room's, or it has none).
  size_t answerShareLimit() const;
  // The answer passed that limit while it was gathered: it waits up to waitMs
  // for a turn of the room to be gathered again (KwBudgetHold::
  // AnswerPastShare); false when the wait ended first.
  bool answerPastShare(int64_t waitMs);
  // The fields of other (the same message before anything was gathered into
  // it) take the place of this one's; this one's share stays.
  void keepFieldsOf(const CNMessageBase& other);
  // The send of an answer that had its turn has failed (the session ended):
  // its turn and its room among the answers go back now, its memory when it
  // is gone, so the next answer does not wait for it. Nothing for the others.
  void answerSent();

  // Deep equality of tag and fields (for tests and comparisons).
  bool operator==(const CNMessageBase& other) const;
  bool operator!=(const CNMessageBase& other) const { return !(*this == other); }

 protected:
  explicit CNMessageBase(const KwClassDef* def);

 private:
  // One field. What the kind holds shares its place with the other kinds'
  // (a text too, so that a field of a file record is 48 bytes, not 56);
  // lists of texts and integers live on the heap, so that the pointers handed
  // out to them stay put while other fields come and go.
  struct Field {
    uint32_t id = 0;
    KwFieldKind kind = KwFieldKind::None;
    int encType = 0;  // Enciphered
    union {
      int64_t i;                                        // Int64 (and no kind)
      std::string s;                                    // Text, Enciphered
      std::unique_ptr<CNMessageBase> obj;               // Object
      std::unique_ptr<CNObjectList> objs;               // ObjectList
      std::unique_ptr<std::vector<std::string>> texts;  // TextList (never null)
      std::unique_ptr<std::vector<int64_t>> ints;       // IntList (never null)
    };

    Field() noexcept : i(0) {}
    Field(const Field& other);
    Field& operator=(const Field& other);
    Field(Field&& other) noexcept;
    Field& operator=(Field&& other) noexcept;
    ~Field() { dropValue(); }
    bool operator==(const Field& other) const;
    // Makes the field an empty one of the kind (a list kind with its empty list).
    void reset(KwFieldKind newKind);
    // Gives a new field (of no kind) the kind, with its empty value.
    void start(KwFieldKind newKind);

   private:
    // Ends the value of the kind (the field is left of no kind).
    void dropValue() noexcept;
    // Takes the value of other (of this field's kind).
    void takeValue(Field& other) noexcept;
  };

  // The fields in ascending id order: up to three (a file record of a
  // description) in the message itself, more in one block on the heap.
  class FieldTable {
   public:
    FieldTable() noexcept = default;
    FieldTable(const FieldTable& other);
    FieldTable(FieldTable&& other) noexcept;
    FieldTable& operator=(const FieldTable& other);
    FieldTable& operator=(FieldTable&& other) noexcept;
    ~FieldTable();

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // The bytes of its block on the heap (0 while the fields are in the message).
    size_t heapBytes() const { return isInline() ? 0 : m_capacity * sizeof(Field); }
    Field* begin() { return m_data; }
    Field* end() { return m_data + m_size; }
    const Field* begin() const { return m_data; }
    const Field* end() const { return m_data + m_size; }
    Field* find(uint32_t id);
    const Field* find(uint32_t id) const;
    // The field with the id, added (of no kind) when absent; inserted tells.
    Field& get(uint32_t id, bool& inserted) {
      if (m_size < m_capacity && (m_size == 0 || m_data[m_size - 1].id < id)) {
        Field* f = new (m_data + m_size) Field();  // the usual case: a new last field
        f->id = id;
        ++m_size;
        inserted = true;
        return *f;
      }
      return getSlow(id, inserted);
    }
    void erase(uint32_t id);
    // Gives back the room the table holds beyond its fields: the fields
    // move into the message itself when they fit, else into a block of
    // their number.
    void shrinkToFit();
    void clear() noexcept;
    void swap(FieldTable& other) noexcept;
    bool operator==(const FieldTable& other) const;

   private:
    static constexpr uint32_t kInline = 3;
    Field* inlineData() { return reinterpret_cast<Field*>(m_inline); }
    bool isInline() const { return m_data == reinterpret_cast<const Field*>(m_inline); }
    Field& getSlow(uint32_t id, bool& inserted);
    // The position of the first field whose id is not below id.
    uint32_t lowerBound(uint32_t id) const;
    // Moves the fields of other (left empty) into this empty table.
    void takeFrom(FieldTable& other) noexcept;

    Field* m_data = reinterpret_cast<Field*>(m_inline);
    uint32_t m_size = 0;
    uint32_t m_capacity = kInline;
    alignas(Field) unsigned char m_inline[kInline * sizeof(Field)];
  };

  // The field to write, made (or remade) with the kind; null when the
  // catalogue declares the field with another kind.
  Field* prepare(uint32_t fieldId, KwFieldKind kind);
  const Field* find(uint32_t fieldId, KwFieldKind kind) const;
  // Tag the catalogue requires for a nested object of the field (0: any).
  uint32_t declaredElemTag(uint32_t fieldId) const;
  void setTag(uint32_t tag);
  void appendAsString(std::string& out, int depth) const;

  friend class KwXmlCodec;

  uint32_t m_tag = 0;
  const KwClassDef* m_def = nullptr;
  // Name of a tag that the catalogue does not hold (null for any other).
  std::unique_ptr<std::string> m_unknownName;
  FieldTable m_fields;
  // The share of the received-message budget a message decoded from a peer
  // holds until it is gone; a copy of it takes a share as large of its own,
  // at once.
  std::shared_ptr<KwBudgetHold> m_budgetHold;
};

// A deep copy of a message as the typed class of its tag.
std::unique_ptr<CNMessageBase> KwCopyMessage(const CNMessageBase& message);
// The object itself when it is of the typed class of its tag (or of a tag the
// catalogue does not hold), else a copy of the typed class.
std::unique_ptr<CNMessageBase> KwTypedMessage(std::unique_ptr<CNMessageBase> message);
