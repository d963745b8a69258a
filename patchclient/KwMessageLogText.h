// Text of a whole XML message for the debug log, with its secrets masked.
//
// Every enciphered field, and every text field whose catalogue name speaks
// of a password or a secret, is written as "*****" at any depth of the
// message, so a level-2 dump never shows such a field in the clear; so are
// the values of remote registry operations (UpdatePatches::RegKey). The
// message itself is not changed.
#pragma once

#include <string>

class CNMessageBase;

// The masked XML text of the message; false (text empty) when the XML
// layer cannot be prepared or the message cannot be written.
bool KwMessageTextForLog(const CNMessageBase& message, std::string& text);

// Masks the secrets of a message in place (used on a copy of the message).
void KwMaskMessageSecrets(CNMessageBase& message);
