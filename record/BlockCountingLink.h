// A bus link that counts the image blocks a download sends through it, for the record: after
// each file's address frame, every write is one block of that file (the header before it
// gives the file's length). The count runs over every file of the download.
#pragma once

#include <cstdint>
#include <functional>

#include "core/BusLink.h"

namespace kes::record {

class BlockCountingLink final : public BusLink {
  public:
    // onBlock(blocksSent) after each block that went out; called on the sending thread.
    BlockCountingLink(BusLink& link, std::function<void(uint32_t)> onBlock)
        : link_(link), onBlock_(std::move(onBlock)) {}

    int16_t SendData(const uint8_t* data, uint32_t length) override;
    uint32_t BlocksSent() const { return sent_; }

  private:
    BusLink& link_;
    std::function<void(uint32_t)> onBlock_;
    uint32_t fileBlocks_ = 0;  // the blocks of the file whose header came last
    uint32_t left_ = 0;        // blocks of the current file still to come; 0: between files
    bool armed_ = false;       // the address frame came: blocks follow
    uint32_t sent_ = 0;
};

}  // namespace kes::record
