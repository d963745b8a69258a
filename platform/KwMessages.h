// The typed XML message classes, generated from the message catalogue
// (KwMessages.def), and the registration of the message families.
//
//   UpdatePatches::GenericResponse reply;          // class id 0x17/0x3c, tag 0x17bd7318
//   reply.setErrorCode(0);
//   if (reply.isSetErrorMessage()) ... reply.getErrorMessage() ...
//   UpdatePatches::RemClientInfo* client = request.getRemClientInfo();   // null when unset
//   UpdatePatches::UpgradeCheckResp resp(*received);                       // deep copy of a
//   received message
//
// Every typed class derives from CNMessageBase, is default-constructible to its
// class id and tag, and offers the generic accessors of CNMessageBase as well.
// Each field's id is a constant of its class: UpdatePatches::QuitFlagReq::kFieldJobId.
//
// make<Field>() differs by the kind of the field:
//  - an object field: a new, empty object replaces whatever the field held;
//  - a list (of objects, texts or integers): the field is marked set and the
//    list it ALREADY holds is returned, entries and all; only an unset field
//    starts empty. To replace a list, clear what make<List>() returns
//    (components.makePackages()->clear()), or set a whole new one: set<List>()
//    for texts and integers, setlistobject(field, list) for objects.
//    add<List>() appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/CNMessageBase.h"

// ---------------------------------------------------------------- forward declarations
#define KW_MESSAGE(NS, CLS, SUB, NUM, TAG, ORIGIN) \
  namespace NS {                                   \
  class CLS;                                       \
  }
#define KW_INT(ACC, NAME, ID, IX, SL, ORIGIN)
#define KW_TEXT(ACC, NAME, ID, IX, SL, ORIGIN)
#define KW_ENC(ACC, NAME, ID, IX, SL, ENC, ORIGIN)
#define KW_OBJ(ACC, NAME, ID, IX, SL, EC, ORIGIN)
#define KW_OBJLIST(ACC, NAME, ID, IX, SL, EC, ORIGIN)
#define KW_TEXTLIST(ACC, NAME, ID, IX, SL, ORIGIN)
#define KW_INTLIST(ACC, NAME, ID, IX, SL, ORIGIN)
#define KW_ALIAS(KIND, AL, ACC)
#define KW_END(NS, CLS)
#include "platform/KwMessages.def"
#undef KW_MESSAGE

// ---------------------------------------------------------------- class indices
#define KW_MESSAGE(NS, CLS, SUB, NUM, TAG, ORIGIN) NS##_##CLS,
enum class KwClassIdx : size_t {
#include "platform/KwMessages.def"
  Count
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

// The catalogue entry of a class.
const KwClassDef* KwClassDefAt(KwClassIdx idx);

// ---------------------------------------------------------------- typed classes
#define KW_MESSAGE(NS, CLS, SUB, NUM, TAG, ORIGIN)                            \
  namespace NS {                                                              \
  class CLS : public ::CNMessageBase {                                        \
   public:                                                                    \
    static constexpr uint32_t kTag = TAG;                                     \
    static constexpr int kSubsystem = SUB;                                    \
    static constexpr int kNumber = NUM;                                       \
    CLS() : ::CNMessageBase(::KwClassDefAt(::KwClassIdx::NS##_##CLS)) {}      \
    explicit CLS(const ::CNMessageBase& other) : CLS() { assignFrom(other); } \
    CLS(const CLS&) = default;                                                \
    CLS(CLS&&) noexcept = default;                                            \
    CLS& operator=(const CLS&) = default;                                     \
    CLS& operator=(CLS&&) noexcept = default;                                 \
    CLS& operator=(const ::CNMessageBase& other) {                            \
      assignFrom(other);                                                      \
      return *this;                                                           \
    }                                                                         \
    CLS* clone() const override { return new CLS(*this); }

#define KW_FIELD_COMMON(ACC, ID)              \
  static constexpr uint32_t kField##ACC = ID; \
  bool isSet##ACC() const {                   \
    return isSet(ID);                         \
  }                                           \
  void clear##ACC() {                         \
    unset(ID);                                \
  }

#define KW_INT(ACC, NAME, ID, IX, SL, ORIGIN) \
  KW_FIELD_COMMON(ACC, ID)                    \
  int64_t get##ACC() const {                  \
    return getint64(ID);                      \
  }                                           \
  bool set##ACC(int64_t value) {              \
    return setint64(ID, value);               \
  }

#define KW_TEXT(ACC, NAME, ID, IX, SL, ORIGIN) \
  KW_FIELD_COMMON(ACC, ID)                     \
  std::string get##ACC() const {               \
    return getstring(ID);                      \
  }                                            \
  std::string_view view##ACC() const {         \
    return getstringview(ID);                  \
  }                                            \
  bool set##ACC(const std::string& value) {    \
    return setstring(ID, value);               \
  }                                            \
  bool set##ACC(std::string&& value) {         \
    return setstring(ID, std::move(value));    \
  }

#define KW_ENC(ACC, NAME, ID, IX, SL, ENC, ORIGIN)             \
  KW_FIELD_COMMON(ACC, ID)                                     \
  std::string get##ACC() const {                               \
    return getpstring(ID);                                     \
  }                                                            \
  bool set##ACC(const std::string& value, int encType = ENC) { \
    return setpstring(ID, value, encType);                     \
  }

#define KW_OBJ(ACC, NAME, ID, IX, SL, EC, ORIGIN)                                             \
  KW_FIELD_COMMON(ACC, ID)                                                                    \
  template <class T = EC>                                                                     \
  T* get##ACC() const {                                                                       \
    return dynamic_cast<T*>(getObjectAccessor(ID));                                           \
  }                                                                                           \
  template <class T = EC>                                                                     \
  bool set##ACC(const T& value) {                                                             \
    return setobject(ID, static_cast<const ::CNMessageBase&>(value));                         \
  }                                                                                           \
  template <class T = EC>                                                                     \
  T* make##ACC() {                                                                            \
    std::unique_ptr<T> object = std::make_unique<T>();                                        \
    T* raw = object.get();                                                                    \
    return setobject(ID, std::unique_ptr<::CNMessageBase>(object.release())) ? raw : nullptr; \
  }

#define KW_OBJLIST(ACC, NAME, ID, IX, SL, EC, ORIGIN)                                       \
  KW_FIELD_COMMON(ACC, ID)                                                                  \
  ::CNObjectList* get##ACC() const {                                                        \
    return getlistobject(ID);                                                               \
  }                                                                                         \
  ::CNObjectList* make##ACC() {                                                             \
    return setlistobject(ID);                                                               \
  }                                                                                         \
  template <class T = EC>                                                                   \
  T* add##ACC(const T& value) {                                                             \
    return dynamic_cast<T*>(addlistobject(ID, static_cast<const ::CNMessageBase&>(value))); \
  }                                                                                         \
  template <class T = EC>                                                                   \
  T* get##ACC##At(size_t i) const {                                                         \
    ::CNObjectList* list = getlistobject(ID);                                               \
    return list ? list->template at<T>(i) : nullptr;                                        \
  }

#define KW_TEXTLIST(ACC, NAME, ID, IX, SL, ORIGIN)        \
  KW_FIELD_COMMON(ACC, ID)                                \
  std::vector<std::string>* get##ACC() const {            \
    return getliststring(ID);                             \
  }                                                       \
  std::vector<std::string>* make##ACC() {                 \
    return setliststring(ID);                             \
  }                                                       \
  bool set##ACC(const std::vector<std::string>& values) { \
    return setliststring(ID, values);                     \
  }                                                       \
  bool add##ACC(const std::string& value) {               \
    return addliststring(ID, value);                      \
  }

#define KW_INTLIST(ACC, NAME, ID, IX, SL, ORIGIN)     \
  KW_FIELD_COMMON(ACC, ID)                            \
  std::vector<int64_t>* get##ACC() const {            \
    return getlistint64(ID);                          \
  }                                                   \
  std::vector<int64_t>* make##ACC() {                 \
    return setlistint64(ID);                          \
  }                                                   \
  bool set##ACC(const std::vector<int64_t>& values) { \
    return setlistint64(ID, values);                  \
  }                                                   \
  bool add##ACC(int64_t value) {                      \
    return addlistint64(ID, value);                   \
  }

#define KW_ALIAS_COMMON(AL, ACC) \
  bool isSet##AL() const {       \
    return isSet##ACC();         \
  }                              \
  void clear##AL() {             \
    clear##ACC();                \
  }
#define KW_ALIAS_INT(AL, ACC)   \
  KW_ALIAS_COMMON(AL, ACC)      \
  int64_t get##AL() const {     \
    return get##ACC();          \
  }                             \
  bool set##AL(int64_t value) { \
    return set##ACC(value);     \
  }
#define KW_ALIAS_TEXT(AL, ACC)             \
  KW_ALIAS_COMMON(AL, ACC)                 \
  std::string get##AL() const {            \
    return get##ACC();                     \
  }                                        \
  bool set##AL(const std::string& value) { \
    return set##ACC(value);                \
  }
#define KW_ALIAS_OBJLIST(AL, ACC)   \
  KW_ALIAS_COMMON(AL, ACC)          \
  ::CNObjectList* get##AL() const { \
    return get##ACC();              \
  }                                 \
  ::CNObjectList* make##AL() {      \
    return make##ACC();             \
  }                                 \
  template <class T>                \
  T* add##AL(const T& value) {      \
    return add##ACC<T>(value);      \
  }                                 \
  template <class T>                \
  T* get##AL##At(size_t i) const {  \
    return get##ACC##At<T>(i);      \
  }
#define KW_ALIAS_TEXTLIST(AL, ACC)                       \
  KW_ALIAS_COMMON(AL, ACC)                               \
  std::vector<std::string>* get##AL() const {            \
    return get##ACC();                                   \
  }                                                      \
  std::vector<std::string>* make##AL() {                 \
    return make##ACC();                                  \
  }                                                      \
  bool set##AL(const std::vector<std::string>& values) { \
    return set##ACC(values);                             \
  }                                                      \
  bool add##AL(const std::string& value) {               \
    return add##ACC(value);                              \
  }
#define KW_ALIAS_INTLIST(AL, ACC)                    \
  KW_ALIAS_COMMON(AL, ACC)                           \
  std::vector<int64_t>* get##AL() const {            \
    return get##ACC();                               \
  }                                                  \
  std::vector<int64_t>* make##AL() {                 \
    return make##ACC();                              \
  }                                                  \
  bool set##AL(const std::vector<int64_t>& values) { \
    return set##ACC(values);                         \
  }                                                  \
  bool add##AL(int64_t value) {                      \
    return add##ACC(value);                          \
  }
#define KW_ALIAS(KIND, AL, ACC) KW_ALIAS_##KIND(AL, ACC)

#define KW_END(NS, CLS) \
  }                     \
  ;                     \
  }

#include "platform/KwMessages.def"

#undef KW_MESSAGE
#undef KW_FIELD_COMMON
#undef KW_INT
#undef KW_TEXT
#undef KW_ENC
#undef KW_OBJ
#undef KW_OBJLIST
#undef KW_TEXTLIST
#undef KW_INTLIST
#undef KW_ALIAS_COMMON
#undef KW_ALIAS_INT
#undef KW_ALIAS_TEXT
#undef KW_ALIAS_OBJLIST
#undef KW_ALIAS_TEXTLIST
#undef KW_ALIAS_INTLIST
#undef KW_ALIAS
#undef KW_END

// ---------------------------------------------------------------- message families
// Each registers its family; idempotent, thread-safe, 0 on success.
namespace UpdatePatches {
int RegisterSubsystem();
// Enumerations of the family (plain ints on the wire).
enum KWApplianceMainOSType : int {
  KWApplianceUnix = 0,
  KWApplianceMSSQL = 1,
  KWApplianceWindows = 2,
  KWApplianceOther = 3
};
// Folder and file kinds that the folder-structure readers turn into paths.
enum DirectoryType : int {
  DirectoryMedia = 2,         // media folder of an OS side
  DirectoryUpdates = 3,       // updates (hotfixes) folder of an OS
  DirectoryLooseUpdates = 4,  // loose-updates folder of an OS on the download center
  DirectoryOSMedia = 5,       // the OS's own media folder (UNIX OS folder, Windows payload folder)
  DirectoryFeatureReleaseRoot = 6,  // loose-update area of an OS: "Updates" and the "CU<n>" packs
  DirectoryCUPackRoot = 9,          // root folder of a cumulative update pack
  DirectoryCUPackUpdates = 10,  // update folder of a cumulative update pack (local check folder)
  DirectoryServicePack = 11,    // feature-release (service-pack) folder
};
enum FileType : int {
  FileHotfixConfig = 3,        // hotfix configuration file
  FileLooseUpdatesConfig = 6,  // loose-updates configuration file on the download center
  FileCUPackInstallMap = 10,   // install map of a cumulative update pack
  FileCUConfig = 11,           // maintenance-release configuration "CUConfiguration.xml"
  FileUpdatesInfo = 16,        // "UpdatesInfo.xml"
};
}  // namespace UpdatePatches
namespace KWInstallManager {
int RegisterSubsystem();
}
namespace CNSession {
int RegisterSubsystem();
}
namespace TMMsg {
int RegisterSubsystem();
}
namespace EVGui {
int RegisterSubsystem();
}
namespace App {
int RegisterSubsystem();
}
namespace KwEntities {
int RegisterSubsystem();
}
namespace KwSecurity {
int RegisterSubsystem();
}
