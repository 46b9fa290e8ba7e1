#include "cli/DvrTarget.h"
#include "cli/ExitCodes.h"
#include "cli/RecordCommand.h"

namespace kes::cli {

int RunRecordOverLink(const RecordCommands&, const DvrTarget&, const std::string&, bool, bool,
                      std::FILE*) {
    std::fprintf(stderr, "kestrune-cli: reading a DVR's record is not built yet.\n");
    return kExitUsage;
}

}  // namespace kes::cli
