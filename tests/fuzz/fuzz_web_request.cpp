// The web console's request handling: bytes as a browser (or anyone) may send them, through the
// HTTP parser the server uses and into WebApi and the readers of the port and camera requests.
// Up to a few requests per input, on one WebApi, so a login's start and finish can meet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dvrd/DvrConfig.h"
#include "dvrd/LoginThrottle.h"
#include "dvrd/web/Beast.h"
#include "dvrd/web/DeskRequests.h"
#include "dvrd/web/HttpRequest.h"
#include "dvrd/web/WebApi.h"
#include "dvrd/web/WebServer.h"

namespace {

namespace http = boost::beast::http;
using namespace kes::dvrd;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto user = MakeUserEntry("admin", "24680", kes::scram::kMinIterations);
    LoginThrottle throttle(ThrottleSettings{});
    web::Daemon daemon;
    daemon.lookup = [](const std::string& name) -> std::optional<kes::scram::Verifier> {
        if (name == "admin") return user->verifier;
        return std::nullopt;
    };
    daemon.fakeSecret.assign(32, 7);
    daemon.fakeIterations = kes::scram::kMinIterations;
    daemon.throttle = &throttle;
    daemon.log = [](const std::string&) {};
    daemon.ports = [] { return std::vector<web::PortView>{{2, true, "link client <x>"}}; };
    web::WebApi api(daemon, std::chrono::minutes(15));

    boost::beast::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(web::kMaxHead);
        parser.body_limit(web::kMaxBody);
        parser.eager(true);
        boost::beast::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec || !parser.is_done()) break;
        rest.remove_prefix(used);
        auto& m = parser.get();
        web::Request request = web::RequestHead(m, "web client 192.0.2.1:1", "192.0.2.1");
        request.body = m.body();
        (void)api.Handle(request);
        // What a request on a port or a camera says, read before anything reaches a bus.
        if (const auto route = web::ParsePortRoute(request.target)) {
            if (route->what == "scan") (void)web::ParseScanRange(request.body);
            if (route->what == "command") (void)web::ParseServiceRequest(request.body);
            if (route->what == "upgrade") (void)web::ParseUpgradeQuery(request.target);
        }
    }
    return 0;
}
