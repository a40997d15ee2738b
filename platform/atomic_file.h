// Crash-safe replacement of a small file.
#pragma once

#include <string>

namespace platform {

// Replaces path with data so that a crash leaves either the old or the new
// content: writes a temporary file in the same folder, flushes it to disk and
// renames it over path. Throws std::system_error on failure and leaves no
// temporary file behind.
void WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace platform
