/*
 * Builds the trust settings for a DVR's key from the command-line options: the expected
 * fingerprint, the file of known keys and a callback that rules on a key in question. The callback
 * tries its cases in a fixed order and gives one answer before it returns.
 */
#include "cli/DvrKeyPrompt.h"

#include <iostream>

namespace kes::cli {

DvrKeyTrust MakeCliKeyTrust(const KeyOptions& options, bool terminal, std::FILE* err) {
    DvrKeyTrust trust;
    trust.expected = options.fingerprint;
    trust.knownFile = DefaultKnownDvrsFile();
    // The options are captured by value, so the callback may outlive this call; the err stream
    // must stay open as long.
    trust.ask = [options, terminal, err](const DvrKeyQuestion& q,
                                         std::function<void(bool)> answer) {
        // Tested first, so that accepting new keys never extends to a changed one.
        if (q.Changed()) {
            std::fprintf(err, "kestrune-cli: %s\n", ChangedKeyText(q).c_str());
            answer(false);
            return;
        }
        if (options.acceptNew) {
            std::fprintf(err, "kestrune-cli: trusting the new key %s of the DVR at %s%s%s\n",
                         q.fingerprint.c_str(), DvrEndpoint(q.host, q.port).c_str(),
                         q.knownFile.empty() ? "" : "; pinned in ", q.knownFile.c_str());
            answer(true);
            return;
        }
        if (!terminal) {
            std::fprintf(err,
                         "kestrune-cli: the DVR at %s shows the unknown key %s and there is no "
                         "terminal to ask. Check it with 'kestrune-dvrd fingerprint' on the DVR, "
                         "then give --dvr-fingerprint %s (or --accept-new-dvr-key to pin it).\n",
                         DvrEndpoint(q.host, q.port).c_str(), q.fingerprint.c_str(),
                         q.fingerprint.c_str());
            answer(false);
            return;
        }
        std::fprintf(err, "%s [y/N] ", NewKeyText(q).c_str());
        // The prompt has no newline, so it is flushed before the wait for input.
        std::fflush(err);
        std::string reply;
        std::getline(std::cin, reply);
        // Anything else refuses, including an empty line or the end of input, which leaves the
        // reply empty.
        answer(reply == "y" || reply == "Y" || reply == "yes");
    };
    return trust;
}

}  // namespace kes::cli
