/*
 * Checks both sides of the SCRAM-SHA-256 login, and with it the stored verifier, the base64 coder
 * and the rule for user names. A login runs in a fixed order: the client's FirstMessage, the
 * server's First, the client's Final with the proof, the server's Final, and VerifyServerFinal, by
 * which the client checks the server in turn. Each Step is tested with Ok before its message is
 * passed on. The fixture holds the users the server looks up; some tests fix both nonces so that
 * messages can be compared exactly, while Login leaves them random and returns the first error.
 */
#include <gtest/gtest.h>

#include <map>

#include "dvr/Scram.h"

namespace kes::scram {
namespace {

// The example exchange of RFC 7677, section 3.
constexpr const char* kUser = "user";
constexpr const char* kPassword = "pencil";
constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The nonce in use is both parts joined, the client's first, as r= in the messages below shows.
constexpr const char* kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr const char* kSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr const char* kClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The servers here are all given this same secret, so two that are built separately can still
// answer an unknown name alike.
const std::vector<uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8};

class ScramTest : public ::testing::Test {
  protected:
    // Iteration count and salt must be those of the RFC's example, or the server's first message,
    // and all that is computed from it, would not match the constants above.
    void SetUp() override {
        auto v = MakeVerifier(kPassword, 4096, *Base64Decode(kSalt));
        ASSERT_TRUE(v.has_value());
        users[kUser] = *v;
    }
    // The lambda reads users at each call, so a user added later is found too. It holds the
    // fixture's pointer and must not outlive it.
    VerifierLookup Lookup() {
        return [this](const std::string& u) -> std::optional<Verifier> {
            auto it = users.find(u);
            if (it == users.end()) return std::nullopt;
            return it->second;
        };
    }
    // A whole exchange with random nonces; the server's verdict on the proof.
    Error Login(const std::string& user, const std::string& password,
                std::optional<std::vector<uint8_t>> clientBinding = std::nullopt,
                std::optional<std::vector<uint8_t>> serverBinding = std::nullopt,
                bool allowUnbound = false) {
        // The verifiers stored here have 4096 iterations, fewer than a client accepts by default,
        // so the minimum is passed explicitly.
        Client client(user, password, {}, std::move(clientBinding), kMinIterations);
        Server server(Lookup(), kSecret);
        // The binding has to be set before First, which already rules on the client's binding
        // header. Without one the server acts as a DVR that has no TLS.
        if (serverBinding) server.SetChannelBinding(*serverBinding, allowUnbound);
        const Step first = server.First(client.FirstMessage());
        if (!first.Ok()) return first.error;
        const Step proof = client.Final(first.message);
        if (!proof.Ok()) return proof.error;
        const Step final = server.Final(proof.message);
        if (!final.Ok()) return final.error;
        // An accepted proof is only half of the login: the client must also see from the reply
        // that the server holds the user's verifier.
        return client.VerifyServerFinal(final.message);
    }
    std::map<std::string, Verifier> users;
};

TEST_F(ScramTest, Rfc7677ExampleOnBothSides) {
    Client client(kUser, kPassword, kClientNonce, std::nullopt, kMinIterations);
    Server server(Lookup(), kSecret, 4096, kServerNonce);
    EXPECT_EQ(client.FirstMessage(), kClientFirst);

    // Each side is fed the RFC's constants and not the other side's output, so a mistake shared by
    // both cannot cancel itself out.
    const Step first = server.First(kClientFirst);
    ASSERT_TRUE(first.Ok());
    EXPECT_EQ(first.message, kServerFirst);

    const Step proof = client.Final(kServerFirst);
    ASSERT_TRUE(proof.Ok());
    EXPECT_EQ(proof.message, kClientFinal);

    const Step final = server.Final(kClientFinal);
    ASSERT_TRUE(final.Ok());
    EXPECT_EQ(final.message, kServerFinal);
    EXPECT_EQ(server.User(), kUser);
    EXPECT_EQ(client.VerifyServerFinal(kServerFinal), Error::None);
}

TEST_F(ScramTest, LoginVerdicts) {
    // Commas and equals signs have a meaning in SCRAM messages, so within a name they travel as
    // =2C and =3D, and the lookup must still be asked for a,b=c. The password is never sent and
    // needs no such escaping.
    users["a,b=c"] = *MakeVerifier("p,w=", kMinIterations);
    struct Case {
        const char* user;
        const char* password;
        Error verdict;
    };
    // A wrong password and an unknown name end in the same verdict, so the answer does not tell
    // whether a name exists.
    const Case cases[] = {
        {kUser, kPassword, Error::None},
        {"a,b=c", "p,w=", Error::None},  // separators in names and passwords
        {kUser, "pencil2", Error::AuthFailed},
        {kUser, "", Error::AuthFailed},
        {"nobody", kPassword, Error::AuthFailed},
        {"", kPassword, Error::AuthFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        EXPECT_EQ(Login(c.user, c.password), c.verdict);
    }
}

TEST_F(ScramTest, UnknownUserLooksLikeAKnownOne) {
    // With both nonces fixed, the replies for two names can differ only in salt and iteration
    // count.
    auto challenge = [&](const std::string& user) {
        Client client(user, "x", "abc", std::nullopt, kMinIterations);
        Server server(Lookup(), kSecret, 4096, "def");
        return server.First(client.FirstMessage()).message;
    };
    const std::string known = challenge(kUser);
    const std::string unknown = challenge("nobody");
    // Same shape: the nonces, a salt of the usual size, the usual iteration count.
    EXPECT_EQ(unknown.size(), known.size());
    EXPECT_TRUE(unknown.ends_with(",i=4096"));
    EXPECT_EQ(challenge("nobody"), unknown);  // the same salt on every try
    // One salt shared by all unknown names would give them away too, so another name must get
    // another salt.
    EXPECT_NE(challenge("somebody"), unknown);
}

TEST_F(ScramTest, ClientRefusesAHostileOrBrokenServer) {
    struct Case {
        const char* serverFirst;
        Error error;
    };
    // The nonce must begin with the client's own and go on beyond it; in the second case it adds
    // nothing. The later nonces end in x to get past that check. 4095 is one below the minimum,
    // and 4000000000 would keep the client hashing for a very long time. m= announces an extension
    // the client would have to understand, so it is refused.
    const Case cases[] = {
        {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Error::NonceMismatch},
        {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Error::NonceMismatch},
        {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095", Error::Iterations},
        {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4000000000", Error::Iterations},
        {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=12x", Error::Iterations},
        {"r=rOprNGfwEbeRWgbNEkqOx,i=4096", Error::Syntax},
        {"r=rOprNGfwEbeRWgbNEkqOx,s=!!!!,i=4096", Error::Syntax},
        {"m=ext,r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", Error::Syntax},
        {"", Error::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverFirst);
        Client client(kUser, kPassword, kClientNonce, std::nullopt, kMinIterations);
        EXPECT_EQ(client.Final(c.serverFirst).error, c.error);
    }
    // By default a client takes no fewer iterations than adduser writes: a rogue DVR asking
    // for RFC 7677's minimum would get a proof that is cheap to crack.
    EXPECT_EQ(Client(kUser, kPassword, kClientNonce).Final(kServerFirst).error, Error::Iterations);

    // The signature expected from the server depends on this exchange, so a successful Final has
    // to come before VerifyServerFinal. The replies tried next range from a well-formed but wrong
    // signature to plain garbage.
    Client client(kUser, kPassword, kClientNonce, std::nullopt, kMinIterations);
    ASSERT_TRUE(client.Final(kServerFirst).Ok());
    for (const char* bad :
         {"v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "e=invalid-proof", "v=", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(client.VerifyServerFinal(bad), Error::None);
    }
}

TEST_F(ScramTest, ServerRefusesMalformedClientMessages) {
    struct Case {
        const char* clientFirst;
        const char* clientFinal;  // nullptr: the first message already fails
        Error error;
    };
    // The server's nonce is def, so after r=abc only abcdef is right and abcxyz is a mismatch. A
    // c= that does not repeat the opening n,, counts as bad syntax, and so does p=AAAA, 3 bytes
    // where a proof has 32. The last case is well formed, but its proof belongs to another
    // exchange, so it fails only when checked against the verifier.
    const Case cases[] = {
        {"p=tls-unique,,n=user,r=abc", nullptr, Error::Syntax},
        {"n,a=admin,n=user,r=abc", nullptr, Error::Syntax},
        {"n,,n=us=er,r=abc", nullptr, Error::Syntax},
        {"n,,r=abc,n=user", nullptr, Error::Syntax},
        {"n,,n=user,r=a,bc", nullptr, Error::Syntax},
        {"n,,n=user", nullptr, Error::Syntax},
        {"n,,n=user,r=abc", "c=biws,r=abcdef,p=AAAA", Error::Syntax},
        {"n,,n=user,r=abc",
         "c=eSws,r=abcdef,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=", Error::Syntax},
        {"n,,n=user,r=abc",
         "c=biws,r=abcxyz,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=", Error::NonceMismatch},
        {"n,,n=user,r=abc", "c=biws,r=abcdef", Error::Syntax},
        {"n,,n=user,r=abc",
         "c=biws,r=abcdef,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=", Error::AuthFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clientFirst) + " / " + (c.clientFinal ? c.clientFinal : ""));
        Server server(Lookup(), kSecret, 4096, "def");
        const Step first = server.First(c.clientFirst);
        if (c.clientFinal == nullptr) {
            EXPECT_EQ(first.error, c.error);
            continue;
        }
        ASSERT_TRUE(first.Ok());
        EXPECT_EQ(server.Final(c.clientFinal).error, c.error);
    }
}

TEST_F(ScramTest, ChannelBindingTiesTheLoginToTheCertificateTheClientSaw) {
    // relays stands for what a client sees when something between it and the DVR ends the TLS
    // connection with a certificate of its own.
    const std::vector<uint8_t> ours(32, 0xAA), relays(32, 0xBB);
    using Binding = std::optional<std::vector<uint8_t>>;
    struct Case {
        const char* what;
        Binding client;
        Binding server;
        bool allowUnbound;
        Error verdict;
    };
    const Case cases[] = {
        {"bound to our certificate", ours, ours, false, Error::None},
        {"bound to a relay's certificate", relays, ours, false, Error::ChannelBinding},
        {"unbound where binding is required", std::nullopt, ours, false, Error::ChannelBinding},
        {"unbound, allowed by the DVR", std::nullopt, ours, true, Error::None},
        {"bound, to a DVR without TLS", ours, std::nullopt, false, Error::ChannelBinding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Login(kUser, kPassword, c.client, c.server, c.allowUnbound), c.verdict);
    }
    // "y": the client could bind but was told we cannot. Someone hid our binding from it.
    Server server(Lookup(), kSecret);
    // Unbound logins are allowed here, as in the table's fourth case where the client simply has
    // no binding, yet the y header is refused all the same.
    server.SetChannelBinding(ours, true);
    EXPECT_EQ(server.First("y,,n=user,r=abc").error, Error::ChannelBinding);
}

TEST(ScramVerifier, StoredFormRoundTripsAndRejectsDamage) {
    const auto v = MakeVerifier("secret", kMinIterations);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->salt.size(), kSaltSize);
    const std::string text = FormatVerifier(*v);
    EXPECT_TRUE(text.starts_with("SCRAM-SHA-256$4096:"));
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const auto back = ParseVerifier(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->salt, v->salt);
    EXPECT_EQ(back->iterations, v->iterations);
    EXPECT_EQ(back->storedKey, v->storedKey);
    EXPECT_EQ(back->serverKey, v->serverKey);

    EXPECT_FALSE(MakeVerifier("x", kMinIterations - 1).has_value());
    // substr(13) drops the 13 characters of SCRAM-SHA-256 and keeps the $, so only the scheme's
    // name is wrong there. A count of 100 is below the minimum, and the cut at the last colon
    // takes a whole field away.
    const std::string broken[] = {
        "",
        "secret",
        text.substr(0, text.size() - 4),
        "SCRAM-SHA-1" + text.substr(13),
        "SCRAM-SHA-256$100:" + text.substr(text.find(':') + 1),
        text.substr(0, text.rfind(':')),
    };
    for (const auto& b : broken) EXPECT_FALSE(ParseVerifier(b).has_value()) << b;
}

TEST(ScramBase64, Rfc4648VectorsAndStrictDecoding) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const std::string p = plain;
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(p.data()), p.size()), encoded);
        const auto d = Base64Decode(encoded);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(std::string(d->begin(), d->end()), p);
    }
    // Missing or misplaced padding, a space and stray bits are refused, so a byte string has just
    // one accepted encoding. In Zh== the h is 33, binary 100001; only its top 2 bits belong to the
    // byte, so the low 4 must be zero, as they are in Zg==.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9", "Zg==Zg==", "Zm=v"}) {
        EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace kes::scram

namespace kes::scram {
namespace {

TEST(ScramNames, OneTo64BytesOfUtf8WithoutControlCharacters) {
    struct Case {
        // A std::string and not a char pointer, because one of the names has zero bytes inside and
        // would be cut at the first.
        std::string name;
        bool valid;
    };
    // The limit counts bytes, not characters. The name with zero bytes is 32 + 16 + 16 = 64 long,
    // so it passes on length and is refused for its control characters alone.
    const Case cases[] = {
        {"admin", true},
        {std::string(64, 'a'), true},
        {"J\xC3\xBCrgen", true},             // ü
        {"\xE6\x9D\xB1\xE4\xBA\xAC", true},  // 東京
        {"\xF0\x9F\x94\x92", true},          // U+1F512
        {"", false},
        {std::string(65, 'a'), false},
        {std::string(32, 'a') + std::string(16, '\0') + std::string(16, 'b'), false},
        {"ad\nmin", false},
        {"ad\x7Fmin", false},
        {"\xC2\x85", false},          // NEL, a C1 control
        {"J\xFCrgen", false},         // Latin-1, not UTF-8
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"abc\xE6\x9D", false},       // cut short
    };
    for (const auto& c : cases) {
        // PrintToString escapes what cannot be printed, so a failing name stays readable in the
        // test's output.
        EXPECT_EQ(ValidUserName(c.name), c.valid) << testing::PrintToString(c.name);
    }
}

}  // namespace
}  // namespace kes::scram
