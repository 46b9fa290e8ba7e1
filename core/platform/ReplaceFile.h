// Replaces a file's whole content at once: the text goes to a new file of its own beside it
// (created exclusively, so two programs or a planted link cannot share it), which then takes the
// old file's place. A reader sees the old content or the new, never a part. Each platform has a
// file of its own; the build picks it.
#pragma once

#include <string>

namespace kes {

// False with a readable reason in *problem (naming the file) when the file could not be
// replaced; the old content is then left as it was. A secret (a credential) is readable by its
// owner alone, whatever the old file's mode was.
bool ReplaceFileContent(const std::string& file, const std::string& text, std::string* problem,
                        bool secret = false);

}  // namespace kes
