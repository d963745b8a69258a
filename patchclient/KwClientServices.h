// Helpers of the client service functions that other parts of the library
// and the tests use.
#pragma once

#include <string>

class NameValList;

// From the patch-level texts of the installed packages
// ("ServicePack:<sp>;AdditionalUpdates:(<name>,...)(<name>)..."): the text
// of the highest service pack (a default service pack when none is named)
// and the names of the additional updates, sorted, each once, appended to
// additionalUpdates joined by ",".
void KwSummarizePatchLevels(const NameValList& list, std::string& servicePack,
                            std::string& additionalUpdates);
