// Names of installer answer files ("<client>-input.xml").
//
// The client part of a name goes into the answer file's name with each of
// / : * ? " < > | % from its third character on replaced by "_"
// (AnswerFileClientName). The result is used as a file name only when it
// consists of the characters A-Z a-z 0-9 . _ - and is at most 200 characters
// long (IsSafeClientFileName); any other name is refused, never cleaned
// further. The push, the client's installer launch and the self-patching
// launch form the name the same way, so that the launch finds the file that
// the push placed.
#pragma once

#include <string>

// The client name with the special characters replaced from its third on.
std::string AnswerFileClientName(const std::string& clientName);

// True when name may be used in a file name: [A-Za-z0-9._-]+, at most 200.
bool IsSafeClientFileName(const std::string& name);

// The answer file name of a client: AnswerFileClientName + "-input.xml";
// false (name untouched) when the cleaned name is not safe.
bool MakeAnswerFileName(const std::string& clientName, std::string& fileName);
