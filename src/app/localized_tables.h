#pragma once

// The raw tables behind AppLocalizations, for checks over every key.

#include <functional>
#include <map>
#include <string>

#include "models/preferences.h"

namespace harbright {

// One language's texts by key, as read from its table file.
using LocalizedTable = std::map<std::string, std::string, std::less<>>;

// Loaded once, on first use; a table that cannot be read is empty.
const LocalizedTable& localizedTable(AppLanguage language);

}  // namespace harbright
