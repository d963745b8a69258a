// Text of a whole XML message for the debug log, with its secrets masked.
//
// Every enciphered field, and every text field whose catalogue name speaks
// of a password or a secret, is written as "*****" at any depth of the
// message, so a level-2 dump never shows such a field in the clear; so are
// the values of remote registry operations (UpdatePatches::RegKey) and every
// text of an installer's client setup (KWInstallManager::ClientSetup, which
// carries install credentials). In any other text that holds a URL
// ("scheme://"), the user information and the query string are masked
// ("https://*****@host/path?*****"). The message itself is not changed.
#pragma once

#include <string>

class CNMessageBase;
class CTqError;

// The masked XML text of the message; false (text empty) when the XML
// layer cannot be prepared or the message cannot be written.
bool KwMessageTextForLog(const CNMessageBase& message, std::string& text);

// Masks the secrets of a message in place (used on a copy of the message).
void KwMaskMessageSecrets(CNMessageBase& message);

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
