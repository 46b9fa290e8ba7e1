// Feeds arbitrary bytes to the DVR link's decoder, split where the input says, and arbitrary
// texts to the login's parsers. Whatever arrives from the network must end in an error value,
// never a crash, a hang or unbounded memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the size of each read the decoder is fed.
    const size_t chunk = 1 + data[0] % 64;
    data += 1;
    size -= 1;

    kes::link::Decoder decoder;
    for (size_t at = 0; at < size; at += chunk) {
        decoder.Feed(data + at, std::min(chunk, size - at));
        while (auto message = decoder.Next()) {
            // What decodes must encode again (or be refused by the encoder's limits).
            (void)kes::link::Encode(*message);
        }
        if (decoder.Error() != 0) break;
        if (decoder.Buffered() > 4 + 2048) __builtin_trap();  // one header and one payload at most
    }
    (void)decoder.Finish();

    // The same bytes as the texts of a login exchange and a stored verifier.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kes::scram::ParseVerifier(text);
    (void)kes::scram::Base64Decode(text);
    static const auto verifier = kes::scram::MakeVerifier("pencil", 4096);
    kes::scram::Server server([&](const std::string&) { return verifier; },
                              std::vector<uint8_t>(32, 7), 4096, "servernonce");
    const size_t half = size / 2;
    if (server.First(text.substr(0, half)).Ok()) (void)server.Final(text.substr(half));
    return 0;
}
