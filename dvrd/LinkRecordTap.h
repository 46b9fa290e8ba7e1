// What the daemon's record keeps of a link client's upgrade. The client sends the download's
// frames and blocks through the port, and the camera answers through it: the tap follows them
// (one write of the client per frame or block, as the program's download sends them) and keeps
// each image sent as an upgrade's row: which camera, how many blocks went out, and whether the
// camera answered the image's checksum. The client's own record holds the image's name and the
// outcome as the program saw it.
//
// Threads: the daemon's I/O thread.
#pragma once

#include <cstdint>
#include <string>

#include "record/RecordStore.h"
#include "record/Recorder.h"

namespace kes::dvrd {

class LinkRecordTap {
  public:
    // where: this DVR and the port (the camera's ID comes from the frames); who: the user.
    LinkRecordTap(record::Recorder& recorder, record::CameraPlace where, std::string who);
    // Ends a row still open, as when the port closes.
    ~LinkRecordTap();
    LinkRecordTap(const LinkRecordTap&) = delete;
    LinkRecordTap& operator=(const LinkRecordTap&) = delete;

    // One write of the client to the port.
    void FromClient(const uint8_t* data, size_t length);
    // Bytes of the bus on their way to the client.
    void FromCamera(const uint8_t* data, size_t length);
    // The port closes, or the client went.
    void PortClosed();

  private:
    void EndRow(bool ok, const std::string& outcome, bool cutShort);

    record::Recorder& recorder_;
    record::CameraPlace where_;
    std::string who_;
    uint8_t camera_ = 0;     // the ID the last handshake went to
    uint8_t rowCamera_ = 0;  // the open row's camera
    uint64_t fileSize_ = 0;  // from the last header frame
    uint32_t fileBlocks_ = 0;
    record::Recorder::Ticket ticket_ = 0;  // the open row; 0: none
    uint32_t blocks_ = 0;
    uint32_t sent_ = 0;
    bool inBlocks_ = false;
    bool trailerSent_ = false;
    std::string answers_;  // the camera's last bytes, for a reply split over reads
};

}  // namespace kes::dvrd
