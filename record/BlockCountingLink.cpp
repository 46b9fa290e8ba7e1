/*
 * Forwards each write to the wrapped link first, then reads the frame just sent to learn how many
 * image blocks follow, so a failed or null write changes no count.
 */
#include "record/BlockCountingLink.h"

#include "camera/CommandFrame.h"
#include "camera/FirmwareDownload.h"

namespace kes::record {
namespace {

bool IsFrame(const uint8_t* data, uint32_t length, uint8_t cmd1) {
    return length == 7 && data[0] == kFrameSync && data[2] == cmd1;
}

}  // namespace

int16_t BlockCountingLink::SendData(const uint8_t* data, uint32_t length) {
    const int16_t rc = link_.SendData(data, length);
    if (rc < 0 || data == nullptr) return rc;
    if (left_ != 0 && armed_) {
        --left_;
        ++sent_;
        if (onBlock_) onBlock_(sent_);
        if (left_ == 0) armed_ = false;
        return rc;
    }
    if (IsFrame(data, length, cmd::kHeader)) {
        // Three bytes, high first: 01 02 03 gives 66051 bytes; the division then rounds a partial
        // last block up.
        const uint32_t size = (uint32_t{data[3]} << 16) | (uint32_t{data[4]} << 8) | data[5];
        fileBlocks_ = (size + kBlockSize - 1) / kBlockSize;
    } else if (IsFrame(data, length, cmd::kAddress)) {
        left_ = fileBlocks_;
        armed_ = left_ != 0;
    }
    return rc;
}

}  // namespace kes::record
