/*
 * Follows a link client's download from the traffic passing through the port and turns each image
 * into one upgrade row in the recorder. Client writes drive the state: a handshake gives the
 * camera, a header the size, an address frame opens the row, then blocks are counted until a short
 * trailer. Camera bytes matter only after that trailer, when a valid reply ends the row as a
 * success. A new handshake, a further image, the port closing or destruction ends an open row as
 * failed.
 */
#include "dvrd/LinkRecordTap.h"

#include "camera/CommandFrame.h"
#include "camera/FirmwareDownload.h"
#include "record/Schema.h"

namespace kes::dvrd {
namespace {

bool IsFrame(const uint8_t* data, size_t length, uint8_t cmd1, uint8_t cmd2 = 0,
             bool both = false) {
    return length == 7 && data[0] == kFrameSync && data[2] == cmd1 && (!both || data[3] == cmd2);
}

}  // namespace

LinkRecordTap::LinkRecordTap(record::Recorder& recorder, record::CameraPlace where, std::string who)
    : recorder_(recorder), where_(std::move(where)), who_(std::move(who)) {}

LinkRecordTap::~LinkRecordTap() { PortClosed(); }

void LinkRecordTap::FromClient(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return;
    // Tested before any frame check, so a block whose bytes happen to look like a frame is still
    // counted as a block.
    if (inBlocks_) {
        ++sent_;
        recorder_.Progress(ticket_, sent_);
        if (sent_ >= blocks_) inBlocks_ = false;
        return;
    }
    if (ticket_ != 0 && sent_ >= blocks_ && !trailerSent_ && length <= 3) {
        trailerSent_ = true;  // the checksum trailer follows the last block
        // Bytes kept from before the trailer must not pass for the answer to it.
        answers_.clear();
        return;
    }
    if (IsFrame(data, length, cmd::kHandshake1.cmd1, cmd::kHandshake1.cmd2, true)) {
        PortClosed();  // a new download: whatever ran before it has ended
        camera_ = data[1];
    } else if (IsFrame(data, length, cmd::kHeader)) {
        // The size is big-endian over three bytes: 01 20 00 gives 0x012000, 73728 bytes. A partly
        // filled last block counts as a whole one.
        fileSize_ = (uint64_t{data[3]} << 16) | (uint64_t{data[4]} << 8) | data[5];
        fileBlocks_ = static_cast<uint32_t>((fileSize_ + kBlockSize - 1) / kBlockSize);
    } else if (IsFrame(data, length, cmd::kAddress) && fileBlocks_ != 0) {
        // Each image is a row of its own: a second image follows the first's trailer.
        if (ticket_ != 0) PortClosed();
        const uint32_t address = (uint32_t{data[3]} << 16) | (uint32_t{data[4]} << 8) | data[5];
        record::UpgradeStart row;
        row.place = where_;
        rowCamera_ = camera_ != 0 ? camera_ : data[1];
        row.place.rs485Id = rowCamera_;
        row.imageName = address == kLoaderAddress ? "(loader image from a link client)"
                                                  : "(image from a link client)";
        row.imageSize = fileSize_;
        row.loader = address != kFirmwareAddress;
        row.who = who_;
        row.via = record::kViaLink;
        row.startMs = record::NowUtcMs();
        row.blocks = fileBlocks_;
        ticket_ = recorder_.BeginUpgrade(std::move(row));
        blocks_ = fileBlocks_;
        sent_ = 0;
        trailerSent_ = false;
        inBlocks_ = true;
        // Uses up the header, so another address frame opens no row until a new header arrives.
        fileBlocks_ = 0;
    }
}

void LinkRecordTap::FromCamera(const uint8_t* data, size_t length) {
    if (ticket_ == 0 || !trailerSent_ || data == nullptr) return;
    answers_.append(reinterpret_cast<const char*>(data), length);
    for (size_t i = 0; i + 4 <= answers_.size(); ++i) {
        if (IsValidReplyFrame(reinterpret_cast<const uint8_t*>(answers_.data()) + i, 4,
                              rowCamera_)) {
            EndRow(true, "the camera answered the image's checksum", false);
            return;
        }
    }
    // Three bytes are the most an unfinished four-byte reply can have; keeping them lets one split
    // 1 + 3 over two reads still match, while the buffer stays small.
    if (answers_.size() > 3) answers_.erase(0, answers_.size() - 3);
}

void LinkRecordTap::PortClosed() {
    if (ticket_ == 0) return;
    if (trailerSent_) {
        EndRow(false, "the camera did not answer the image's checksum", false);
    } else {
        EndRow(false, record::CutShortText(sent_, blocks_) + " (the link client stopped)", true);
    }
}

void LinkRecordTap::EndRow(bool ok, const std::string& outcome, bool cutShort) {
    record::UpgradeEnd end;
    end.endMs = record::NowUtcMs();
    end.block = sent_;
    end.ok = ok;
    end.outcome = outcome;
    end.cutShort = cutShort;
    recorder_.EndUpgrade(ticket_, std::move(end));
    // With the ticket at 0, a later PortClosed, including the destructor's, does nothing.
    ticket_ = 0;
    inBlocks_ = false;
    trailerSent_ = false;
}

}  // namespace kes::dvrd
