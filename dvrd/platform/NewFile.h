// Writes the daemon's TLS files: a new file in one step (never over one that appeared in the
// meantime), readable by its owner alone when it holds a secret. Each platform has a file of
// its own; the build picks it.
#pragma once

#include <string>

namespace kes::dvrd {

enum class FileReaders { kOwnerOnly, kEveryone };

// False with a reason for the person (naming the file) when it could not be made.
bool WriteNewFile(const std::string& path, const std::string& text, FileReaders readers,
                  std::string* error);

}  // namespace kes::dvrd
