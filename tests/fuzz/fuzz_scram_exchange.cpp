// A SCRAM-SHA-256(-PLUS) exchange that starts right: a real client-first message, so that the
// server-first answer and the client-final and server-final paths are reached. The input then
// stands for, or alters, what each side is sent next, and picks the channel binding: the
// DVR's certificate (-PLUS, as over TLS), another one (a relay between the two) or none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvr/Scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const uint8_t at = data[1];
    const uint8_t binding = data[2] % 4;  // 0 none, 1 ours, 2 a relay's, 3 ours, unbound allowed
    const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
    namespace scram = kes::scram;

    static const auto verifier = scram::MakeVerifier("pencil", scram::kMinIterations);
    static const std::vector<uint8_t> ours(32, 0x5A), relays(32, 0xA5);
    scram::Server server(
        [](const std::string& user) -> std::optional<scram::Verifier> {
            if (user == "user") return verifier;
            return std::nullopt;
        },
        std::vector<uint8_t>(32, 7), scram::kMinIterations);
    // Over TLS the DVR knows its certificate; without TLS (binding 0) it takes unbound logins.
    if (binding != 0) server.SetChannelBinding(ours, binding == 3);
    std::optional<std::vector<uint8_t>> seen;
    if (binding == 1 || binding == 3) seen = ours;
    if (binding == 2) seen = relays;
    scram::Client client("user", (mode & 1) ? "pencil" : "wrong", {}, seen, scram::kMinIterations);

    const scram::Step first = server.First(client.FirstMessage());
    if (!first.Ok()) __builtin_trap();  // a real client-first is always answered

    // The server-first the client reads: the real one, or one the input alters or replaces.
    std::string serverFirst = first.message;
    if (mode & 2) {
        serverFirst = std::string(input);
    } else if (mode & 4) {
        serverFirst.insert(at % (serverFirst.size() + 1), input);
    }
    const scram::Step final = client.Final(serverFirst);

    // The client-final the server reads: the real one, or one the input alters or replaces.
    std::string clientFinal = final.Ok() ? final.message : std::string();
    if (mode & 8) {
        clientFinal = std::string(input);
    } else if (mode & 16) {
        clientFinal.insert(at % (clientFinal.size() + 1), input);
    } else if ((mode & 32) && !clientFinal.empty()) {
        clientFinal[at % clientFinal.size()] ^= static_cast<char>(input.empty() ? 1 : input[0] | 1);
    }
    const scram::Step last = server.Final(clientFinal);

    // The server-final the client checks.
    std::string serverFinal = last.Ok() ? last.message : std::string(input);
    if ((mode & 64) && !serverFinal.empty()) serverFinal[at % serverFinal.size()] ^= 1;
    const scram::Error verified = client.VerifyServerFinal(serverFinal);

    // Unaltered with the right password and the DVR's own certificate (or none on both
    // sides), both agree. With the wrong password, or through a relay, the DVR never logs
    // anyone in, whatever the input made of the messages.
    const bool untouched = (mode & (2 | 4 | 8 | 16 | 32 | 64)) == 0;
    const bool relayed = binding == 2;
    if (untouched && (mode & 1) && !relayed && (!last.Ok() || verified != scram::Error::None))
        __builtin_trap();
    if (!(mode & 1) && last.Ok()) __builtin_trap();
    if (relayed && last.Ok()) __builtin_trap();
    return 0;
}
