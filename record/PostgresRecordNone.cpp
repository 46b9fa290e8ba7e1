// The builds without libpq (the Windows build): no team's record.
#include "record/TeamRecord.h"

namespace kes::record {

std::unique_ptr<RecordStore> OpenPostgresRecord(const std::string&, RecordStatus* status) {
    *status = RecordStatus::Fail(
        "This build of Kestrune has no PostgreSQL: a team's record (postgresql://...) is not "
        "available here. Run the campaign from the Linux kestrune-cli, or give --record FILE.");
    return nullptr;
}

}  // namespace kes::record
