#pragma once

// The small JSON files in which the preference services keep one value each.

#include <optional>
#include <string>

#include "core/text/json.h"

namespace harbright::preference_file {

// The file's JSON object; nullopt when it is missing, unreadable, not JSON
// or not an object.  Never throws.
std::optional<Json> readObject(const std::string& path);

// Writes value compactly through a temporary sibling and a rename, creating
// the directory first when needed.  Throws AppError.
void writeObject(const std::string& directory, const std::string& path, const Json& value);

}  // namespace harbright::preference_file
