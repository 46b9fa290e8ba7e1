// rfc2217://HOST:PORT: Telnet with Com Port Control. Opening waits until the server has taken
// COM-PORT and answered the line settings, then asks it to purge both directions.
#include <algorithm>

#include "serial/net/NetLine.h"
#include "serial/net/NetLines.h"
#include "serial/net/Rfc2217Codec.h"
#include "serial/net/TelnetStream.h"

namespace kes::net {
namespace {

constexpr std::chrono::milliseconds kPurgeAnswerWait{500};
// What a server that sends data instead of Telnet gets to say before the open gives up.
constexpr std::chrono::milliseconds kDataWatch{300};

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
    auto connection = std::make_unique<Connection>();
    if (!connection->Connect(url, where, deadline, error)) return nullptr;
    const std::string setUp = "Cannot set up " + url + ": ";
    const std::string rawHint = "; if it is a raw TCP port, use socket://" + rest;
    auto fail = [&](std::string text) {
        *error = std::move(text);
        return nullptr;
    };
    auto codec = std::make_unique<rfc2217::ComPortCodec>(line);
    // Nothing goes to the server before it has opened the Telnet negotiation, as Telnet servers
    // do at once (ser2net asks for COM-PORT in its first bytes): a raw TCP port given as
    // rfc2217:// stays silent, and no Telnet command of ours lands on its bus as a bad frame.
    bool started = false;
    bool notTelnet = false;
    // What arrives before the line is set up is dropped, as a local port's open drops it; it is
    // kept only to name the cause when the server hangs up (ser2net says the port is in use).
    std::vector<uint8_t> said;
    // The purge's answer is awaited: ser2net carries out a purge apart from the data, so a frame
    // written at once could be flushed, or the camera's answer to it.
    bool purgeSent = false;
    Steady::time_point until = deadline;
    for (;;) {
        const std::vector<uint8_t> out = codec->TakeOutput();
        std::string why;
        if (started && !out.empty() &&
            !connection->WriteAll(out.data(), out.size(), deadline, &why)) {
            if (IsServerGone(why)) {
                // Its last words may still wait to be read.
                uint8_t chunk[512];
                size_t n = 0;
                std::string ignored;
                if (connection->ReadSome(chunk, sizeof chunk, &n, Steady::now(), &ignored) ==
                    Connection::Read::kData) {
                    std::vector<uint8_t> data;
                    codec->Receive(chunk, n, &data);
                    said.insert(said.end(), data.begin(), data.end());
                }
                return fail(ClosedAtOnceText(url, said));
            }
            return fail(setUp + "sending to the server failed: " + why);
        }
        if (!codec->Error().empty()) return fail(setUp + codec->Error());
        if (codec->State() == rfc2217::ComPortCodec::ComPort::kRefused) {
            return fail(setUp +
                        "the server refused Com Port Control (RFC 2217); is the port served as "
                        "telnet with rfc2217" +
                        rawHint);
        }
        if (codec->State() == rfc2217::ComPortCodec::ComPort::kAccepted &&
            codec->SettingsConfirmed() && !purgeSent) {
            codec->RequestPurge();
            purgeSent = true;
            until = std::min(deadline, Steady::now() + kPurgeAnswerWait);
            continue;
        }
        if (purgeSent && codec->PurgeConfirmed()) break;
        uint8_t chunk[1024];
        size_t n = 0;
        switch (connection->ReadSome(chunk, sizeof chunk, &n, until, &why)) {
            case Connection::Read::kData:
                break;
            case Connection::Read::kTimeout:
                if (purgeSent) break;  // a server that does not answer the purge: go on without
                if (notTelnet) {
                    return fail(setUp + "the server sends data, not Telnet (RFC 2217)" + rawHint);
                }
                if (!started) {
                    return fail(setUp +
                                "the server did not answer the Com Port Control (RFC 2217) "
                                "request within " +
                                std::to_string(timeoutMs) +
                                " ms: it opened no Telnet negotiation, and nothing was sent to it" +
                                rawHint);
                }
                return fail(setUp + "the server did not " +
                            (codec->State() == rfc2217::ComPortCodec::ComPort::kPending
                                 ? std::string("answer the Com Port Control (RFC 2217) request")
                                 : std::string("confirm the line settings")) +
                            " within " + std::to_string(timeoutMs) + " ms");
            case Connection::Read::kClosed:
                return fail(ClosedAtOnceText(url, said));
            case Connection::Read::kFailed:
                return fail(setUp + "reading from the server failed: " + why);
        }
        if (purgeSent && n == 0) break;
        if (!started && !notTelnet && chunk[0] != telnet::kIac) {
            // Not Telnet: a raw port, or a server's words before it hangs up.
            notTelnet = true;
            until = std::min(deadline, Steady::now() + kDataWatch);
        }
        if (notTelnet) {
            if (said.size() < 256) said.insert(said.end(), chunk, chunk + n);
            continue;
        }
        if (!started) {
            started = true;
            codec->Start();
        }
        std::vector<uint8_t> data;
        codec->Receive(chunk, n, &data);
        if (said.size() < 256) said.insert(said.end(), data.begin(), data.end());
    }
    return std::make_unique<NetLine>(std::move(connection), url,
                                     std::make_unique<ComPortProtocol>(std::move(codec)));
}

}  // namespace kes::net
