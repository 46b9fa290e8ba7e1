// socket://HOST:PORT: the serial data as raw TCP bytes; the line settings are the server's.
#include <algorithm>

#include "serial/net/NetLine.h"
#include "serial/net/NetLines.h"

namespace kes::net {
namespace {

// How long an open watches for a server that closes the connection at once: a few round trips
// (the connect's own time stands for one), at least a tenth of a second.
constexpr auto kMinWatch = std::chrono::milliseconds(100);
constexpr auto kMaxWatch = std::chrono::milliseconds(500);

class RawBytes final : public LineProtocol {
  public:
    void Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) override {
        data->insert(data->end(), bytes, bytes + length);
    }
    void Send(const uint8_t* bytes, size_t length) override {
        output_.insert(output_.end(), bytes, bytes + length);
    }
    void RequestPurge() override {}  // a raw connection has no way to ask
    std::vector<uint8_t> TakeOutput() override {
        std::vector<uint8_t> out;
        out.swap(output_);
        return out;
    }
    std::string Error() const override { return {}; }
    size_t EncodedSize(uint8_t) const override { return 1; }

  private:
    std::vector<uint8_t> output_;
};

}  // namespace

std::unique_ptr<SerialLine> OpenSocketLine(const std::string& url, const std::string& rest,
                                           uint32_t timeoutMs, std::string* error) {
    HostPort where;
    if (!SplitHostPort(url, rest, &where, error)) return nullptr;
    const auto began = Steady::now();
    const auto deadline = began + std::chrono::milliseconds(timeoutMs);
    auto connection = std::make_unique<Connection>();
    if (!connection->Connect(url, where, deadline, error)) return nullptr;
    // A server that serves one client at a time (ser2net) takes a second client's connection and
    // closes it again at once, after a word on why. A port that opened well stays silent, or
    // passes on what its bus says (frames, not text): that is kept as the line's first data.
    const auto connected = Steady::now();
    const auto watch =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(3 * (connected - began)),
                   kMinWatch, kMaxWatch);
    const auto until = std::min(deadline, connected + watch);
    std::vector<uint8_t> early;
    for (;;) {
        uint8_t chunk[1024];
        size_t n = 0;
        std::string why;
        switch (connection->ReadSome(chunk, sizeof chunk, &n, until, &why)) {
            case Connection::Read::kData:
                early.insert(early.end(), chunk, chunk + n);
                continue;
            case Connection::Read::kTimeout:
                return std::make_unique<NetLine>(std::move(connection), url,
                                                 std::make_unique<RawBytes>(), std::move(early));
            case Connection::Read::kClosed:
                // Words, or nothing at all, are the server's; other bytes came from the bus and
                // are the line's, which is then lost as any other that ends.
                if (!ServerWords(early)) {
                    return std::make_unique<NetLine>(
                        std::move(connection), url, std::make_unique<RawBytes>(), std::move(early));
                }
                *error = ClosedAtOnceText(url, early);
                return nullptr;
            case Connection::Read::kFailed:
                *error = "Cannot open " + url + ": reading from the server failed: " + why;
                return nullptr;
        }
    }
}

}  // namespace kes::net
