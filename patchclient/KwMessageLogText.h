// Text of a whole XML message for the debug log, with its secrets masked.
//
// Every enciphered field, and every text field whose catalogue name speaks
// of a password or a secret, is written as "*****" at any depth of the
// message, so a level-2 dump never shows such a field in the clear; so are
// the values of remote registry operations (UpdatePatches::RegKey) and every
// text of an installer's client setup (KWInstallManager::ClientSetup, which
// carries install credentials). In any other text that holds a URL
// ("scheme://"), the user information and the query string are masked
// ("https://*****@host/path?*****"). The message itself is not changed: the
// masked text is written as the message is encoded, without a copy of it.
#pragma once

#include <cstdint>
#include <string>

class CNMessageBase;
class CTqError;
class EvDebug;

// A text field masked whole in a dump besides those above: the field of
// every message of the class tag.
struct KwMaskedField {
  uint32_t tag;
  uint32_t field;
};

// Writes the masked XML text of the message into log as one line, at level
// with tag and job as EvDebug::DebugLvl takes them (job 0: the logger's):
// before, the text, after, the line DebugLvl would write with
// "<before>%s<after>". The text goes into the log as it is encoded, never
// held whole, and a text past the log's bound of a message is cut there with
// a line saying how many bytes were left out (EvDebug::WriteStreamed). also
// (when given) is one more field masked whole. True when the message can be
// written as XML (the line then written when its level is in force); false
// when the XML layer cannot be prepared or the message cannot be written,
// with nothing written.
bool KwLogMessageText(EvDebug& log, const char* tag, int level, long long job, const char* before,
                      const CNMessageBase& message, const char* after,
                      const KwMaskedField* also = nullptr);

// The masked XML text of a message whose text is short (a message that may
// be long goes to the log with KwLogMessageText); false (text empty) when the
// XML layer cannot be prepared or the message cannot be written.
bool KwMessageTextForLog(const CNMessageBase& message, std::string& text);

// A URL for the log: user information and query string masked (text that
// holds no "scheme://" is returned as it is).
std::string KwMaskUrlForLog(const std::string& url);

// True when text holds a control character (a byte below 0x20, or 0x7f): such
// a value would break a log line or add a line to a file.
bool KwHasControlCharacter(const std::string& text);

// The text with each control character shown as '?', for a log line.
std::string KwPrintableForLog(std::string text);

// The error's code as a log line shows it ("%lu"): its 32 bits unsigned.
unsigned long KwErrorCodeForLog(const CTqError& error);
