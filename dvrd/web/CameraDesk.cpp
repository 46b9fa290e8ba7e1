#include "dvrd/web/CameraDesk.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "camera/CommandFrame.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "core/SessionState.h"
#include "dvrd/PortDevice.h"

namespace kes::dvrd::web {
namespace {

std::optional<int> Number(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Holds a port for one request and gives it back however the request ends.
struct Borrowed {
    PortLender& ports;
    int32_t port;
    std::shared_ptr<PortDevice> device;
    ~Borrowed() {
        if (device) device->Close();
        ports.give(port);
    }
};

}  // namespace

std::optional<CameraRoute> ParseCameraRoute(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    constexpr std::string_view kPorts = "/api/ports/";
    if (!path.starts_with(kPorts)) return std::nullopt;
    std::string_view rest = std::string_view(path).substr(kPorts.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto port = Number(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    constexpr std::string_view kCameras = "cameras/";
    if (!port || !rest.starts_with(kCameras)) return std::nullopt;
    rest.remove_prefix(kCameras.size());
    const size_t next = rest.find('/');
    if (next == std::string_view::npos) return std::nullopt;
    const auto id = Number(rest.substr(0, next));
    if (!id || *id < 1 || *id > 255) return std::nullopt;
    return CameraRoute{*port, static_cast<uint8_t>(*id), std::string(rest.substr(next + 1))};
}

asio::awaitable<Response> AskCamera(asio::io_context& io, PortLender& ports,
                                    const CameraRoute& route, const std::string& holder) {
    if (route.what != "version") co_return Failure(404, "No such camera request: " + route.what);
    Response refusal;
    auto device = ports.take(route.port, holder, &refusal);
    if (!device) co_return refusal;
    Borrowed borrowed{ports, route.port, device};

    // The reply parser reads the answer as it does for the window, on this thread.
    auto state = std::make_shared<SessionState>();
    auto parser = std::make_shared<ReplyParser>(*state);
    state->m_ReadingVersion = 1;
    PortDevice::Callbacks callbacks;
    callbacks.data = [state, parser](const uint8_t* data, size_t n) {
        parser->OnDvrData(data, static_cast<uint32_t>(n));
    };
    auto failure = std::make_shared<std::string>();
    callbacks.failed = [failure](uint32_t, const std::string& why) { *failure = why; };
    device->Start(std::move(callbacks));
    const CommandFrame frame =
        BuildCommandFrame(route.id, cmd::kReadVersion.cmd1, cmd::kReadVersion.cmd2, 0, 0);
    device->Write(std::vector<uint8_t>(frame.begin(), frame.end()));

    asio::steady_timer pause(io);
    pause.expires_after(kVersionWait);
    asio::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    if (!failure->empty()) {
        co_return Failure(503, "Port " + PortName(route.port) + " failed: " + *failure);
    }
    if (state->m_ReadingVersion || state->m_StatusText.empty()) {
        co_return Failure(503, kNoResponseText);
    }
    const nlohmann::json answer{{"version", state->m_StatusText},
                                {"type", static_cast<int>(state->m_CameraType.load())}};
    co_return JsonAnswer(200,
                         answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kes::dvrd::web
