// The DVR serial-port control: logs in to a kestrune-dvrd (or any DVR speaking the link of
// docs/dvr-link.md) over TLS, opens one of its ports and carries bytes both ways. The DVR's
// key must be pinned or accepted (DvrKeyTrust); the login is bound to it.
//
// Threads: the control runs its own I/O thread. Every method may be called from any thread
// and returns at once; outcomes arrive as events. Each event is handed to the dispatcher given
// at construction, one at a time and in the order they happened; the dispatcher decides where
// it runs (the program posts it to the UI thread, tests may run it inline); it must not wait for
// the thread that destroys the control. An event that runs after the control is gone, or while
// no sink is set, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dvr/KnownDvrs.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvr/SerialPortCtrl.h"

namespace kes {

class CTarnSerialPortCtrl final : public SerialPortCtrl {
  public:
    using Dispatcher = std::function<void(std::function<void()>)>;

    // Status codes beyond the four with texts: our own Logout ended the login; the DVR went
    // silent for the idle timeout. Either is followed by 2 (disconnected).
    static constexpr int32_t kStatusLoggedOut = 5;
    static constexpr int32_t kStatusKeepaliveLost = 6;

    // Bytes handed to SendData and not yet on the wire; beyond this SendData refuses.
    static constexpr size_t kMaxPendingSend = 256 * 1024;

    // An empty dispatcher runs events inline on the I/O thread. A DVR that asks for fewer SCRAM
    // iterations than minIterations is refused: its proofs would be cheap to crack.
    explicit CTarnSerialPortCtrl(Dispatcher dispatcher, link::Timings timings = {},
                                 uint32_t minIterations = scram::kClientMinIterations);
    ~CTarnSerialPortCtrl() override;
    CTarnSerialPortCtrl(const CTarnSerialPortCtrl&) = delete;
    CTarnSerialPortCtrl& operator=(const CTarnSerialPortCtrl&) = delete;

    // Ends any earlier link first. The address is numeric (IPv4 or IPv6); a name, a refused
    // or unreachable host or port 0 end in ErrorOccurred(0xF0000000).
    void Login(const std::string& address, uint16_t port, const std::string& user,
               const std::string& password) override;
    // Harmless without a link.
    void Logout() override;
    // Asked before the login has completed, the port is opened once it has.
    void OpenSerialPort(const SerialSettings& settings) override;
    void CloseSerialPort() override;
    // 0 when the bytes are queued; negative for a bad length, no open port (also
    // ErrorOccurred(0x60005)) or a full queue (also ErrorOccurred(0x60006)).
    int16_t SendData(const uint8_t* data, uint32_t length) override;
    void SetEventSink(DvrEvents* sink) override;
    // Asks the DVR's record (JSON text, docs/dvr-link.md) once logged in; done gets the
    // answer's JSON text, or nullopt when there is no link or it ended first. done runs on the
    // control's I/O thread.
    void QueryRecord(std::string query, std::function<void(std::optional<std::string>)> done);
    // The longest answer taken: more ends the link.
    static constexpr size_t kMaxRecordAnswer = 1024 * 1024;
    // How DVR keys are judged from the next Login on. Without it every key is unknown and,
    // with nobody to ask, refused.
    void SetKeyTrust(DvrKeyTrust trust);
    bool AskingUser() const override;
    DvrErrorDetail LastErrorDetail() const override;
    bool LoginEnded() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kes
