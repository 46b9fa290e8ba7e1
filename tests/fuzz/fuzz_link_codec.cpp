// Feeds arbitrary bytes to the DVR link's decoder, split where the input says, and arbitrary
// texts to the login's parsers. Whatever arrives from the network must end in an error value,
// never a crash, a hang or unbounded memory; and what is accepted must be what was meant:
//   - every message decoded encodes again to exactly the bytes it came from;
//   - no fuzzed client-final-message logs in, no fuzzed server-final-message is taken as the
//     DVR's proof.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

namespace {

const auto& TheVerifier() {
    static const auto verifier = kes::scram::MakeVerifier("pencil", 4096);
    return verifier;
}

kes::scram::VerifierLookup Lookup() {
    return [](const std::string&) { return TheVerifier(); };
}

// A client that has sent its proof, and the server-final-message the true DVR answered.
struct Exchange {
    Exchange() {
        kes::scram::Server server(Lookup(), std::vector<uint8_t>(32, 7), 4096, "servernonce");
        const auto first = server.First(client.FirstMessage());
        const auto proof = client.Final(first.message);
        trueFinal = server.Final(proof.message).message;
        if (trueFinal.empty() || client.VerifyServerFinal(trueFinal) != kes::scram::Error::None)
            __builtin_trap();
    }
    kes::scram::Client client{"user", "pencil", "clientnonce", std::nullopt,
                              kes::scram::kMinIterations};
    std::string trueFinal;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the size of each read the decoder is fed, and (0x40) the protocol version
    // agreed, the oldest or the newest, whose messages differ in form.
    const size_t chunk = 1 + data[0] % 64;
    const uint8_t version =
        (data[0] & 0x40) != 0 ? kes::link::kVersion : kes::link::kLowestTlsVersion;
    data += 1;
    size -= 1;

    kes::link::Decoder decoder(version);
    size_t consumed = 0;  // bytes of the messages decoded so far, which follow one another
    for (size_t at = 0; at < size; at += chunk) {
        decoder.Feed(data + at, std::min(chunk, size - at));
        while (auto message = decoder.Next()) {
            const auto again = kes::link::Encode(*message, version);
            if (!again || again->size() > size - consumed ||
                !std::equal(again->begin(), again->end(), data + consumed)) {
                __builtin_trap();  // decoded, but not what was sent
            }
            consumed += again->size();
        }
        if (decoder.Error() != 0) break;
        if (decoder.Buffered() > 4 + 2048) __builtin_trap();  // one header and one payload at most
    }
    (void)decoder.Finish();

    // The same bytes as the texts of a login exchange and a stored verifier.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kes::scram::ParseVerifier(text);
    (void)kes::scram::Base64Decode(text);
    kes::scram::Server server(Lookup(), std::vector<uint8_t>(32, 7), 4096, "servernonce");
    const size_t half = size / 2;
    if (server.First(text.substr(0, half)).Ok() && server.Final(text.substr(half)).Ok()) {
        __builtin_trap();  // a proof made without the password
    }

    static const Exchange exchange;
    // The true signature may be followed by extensions (",name=value"), which RFC 5802 allows.
    const std::string& truth = exchange.trueFinal;
    const bool carriesTheTruth = text.substr(0, truth.size()) == truth &&
                                 (text.size() == truth.size() || text[truth.size()] == ',');
    if (!carriesTheTruth && exchange.client.VerifyServerFinal(text) == kes::scram::Error::None) {
        __builtin_trap();  // a DVR that does not know the verifier taken for the true one
    }
    return 0;
}
