// rfc2217://HOST:PORT: Telnet with Com Port Control. Opening waits until the server has taken
// COM-PORT and answered the line settings, then asks it to purge both directions.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial/net/NetLine.h"
#include "serial/net/NetLines.h"
#include "serial/net/Rfc2217Codec.h"

namespace kes::net {
namespace {

constexpr std::chrono::milliseconds kPurgeAnswerWait{500};

class ComPortProtocol final : public LineProtocol {
  public:
    explicit ComPortProtocol(std::unique_ptr<rfc2217::ComPortCodec> codec)
        : codec_(std::move(codec)) {}
    void Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) override {
        codec_->Receive(bytes, length, data);
    }
    void Send(const uint8_t* bytes, size_t length) override { codec_->SendData(bytes, length); }
    void RequestPurge() override { codec_->RequestPurge(); }
    std::vector<uint8_t> TakeOutput() override { return codec_->TakeOutput(); }
    std::string Error() const override { return codec_->Error(); }
    // Telnet doubles 0xFF, its command byte.
    size_t EncodedSize(uint8_t byte) const override { return byte == 0xFF ? 2 : 1; }

  private:
    std::unique_ptr<rfc2217::ComPortCodec> codec_;
};

}  // namespace

std::unique_ptr<SerialLine> OpenRfc2217Line(const std::string& url, const std::string& rest,
                                            const LineSettings& line, uint32_t timeoutMs,
                                            std::string* error) {
    HostPort where;
    if (!SplitHostPort(url, rest, &where, error)) return nullptr;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = ConnectTcp(url, where, deadline, error);
    if (fd < 0) return nullptr;
    auto fail = [&](std::string text) {
        ::close(fd);
        *error = std::move(text);
        return nullptr;
    };
    auto codec = std::make_unique<rfc2217::ComPortCodec>(line);
    codec->Start();
    std::string why;
    // What arrives before the line is set up is dropped, as a local port's open drops it. The
    // purge's answer is awaited: ser2net carries out a purge apart from the data, so a frame
    // written at once could be flushed, or the camera's answer to it.
    std::vector<uint8_t> early;
    bool purgeSent = false;
    Steady::time_point purgeUntil;
    for (;;) {
        const std::vector<uint8_t> out = codec->TakeOutput();
        if (!out.empty() && !WriteAll(fd, out.data(), out.size(), deadline, &why)) {
            return fail("Cannot set up " + url + ": " +
                        (why == "the server closed the connection"
                             ? why + " during the Com Port negotiation"
                             : "sending to the server failed: " + why));
        }
        if (!codec->Error().empty()) return fail("Cannot set up " + url + ": " + codec->Error());
        if (codec->State() == rfc2217::ComPortCodec::ComPort::kRefused) {
            return fail("Cannot set up " + url +
                        ": the server refused Com Port Control (RFC 2217); is the port served "
                        "as telnet with rfc2217, or should the URL be socket://?");
        }
        if (codec->State() == rfc2217::ComPortCodec::ComPort::kAccepted &&
            codec->SettingsConfirmed() && !purgeSent) {
            codec->RequestPurge();
            purgeSent = true;
            purgeUntil = std::min(deadline, Steady::now() + kPurgeAnswerWait);
            continue;
        }
        if (purgeSent && codec->PurgeConfirmed()) break;
        if (!WaitReadable(fd, purgeSent ? purgeUntil : deadline)) {
            if (purgeSent) break;  // a server that does not answer the purge: go on without
            return fail("Cannot set up " + url + ": the server did not " +
                        (codec->State() == rfc2217::ComPortCodec::ComPort::kPending
                             ? std::string("answer the Com Port Control (RFC 2217) request")
                             : std::string("confirm the line settings")) +
                        " within " + std::to_string(timeoutMs) + " ms");
        }
        uint8_t chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return fail("Cannot set up " + url +
                        ": the server closed the connection during the Com Port negotiation "
                        "(is the port in use by another client?)");
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return fail("Cannot set up " + url +
                        ": reading from the server failed: " + std::strerror(errno));
        }
        early.clear();
        codec->Receive(chunk, static_cast<size_t>(n), &early);
    }
    const int cancelFd = MakeCancelFd(url, error);
    if (cancelFd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetLine>(fd, cancelFd, url,
                                     std::make_unique<ComPortProtocol>(std::move(codec)));
}

}  // namespace kes::net
