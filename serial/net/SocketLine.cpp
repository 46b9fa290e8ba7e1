// socket://HOST:PORT: the serial data as raw TCP bytes; the line settings are the server's.
#include <unistd.h>

#include "serial/net/NetLine.h"
#include "serial/net/NetLines.h"

namespace kes::net {
namespace {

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
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = ConnectTcp(url, where, deadline, error);
    if (fd < 0) return nullptr;
    const int cancelFd = MakeCancelFd(url, error);
    if (cancelFd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetLine>(fd, cancelFd, url, std::make_unique<RawBytes>());
}

}  // namespace kes::net
