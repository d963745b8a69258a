// Reads an XML file into a message of the expected class.
//
//   UpdatePatches::CumulativeUpdatePack map;
//   if (!nPatchDownload::loadXMLFromFile(path, map, sink)) return kDataErrLoad;
//
// The file is opened once by its path, reached from the configured root it
// lies below (a link that stays inside followed, one that leads out refused:
// the failure's line carries the refusal), and read whole from that handle.
// Line feeds and carriage returns are removed wherever they stand before the
// text is decoded, so CR LF, LF and one-line files decode alike. Every failure
// (missing file, unreadable file, decoder failure, any exception) is one log
// line through logger.Debug("loadXMLFromFile", ...) and a false result; the
// message is then unusable. Logger: any type with Debug(tag, format, ...)
// (IPatchEvent, EvDebug).
#pragma once

#include <exception>
#include <string>

#include "platform/CTqError.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {

namespace xmlload {
enum Result { kOk = 0, kMissing, kReadFailed, kInitFailed, kDecodeFailed };
// Does the work; on failure fills code (errno or decoder code) and text.
Result LoadInto(const std::string& path, CNMessageBase& message, int& code, std::string& text);
// The same for the file name below folder, a folder its owner holds (reached:
// the error of its reach; a failed one is the file's open failing), opened
// from the folder's handle; path names the file in the lines.
Result LoadIntoFrom(const CTqError& reached, const kwfolder::Folder& folder,
                    const std::string& name, const std::string& path, CNMessageBase& message,
                    int& code, std::string& text);

// Runs load (a call of LoadInto or LoadIntoFrom filling code and text) and
// says its failure in loadXMLFromFile's lines, path naming the file.
template <class Logger, class Load>
bool LoadAndSay(const std::string& path, Logger& logger, Load load) {
  int code = 0;
  std::string text;
  Result result;
  try {
    result = load(code, text);
  } catch (const std::exception& e) {
    logger.Debug("loadXMLFromFile", "Failed to read file [%s], error [%d:%s]", path.c_str(), 0,
                 e.what());
    return false;
  } catch (...) {
    logger.Debug("loadXMLFromFile", "Failed to read file [%s], error [%d:%s]", path.c_str(), 0,
                 "unknown exception");
    return false;
  }
  switch (result) {
    case kOk:
      return true;
    case kMissing:
      logger.Debug("loadXMLFromFile", "Input XML file [%s] does not exist", path.c_str());
      return false;
    case kReadFailed:
      logger.Debug("loadXMLFromFile", "Failed to read file [%s], error [%d:%s]", path.c_str(), code,
                   text.c_str());
      return false;
    case kInitFailed:
      logger.Debug("loadXMLFromFile", "Failed to initialize XMLDecoder");
      return false;
    case kDecodeFailed:
      logger.Debug("loadXMLFromFile", "Failed to unserialize XML file [%s] with error code [%d]",
                   path.c_str(), code);
      return false;
  }
  return false;
}
}  // namespace xmlload

template <class Message, class Logger>
bool loadXMLFromFile(const std::string& path, Message& message, Logger& logger) {
  return xmlload::LoadAndSay(path, logger, [&](int& code, std::string& text) {
    return xmlload::LoadInto(path, message, code, text);
  });
}

// loadXMLFromFile for the file name below folder, a folder its owner holds
// (reached: the error of its reach), opened from that folder's handle, never
// by its path again; path names it in the same lines.
template <class Message, class Logger>
bool loadXMLFromFolder(const CTqError& reached, const kwfolder::Folder& folder,
                       const std::string& name, const std::string& path, Message& message,
                       Logger& logger) {
  return xmlload::LoadAndSay(path, logger, [&](int& code, std::string& text) {
    return xmlload::LoadIntoFrom(reached, folder, name, path, message, code, text);
  });
}

}  // namespace nPatchDownload
