/*
 * Serves a DVR's serial ports, real or simulated, to network clients over a framed link, and
 * shares them with an optional web console. One coroutine accepts connections into a bounded pool;
 * another per client reads, decodes and steps the client through greeting, SCRAM login and port
 * traffic. Ports, clients and login state carry no locks, because a single thread runs the
 * io_context and other threads post work to it. Replies leave through a per-client queue, and a
 * client normally ends in Drop, which gives back its port and place. Start prepares TLS, record
 * and console before launching the thread; Stop dismantles them on it.
 */
#include "dvrd/DvrServer.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "core/Asio.h"
#include "core/AsioSsl.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"
#include "dvrd/DeviceCredentials.h"
#include "dvrd/LinkRecordTap.h"
#include "dvrd/Listen.h"
#include "dvrd/LogLimiter.h"
#include "dvrd/LoginThrottle.h"
#include "dvrd/PendingPool.h"
#include "dvrd/PortDevice.h"
#include "dvrd/web/WebServer.h"
#include "record/OpenRecord.h"
#include "record/RecordJson.h"
#include "record/Recorder.h"
#include "record/Schema.h"

namespace kes::dvrd {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the server decides to drop a client, its last Error gets this long to go out.
constexpr milliseconds kFlushOnClose{1000};
// After a failed accept (out of descriptors, say), wait a little before the next.
constexpr milliseconds kAcceptRetry{100};
// Size of one read, not a limit on a message: the decoder collects bytes across reads, and one
// read may also hold several messages.
constexpr size_t kReadChunk = 4096;
constexpr size_t kFakeSecretSize = 32;
// The first byte of a TLS handshake record; anything else is the old link without TLS.
constexpr uint8_t kTlsHandshakeRecord = 0x16;

// Kinds of lines about connections that have not logged in, as their summaries name them.
constexpr const char* kConnections = "connections";
constexpr const char* kRefusedConnections = "refused connections";
constexpr const char* kProtocolErrors = "protocol errors";
constexpr const char* kRefusedLogins = "refused logins";
constexpr const char* kDroppedConnections = "dropped connections";

std::string Hex(uint32_t code) {
    // Room for the longest result: 0xFFFFFFFF is 10 characters, 11 with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
}

// Asked once, when the client is built, and kept as text: remote_endpoint fails after the peer has
// gone or the socket is closed, while log lines about the client are still to come. A peer that
// left before this call becomes "client ?".
std::string Describe(const tcp::socket& socket) {
    asio::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "client ?";
    return "client " + peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Leaves out the port number, so connections from one host share one value. Log lines are limited
// by it and the throttle's source is derived from it. Peers that left too early all share "?".
std::string AddressOf(const tcp::socket& socket) {
    asio::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string();
}

// A TLS peer that closes its TCP connection without the closing TLS alert shows up as
// stream_truncated, not eof. Both are logged as an ordinary close rather than as a failure.
bool EndOfStream(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Everything here that changes after Start belongs to the I/O thread, which is why the containers
// have no mutex. A coroutine gives up that thread at each co_await, so state checked before one,
// above all a client's phase, has to be checked again after it.
struct DvrServer::Impl {
    // A login moves one step at a time: Hello leads from Greeting to First, an admitted AuthStart
    // to Final, a correct proof to LoggedIn. Drop leads to Ended from any of them, and nothing
    // leads out of Ended; code that still holds the client tests for it and stops.
    enum class Phase { Greeting, First, Final, LoggedIn, Ended };

    struct Client;

    // One entry of the port map. Either `owner` or `webHolder` may be set, not both: OpenPort and
    // LendPort each refuse a port when one of the two is taken. Slots are created in the
    // constructor and not erased, and a std::map does not move its elements, so a client can keep
    // a plain pointer to its slot.
    struct Slot {
        PortEntry entry;
        std::unique_ptr<camsim::CameraBus> bus;  // a simulated bus; nullptr for a device
        // Not an owning pointer. ReleasePort clears it when the client is dropped, before the
        // client leaves `clients`, so it does not outlast the client.
        Client* owner = nullptr;
        std::string webHolder;  // the web console's request or upgrade that holds it
        // Set for a port that a link client opened. A device lent to the console is handed over by
        // LendPort and is not kept here.
        std::shared_ptr<PortDevice> device;
    };

    // One connection, held by shared_ptr. Its coroutines and pending handlers each keep a copy of
    // that pointer, so the object stays valid until the last of them has finished, even after Drop
    // has taken it out of `clients`.
    struct Client {
        // The order of the members matters: `peer` and `address` read the socket, so they are
        // declared, and thus initialised, before `stream` moves it away. `source` is built from
        // `address`, and `party` starts equal to `source`. The timers need the stream's executor
        // and come after it.
        Client(tcp::socket s, asio::ssl::context& tls, uint64_t n)
            : peer(Describe(s)),
              address(AddressOf(s)),
              source(ThrottleSource(address)),
              party(source),
              stream(std::move(s), tls),
              deadline(stream.get_executor()),
              keepalive(stream.get_executor()),
              number(n) {}
        // Address and port as text, the name of this connection in log lines and in what others
        // are told about a port it holds.
        std::string peer;
        std::string address;
        std::string source;  // what the throttle counts it as
        // What the pending pool counts it as: its source, or once its login names a user known
        // at that source, that user there (PartyOf).
        std::string party;
        TlsStream stream;
        bool tls = false;             // false: the old link without TLS, when allowed
        asio::steady_timer deadline;  // the login, then the flush on close
        asio::steady_timer keepalive;
        // Key of this client in both `pool` and `pending`; numbers start at 1 and are not reused.
        uint64_t number;  // order of arrival
        // End of the whole login, fixed when Serve starts. AwaitProof may shorten the wait below
        // it but does not go past it.
        Steady::time_point loginDeadline{};
        // Its login was let through to the proof; settled with the throttle once.
        std::optional<LoginThrottle::Ticket> ticket;
        std::string user;
        std::string deviceCredential;  // as the client showed it (version 4); not yet checked
        // Decided in Admit and read in CheckProof: a client that showed a credential that checks
        // out is not issued another one.
        bool deviceValid = false;      // it was one of ours for the login's user
        Phase phase = Phase::Greeting;
        link::Decoder decoder;
        uint8_t version = link::kLowestTlsVersion;  // until the greeting has chosen one
        // Exists from AuthStart until the login succeeds or the client is dropped.
        std::unique_ptr<scram::Server> scram;
        // Encoded messages waiting to go out. While `writing` is set the front one is in use by a
        // running async_write. A deque is needed here: adding at the back leaves the existing
        // elements where they are, so the buffer being written stays valid.
        std::deque<std::vector<uint8_t>> out;
        // Bytes in `out`, the message being written included; Send compares it with
        // kMaxClientQueue to notice a client that does not read.
        size_t outBytes = 0;
        // Set while an async_write runs. Two composed writes on one stream must not overlap, so
        // whoever adds to `out` starts a write only when this is false.
        bool writing = false;
        // Set by Drop when a last Error is to be sent; WriteNext closes the socket once the queue
        // is empty.
        bool closeWhenFlushed = false;
        Slot* slot = nullptr;
        // Moved forward by any bytes received, whatever they decode to; Keepalive measures silence
        // from it.
        Steady::time_point lastHeard{};
        bool readingRecord = false;          // a record query is being answered
        std::unique_ptr<LinkRecordTap> tap;  // its upgrades through the open port, for the record
    };

    // Moves `c` into `config` first and builds the throttle, the pool and the limiter from
    // `config`, not from the emptied parameter. This relies on `config` being declared before
    // those three.
    explicit Impl(DvrConfig c)
        : config(std::move(c)),
          throttle(config.throttle),
          pool({config.maxPending, config.maxPendingPerAddress}),
          limiter(config.logWindow, config.logBurst) {
        std::map<uint32_t, size_t> counts;
        for (const auto& u : config.users) {
            users[u.name] = u.verifier;
            ++counts[u.verifier.iterations];
        }
        // Unknown names get the iteration count most users have, so it gives nothing away.
        size_t best = 0;
        // The map runs from low to high counts and only a strictly larger n replaces the best, so
        // a tie keeps the lower count. With 2 users at 4096 and 3 at 10000 the result is 10000;
        // with 2 and 2 it is 4096. Without users fakeIterations keeps its default.
        for (const auto& [iterations, n] : counts) {
            if (n > best) {
                best = n;
                fakeIterations = iterations;
            }
        }
        // Handed to the SCRAM servers of both the link and the console, so that an unknown name
        // gets the same answer at either door for as long as this object lives.
        fakeSecret.resize(kFakeSecretSize);
        if (RAND_bytes(fakeSecret.data(), static_cast<int>(fakeSecret.size())) != 1) {
            fakeSecret.assign(kFakeSecretSize, 0);  // still one answer for all unknown names
        }
        for (const auto& [number, entry] : config.ports) {
            Slot& slot = slots[number];
            slot.entry = entry;
            // An empty device path marks a simulated port. Whether `bus` is set is what the later
            // code goes by to tell the two kinds apart.
            if (entry.devicePath.empty()) {
                slot.bus = std::make_unique<camsim::CameraBus>(entry.cameras);
                slot.bus->SetLine(entry.line);
                slot.bus->SetBreachSink(
                    [this, number = number](uint8_t id, const std::string& rule) {
                        Log("port " + std::to_string(number) + ", camera " + std::to_string(id) +
                            " refused the download: " + rule);
                    });
            }
        }
    }

    // Declared first: destroyed last, after everything that refers to it.
    asio::io_context io;
    // Declared before the throttle, the pool and the limiter, whose initialisers read it. The TLS
    // key inside is wiped near the end of SetUpTls, so code that needs the key has to run before
    // that.
    DvrConfig config;
    tcp::acceptor acceptor{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::vector<uint8_t> binding;  // tls-server-end-point data of our certificate
    // Names this DVR in the record, in the start-up line and to the console. Empty until SetUpTls
    // has read the certificate.
    std::string fingerprint;
    LoginThrottle throttle;
    std::unique_ptr<DeviceCredentials> devices;  // once the TLS key is known
    PendingPool pool;
    // The pool decides by number and party only; this map leads from a number it names back to the
    // client. JoinPool fills both and LeavePool empties both.
    std::map<uint64_t, std::shared_ptr<Client>> pending;  // by number: those in the pool
    LogLimiter limiter;
    asio::steady_timer summaries{io};
    uint64_t arrivals = 0;
    // Keys are fixed by the constructor. Later code uses find, not operator[], which would add an
    // empty slot for a number that a client made up.
    std::map<int32_t, Slot> slots;
    // Clients that have not ended, logged in or not. Their number is therefore not the number of
    // logged-in clients; LoggedIn counts those.
    std::set<std::shared_ptr<Client>> clients;
    std::map<std::string, scram::Verifier> users;
    std::vector<uint8_t> fakeSecret;
    uint32_t fakeIterations = scram::kDefaultIterations;
    // The daemon's record ([record]); null when none is kept. Before web: it outlives the
    // console's upgrades, whose ends it writes.
    std::unique_ptr<record::Recorder> recorder;
    std::vector<record::UpgradeRow> pastUpgrades;  // the record's latest, for the console
    std::unique_ptr<web::WebServer> web;           // the browser console, when [web] turns it on
    uint16_t webPort = 0;
    std::thread thread;
    // Guards the life of the server, not the state of the I/O thread. Stop and Camera hold it
    // while they wait for that thread, so a handler running there must not take it: both sides
    // would wait for ever.
    std::mutex lifeMutex;  // Start, Stop, Camera
    bool started = false;
    bool stopped = false;

    // Called from the I/O thread and also from the thread in Start, after the I/O thread is
    // running, so a `config.log` has to accept calls from more than one thread. For stderr the
    // whole line is built first and inserted in one piece.
    void Log(const std::string& line) {
        if (config.log) {
            config.log(line);
        } else {
            std::cerr << "kestrune-dvrd: " + line + "\n" << std::flush;
        }
    }

    // A line about a connection that has not logged in: written unless its address floods us.
    void LogPre(const std::shared_ptr<Client>& c, const char* kind, const std::string& line) {
        // The limiter counts by address and kind together, so a flood of one kind from one address
        // does not use up the lines of another.
        if (limiter.Allow(c->address, kind, Steady::now())) Log(line);
    }

    // Wakes once per log window and writes a summary of the lines the limiter held back. Runs
    // until Stop cancels the timer, which sets `ec` and ends the coroutine.
    asio::awaitable<void> Summarise() {
        for (;;) {
            asio::error_code ec;
            summaries.expires_after(config.logWindow);
            co_await summaries.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            for (const auto& line : limiter.Summaries(Steady::now())) Log(line);
        }
    }

    // The console shares the users, the throttle, the log and the ports; its certificate is
    // ours unless [web] names a chain and key.
    bool MakeWebServer(std::string* error) {
        // Works on copies of the daemon's own pair, which the [web] files may replace. It must
        // therefore run before SetUpTls wipes the key in `config`, and after `devices`, the record
        // and the fingerprint are ready, since all of them are passed on below.
        std::string certificate = config.tlsCertificatePem, key = config.tlsKeyPem;
        if (!config.web.certificateFile.empty() &&
            (!ReadWholeFile(config.web.certificateFile, &certificate) ||
             !ReadWholeFile(config.web.keyFile, &key))) {
            *error = "Cannot read the web console's certificate " + config.web.certificateFile +
                     " or key " + config.web.keyFile + ": check the [web] paths and permissions";
            return false;
        }
        web::Daemon daemon;
        // Returns nullopt for an unknown user rather than refusing, so the login can go on with
        // the fake secret and does not reveal which names exist.
        daemon.lookup = [this](const std::string& user) -> std::optional<scram::Verifier> {
            const auto it = users.find(user);
            if (it == users.end()) return std::nullopt;
            return it->second;
        };
        daemon.fakeSecret = fakeSecret;
        daemon.fakeIterations = fakeIterations;
        daemon.throttle = &throttle;
        daemon.devices = devices.get();
        daemon.log = [this](const std::string& line) { Log(line); };
        // Hands over the rows that OpenRecord read and leaves `pastUpgrades` empty; it is meant to
        // be used this once.
        daemon.record = {recorder.get(), fingerprint, std::move(pastUpgrades)};
        daemon.logLimited = [this](const std::string& address, const char* kind,
                                   const std::string& line) {
            if (limiter.Allow(address, kind, Steady::now())) Log(line);
        };
        // Builds a fresh list at each call, since owners change while the daemon runs. The two
        // holder lines do not compete: a slot has at most one of them set.
        daemon.ports = [this] {
            std::vector<web::PortView> list;
            for (const auto& [number, slot] : slots) {
                web::PortView view{number, slot.bus != nullptr, std::nullopt};
                if (slot.owner != nullptr) view.holder = Holder(*slot.owner);
                if (!slot.webHolder.empty()) view.holder = slot.webHolder;
                list.push_back(std::move(view));
            }
            return list;
        };
        web::PortLender lender;
        lender.take = [this](int32_t number, const std::string& holder, web::Response* refusal) {
            return LendPort(number, holder, refusal);
        };
        // Undoes a `take`. A number that is not in the map, or a port the console does not hold,
        // changes nothing and writes no line, so giving back twice does no harm. The device itself
        // is not touched here, because the slot has no pointer to a lent one.
        lender.give = [this](int32_t number) {
            if (const auto it = slots.find(number); it != slots.end()) {
                if (!it->second.webHolder.empty())
                    Log(it->second.webHolder + ": closed port " + std::to_string(number));
                it->second.webHolder.clear();
            }
        };
        web = web::WebServer::Create(io, config.web, certificate, key, std::move(daemon),
                                     std::move(lender), error);
        // Clears this function's own copy of the key; the one in `config` is cleared by SetUpTls.
        scram::Wipe(key);
        return web != nullptr;
    }

    // The daemon's record, named by our key (as the technicians' records name this DVR). One
    // that cannot be opened is a warning: the daemon serves without it.
    void OpenRecord() {
        // Leaves `recorder` null, which the rest of the code takes as "no record is kept". A
        // recorder that exists may still have failed to open, so users of it test Opened() as
        // well.
        if (config.recordFile.empty() || !record::RecordKept()) return;
        const std::string file = config.recordFile;
        const uint32_t keepDays = config.recordKeepDays;
        recorder = std::make_unique<record::Recorder>(
            [this, file, keepDays](record::RecordStatus* status, int* cutShort) {
                auto store = record::OpenRecordFile(file, status, cutShort);
                int removed = 0;
                // Zero days means that nothing is removed for its age. A failed removal is only a
                // warning, and the store is still returned and used.
                if (store && keepDays != 0) {
                    // The product is made in 64 bits: 30 days are 2,592,000,000 ms, already more
                    // than a signed 32-bit number holds. Rows from before the resulting time are
                    // the ones to go.
                    const int64_t before = record::NowUtcMs() - int64_t{keepDays} * 86400000;
                    if (const auto s = store->Prune(before, &removed); !s.ok())
                        Log("record: warning: " + s.error);
                }
                return store;
            },
            [this](const std::string& text) { Log("record: warning: " + text); });
        recorder->Run([&](record::RecordStore* store) {
            if (!store) return;
            record::UpgradeFilter mine;
            mine.dvr = fingerprint;
            mine.limit = 26 * web::kPortHistory;
            std::vector<record::UpgradeRow> rows;
            // Reverses the rows: the store returns the newest first, as the cut in RecordAnswer
            // relies on, so the console gets them from oldest to newest. If the query fails the
            // console starts without past upgrades.
            if (store->Upgrades(mine, &rows).ok()) pastUpgrades.assign(rows.rbegin(), rows.rend());
        });
        if (!recorder->Opened()) return;
        Log("record: " + file);
        if (const int cut = recorder->CutShortOnOpen(); cut != 0) {
            Log("record: " + std::to_string(cut) + " upgrade" + (cut == 1 ? " was" : "s were") +
                " cut short when the daemon last ended; the console shows " +
                (cut == 1 ? "it" : "them") +
                " on the port. Such a camera stays in its loader until it gets a whole image: "
                "run the upgrade again.");
        }
    }

    // A logged-in client reads the record (read only). The query runs on the record's writer
    // thread, never on this one; one query of a client at a time.
    void ReadRecord(const std::shared_ptr<Client>& c, const std::string& text) {
        // The `replace` handler substitutes bytes that are not valid UTF-8. With the default
        // handler dump would throw on them, and error texts can carry paths or system messages in
        // other encodings.
        const auto refuse = [&](const std::string& why) {
            SendRecordAnswer(c, nlohmann::json{{"error", why}}.dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
        };
        record::RecordQuery query;
        if (!record::ParseQueryJson(text, &query)) {
            refuse("The record query is not one this DVR understands.");
            return;
        }
        if (!recorder || !recorder->Opened()) {
            refuse(config.recordFile.empty()
                       ? "This DVR keeps no record ([record] enabled = false in its configuration)."
                       : "This DVR's record could not be opened; its log says why.");
            return;
        }
        if (c->readingRecord) {
            Send(c, link::MakeError(link::content::kOutOfOrder, false));
            return;
        }
        // Set and cleared on the I/O thread, so it needs no lock. It holds each client to one job
        // in the writer's queue.
        c->readingRecord = true;
        Log(c->peer + " (" + c->user + "): read the record's " + query.what);
        // The job may wait behind others. A weak pointer lets a client that leaves meanwhile be
        // freed; its answer is then thrown away.
        std::weak_ptr<Client> weak = c;
        recorder->Post([this, weak, query](record::RecordStore* store) {
            std::string answer = RecordAnswer(store, query);
            // Goes back to the I/O thread before touching the client. The phase is tested there
            // because a client may have been dropped and still be alive, for instance while its
            // last Error goes out.
            asio::post(io, [this, weak, answer = std::move(answer)] {
                const auto client = weak.lock();
                if (!client || client->phase != Phase::LoggedIn) return;
                client->readingRecord = false;
                SendRecordAnswer(client, answer);
            });
        });
    }

    // The rows a query asks for as JSON, cut to what a client's queue takes.
    static std::string RecordAnswer(record::RecordStore* store, record::RecordQuery query) {
        const auto error = [](const std::string& why) {
            return nlohmann::json{{"error", why}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
        };
        if (!store) return error("This DVR's record could not be opened; its log says why.");
        if (query.what == "cameras") {
            std::vector<record::CameraRow> rows;
            if (const auto s = store->Cameras(query.cameras, &rows); !s.ok()) return error(s.error);
            std::string text = record::CamerasJson(rows);
            // Drops half of the rows until the text fits: 1000 rows become 500, then 250. The size
            // of a row varies, so the text is made anew and measured each time. A single row that
            // is too large gives 1 / 2 = 0 rows, and the empty list ends the loop.
            while (text.size() > kMaxRecordAnswer && !rows.empty()) {
                rows.resize(rows.size() / 2);
                text = record::CamerasJson(rows);
            }
            return text;
        }
        // A limit of 0 is treated like one that is too high, so a query cannot make the store
        // return an unbounded number of rows.
        if (query.upgrades.limit == 0 || query.upgrades.limit > kMaxRecordRows)
            query.upgrades.limit = kMaxRecordRows;
        std::vector<record::UpgradeRow> rows;
        if (const auto s = store->Upgrades(query.upgrades, &rows); !s.ok()) return error(s.error);
        std::string text = record::UpgradesJson(rows);
        while (text.size() > kMaxRecordAnswer && !rows.empty()) {
            rows.resize(rows.size() / 2);  // the newest stay
            text = record::UpgradesJson(rows);
        }
        return text;
    }

    // Cuts the text into parts and marks the last one, so the client knows when to put them
    // together. If a part could hold 1000 bytes, 2500 bytes would go as 1000, 1000 and 500. A text
    // of exactly 2000 gives two parts, the second marked last, with no empty one after it.
    void SendRecordAnswer(const std::shared_ptr<Client>& c, const std::string& text) {
        size_t at = 0;
        // The body runs once even for an empty text, so the client gets a part marked last and
        // does not wait for one.
        do {
            const size_t n = std::min(link::kMaxRecordPart, text.size() - at);
            const bool last = at + n == text.size();
            Send(c, link::MakeRecordPart(std::string_view(text).substr(at, n), last));
            at += n;
        } while (at < text.size());
    }

    // A port for the web console, under the same lock as the link's clients.
    std::shared_ptr<PortDevice> LendPort(int32_t number, const std::string& holder,
                                         web::Response* refusal) {
        const std::string name = web::PortName(number);
        const auto it = slots.find(number);
        if (it == slots.end()) {
            *refusal = web::Failure(404, "There is no port " + name + " on this DVR.");
            return nullptr;
        }
        Slot& slot = it->second;
        if (slot.owner != nullptr || !slot.webHolder.empty()) {
            const std::string who = slot.owner ? Holder(*slot.owner) : slot.webHolder;
            *refusal = web::PortBusy(name, who);
            return nullptr;
        }
        std::string why;
        std::shared_ptr<PortDevice> device;
        if (slot.bus) {
            device = OpenSimulatedBusDevice(io, *slot.bus);
        } else {
            // The program's own line: 19200 baud, 8 data bits, no parity, 1 stop bit.
            device = OpenSerialPortDevice(
                io, slot.entry.devicePath,
                slot.entry.fixedLine.value_or(*LineFromParams(SerialSettings{number, 6, 3, 0, 0})),
                &why);
        }
        if (!device) {
            Log(holder + ": cannot open port " + std::to_string(number) + ": " + why);
            *refusal = web::Failure(503, "Cannot open port " + name + ": " + why);
            return nullptr;
        }
        // Marked as held only after the device has opened, so a failed attempt leaves nothing to
        // give back. The port stays taken until `give` is called for it.
        slot.webHolder = holder;
        Log(holder + ": opened port " + std::to_string(number));
        return device;
    }

    // An empty file counts as read. False means that it could not be opened or that the read
    // itself failed, in which case `text` may hold a part of it.
    static bool ReadWholeFile(const std::string& path, std::string* text) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    }

    // Who holds a port, as the other side that wants it is told.
    static std::string Holder(const Client& c) {
        return "link " + c.peer + (c.user.empty() ? "" : " (" + c.user + ")");
    }

    // Prepares TLS: our identity, or a new one for this run; TLS 1.3 only.
    bool SetUpTls(std::string* error) {
        // Both must be empty to get an identity made for this run. With just one of them missing
        // the given part is used as it is, and the checks below report it.
        if (config.tlsCertificatePem.empty() && config.tlsKeyPem.empty()) {
            auto identity = tls::MakeSelfSignedIdentity("kestrune-dvrd");
            if (!identity) {
                *error = "Cannot make a TLS key and certificate (crypto library failure)";
                return false;
            }
            config.tlsCertificatePem = identity->certificatePem;
            config.tlsKeyPem = identity->keyPem;
            scram::Wipe(identity->keyPem);
        }
        auto bound = tls::ServerEndPointBindingOfPem(config.tlsCertificatePem);
        fingerprint = tls::FingerprintOfPem(config.tlsCertificatePem);
        if (!bound || fingerprint.empty()) {
            *error =
                "The TLS certificate cannot be read, or its signature names no digest "
                "(Ed25519, say) to bind logins to: use an ECDSA or RSA certificate";
            return false;
        }
        OpenRecord();
        binding = std::move(*bound);
        asio::error_code ec;
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
        // No resumption: clients never resume, and a cache of sessions (or tickets to hand out)
        // would only cost memory and time per connection, hostile ones included.
        SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(tls.native_handle(), 0);
        tls.use_certificate_chain(asio::buffer(config.tlsCertificatePem), ec);
        // An error from the certificate is kept and skips the key; it is reported at the end,
        // together with a key that does not match.
        if (!ec) tls.use_private_key(asio::buffer(config.tlsKeyPem), asio::ssl::context::pem, ec);
        // Devices' credentials are keyed by our TLS key: they live as long as it does.
        devices = std::make_unique<DeviceCredentials>(config.tlsKeyPem);
        if (config.web.enabled && !MakeWebServer(error)) {
            scram::Wipe(config.tlsKeyPem);
            return false;
        }
        scram::Wipe(config.tlsKeyPem);
        // Loading can succeed for a key that belongs to another certificate, so the pair is also
        // compared here, before the server begins to listen.
        if (ec || SSL_CTX_check_private_key(tls.native_handle()) != 1) {
            *error = "The TLS key does not fit the certificate, or cannot be read";
            return false;
        }
        return true;
    }

    // --- writing -----------------------------------------------------------------------------

    void Send(const std::shared_ptr<Client>& c, const link::Message& m) {
        if (c->phase == Phase::Ended) return;
        auto wire = link::Encode(m, c->version);
        if (!wire) return;
        c->outBytes += wire->size();
        c->out.push_back(std::move(*wire));
        // Counts what is queued but not yet written. No last Error is sent, since it would join
        // the same queue that the client is not reading.
        if (c->outBytes > kMaxClientQueue) {
            Drop(c, "does not read what it is sent; dropped", std::nullopt);
            return;
        }
        if (!c->writing) WriteNext(c);
    }

    // Writes the front message and calls itself from the completion handler until the queue is
    // empty. `writing` stays true across the whole chain, so Send only has to append meanwhile.
    void WriteNext(const std::shared_ptr<Client>& c) {
        if (c->out.empty()) {
            c->writing = false;
            if (c->closeWhenFlushed) CloseSocket(c);
            return;
        }
        c->writing = true;
        // Holds a shared pointer to the client, because the buffer being written lives in the
        // client's queue and has to exist until the write is done.
        auto done = [this, c](const asio::error_code& ec, size_t) {
            if (!c->out.empty()) {
                c->outBytes -= c->out.front().size();
                c->out.pop_front();
            }
            if (ec) {
                // Cleared first, so that CloseSocket may empty the queue. Drop does nothing for a
                // client that has already ended, as during the last flush, so the socket is closed
                // separately after it.
                c->writing = false;
                Drop(c, "connection error: " + ec.message(), std::nullopt);
                CloseSocket(c);
                return;
            }
            WriteNext(c);
        };
        if (c->tls) {
            asio::async_write(c->stream, asio::buffer(c->out.front()), std::move(done));
        } else {
            asio::async_write(c->stream.next_layer(), asio::buffer(c->out.front()),
                              std::move(done));
        }
    }

    // Can be called more than once: cancelling an idle timer and closing a closed socket have no
    // effect, and errors are ignored. Closing also makes pending reads and writes complete with an
    // error, which lets their coroutines and handlers finish.
    void CloseSocket(const std::shared_ptr<Client>& c) {
        c->deadline.cancel();
        c->keepalive.cancel();
        asio::error_code ignored;
        c->stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.next_layer().close(ignored);
        // A running write still points into the front message. The queue is then left alone, and
        // the write's own handler comes back here after clearing `writing`.
        if (!c->writing) {
            c->out.clear();
            c->outBytes = 0;
        }
    }

    // Ends a client: frees its port and its place; with `tell`, a last Error goes out first
    // (with `detail`'s retry time and cause where the client's version carries them).
    void Drop(const std::shared_ptr<Client>& c, const std::string& why,
              std::optional<uint32_t> tell, const char* kind = kDroppedConnections,
              const link::Message& detail = {}) {
        // Several paths can find the same client finished, such as a timer, a failed read and a
        // failed write. The first one does the work and the others return here.
        if (c->phase == Phase::Ended) return;
        // A login that ends after its challenge and before its proof was looked at counts
        // against its source: a half-done login is no free place to hold.
        if (c->ticket) throttle.Abandoned(*std::exchange(c->ticket, std::nullopt), Steady::now());
        LeavePool(c);
        const std::string line =
            c->peer + (c->user.empty() ? "" : " (" + c->user + ")") + ": " + why;
        // Reads the phase before it is overwritten below. Lines about logged-in clients are
        // written in full; those about others pass through the limiter.
        if (c->phase == Phase::LoggedIn) {
            Log(line);
        } else {
            LogPre(c, kind, line);
        }
        // Set before the port is released and the last Error is queued, so anything called from
        // here on, Send included, sees an ended client and does nothing.
        c->phase = Phase::Ended;
        c->scram.reset();
        ReleasePort(c);
        // `c` must not refer to the pointer stored in `clients` or `pending`, as this and
        // LeavePool destroy those. Callers pass a copy of their own.
        clients.erase(c);
        c->keepalive.cancel();
        if (!tell) {
            CloseSocket(c);
            return;
        }
        // Put in the queue by hand, because Send refuses an ended client. Messages queued earlier
        // go out before it.
        if (auto wire = link::Encode(
                link::MakeError(*tell, true, detail.retryAfterMs, detail.cause), c->version)) {
            c->out.push_back(*wire);
        }
        c->closeWhenFlushed = true;
        if (!c->writing) WriteNext(c);
        // Replaces whatever the timer was waiting for. If the peer does not take the rest within
        // this time the socket is closed anyway; if it does, WriteNext closes it sooner and that
        // cancels the timer.
        c->deadline.expires_after(kFlushOnClose);
        c->deadline.async_wait([this, c](const asio::error_code& ec) {
            if (!ec) CloseSocket(c);
        });
    }

    // --- ports -------------------------------------------------------------------------------

    void ReleasePort(const std::shared_ptr<Client>& c) {
        Slot* slot = c->slot;
        if (slot == nullptr) return;
        c->slot = nullptr;
        slot->owner = nullptr;
        c->tap.reset();  // an upgrade it left half sent is cut short
        if (auto device = std::move(slot->device)) device->Close();
    }

    // Refusals are not fatal: the client gets an Error and may ask again. The tests run from cheap
    // to costly, and the device is opened last, when no other reason to refuse is left. A client
    // holds one port at a time and must close it before it opens another.
    void OpenPort(const std::shared_ptr<Client>& c, const SerialSettings& s) {
        const std::string number = std::to_string(s.PortNumber);
        if (c->slot != nullptr) {
            Send(c, link::MakeError(link::content::kOutOfOrder, false));
            return;
        }
        const auto it = slots.find(s.PortNumber);
        if (!ValidPortNumber(s.PortNumber) || it == slots.end()) {
            Log(c->peer + ": asked for port " + number + ", which is not in the port map");
            Send(c, link::MakeError(dvrerror::kInvalidPort, false));
            return;
        }
        // Tested even where the port map fixes the line or the port is simulated, so bad
        // parameters are refused alike on all ports.
        const auto line = LineFromParams(s);
        if (!line) {
            Log(c->peer + ": asked for port " + number + " with line parameters out of range");
            Send(c, link::MakeError(dvrerror::kInvalidDevice, false));
            return;
        }
        Slot& slot = it->second;
        if (slot.owner != nullptr || !slot.webHolder.empty()) {
            const std::string who = slot.owner ? Holder(*slot.owner) : slot.webHolder;
            Log(c->peer + ": asked for port " + number + ", which " + who + " holds");
            Send(c, link::MakeError(dvrerror::kDeviceBusy, false, 0,
                                    "port " + number + " is in use by " + who));
            return;
        }
        std::shared_ptr<PortDevice> device;
        std::string why;
        if (slot.bus) {
            device = OpenSimulatedBusDevice(io, *slot.bus);
        } else {
            // A line fixed in the port map wins over the one the client asked for.
            device =
                OpenSerialPortDevice(io, slot.entry.devicePath,
                                     slot.entry.fixedLine.value_or(*line), &why, slot.entry.bus);
        }
        if (!device) {
            Log(c->peer + ": cannot open port " + number + ": " + why);
            Send(c, link::MakeError(dvrerror::kDeviceOpenFail, false, 0,
                                    "cannot open port " + number + ": " + why));
            return;
        }
        // The slot and the client are tied together before Start, so a failure reported by the
        // device finds a port that ReleasePort can release.
        slot.owner = c.get();
        slot.device = device;
        c->slot = &slot;
        // The device keeps the callbacks, and a shared pointer in them would keep a dropped client
        // alive for as long as they exist. With a weak one a late callback finds nothing and
        // returns.
        std::weak_ptr<Client> weak = c;
        PortDevice::Callbacks callbacks;
        callbacks.data = [this, weak](const uint8_t* data, size_t n) {
            if (auto client = weak.lock()) RelayBack(client, data, n);
        };
        // The port is lost but the connection is not. The client first gets the cause, then
        // PortClosed, and since ReleasePort has cleared its slot it can open a port again.
        callbacks.failed = [this, weak, number](uint32_t code, const std::string& why) {
            auto client = weak.lock();
            if (!client) return;
            Log(client->peer + ": port " + number + " failed (" + why + "); closed");
            ReleasePort(client);
            Send(client, link::MakeError(code, false, 0, "port " + number + ": " + why));
            Send(client, link::MakeSimple(link::MsgType::PortClosed));
        };
        device->Start(std::move(callbacks));
        // Without an open record the tap stays null, and Relay and RelayBack pass the bytes on
        // without it.
        if (recorder && recorder->Opened()) {
            c->tap = std::make_unique<LinkRecordTap>(
                *recorder, record::CameraPlace{fingerprint, "", web::PortName(s.PortNumber), 0, 0},
                c->user);
        }
        Log(c->peer + " (" + c->user + "): opened port " + number +
            (slot.bus ? " (simulated cameras)" : " (" + slot.entry.devicePath + ")"));
        Send(c, link::MakePortOpened(s.PortNumber));
    }

    void Relay(const std::shared_ptr<Client>& c, const std::vector<uint8_t>& bytes) {
        if (c->slot == nullptr || !c->slot->device) {
            Send(c, link::MakeError(dvrerror::kDeviceNotOpened, false));
            return;
        }
        // The message is taken whole or refused whole. With 900 bytes queued and a limit of 1000,
        // a message of 100 is written, while one of 101 is refused and none of it reaches the
        // line.
        if (c->slot->device->Queued() + bytes.size() > kMaxDeviceQueue) {
            Send(c, link::MakeError(dvrerror::kDeviceTxBufferOverflow, false));
            return;
        }
        c->slot->device->Write(bytes);
        // After the write, so the record sees just the bytes that were handed to the device.
        if (c->tap) c->tap->FromClient(bytes.data(), bytes.size());
    }

    void RelayBack(const std::shared_ptr<Client>& c, const uint8_t* data, size_t n) {
        if (c->phase != Phase::LoggedIn) return;
        if (c->tap) c->tap->FromCamera(data, n);
        // Splits what the device read into messages of allowed size: if the limit were 100, 250
        // bytes would go as 100, 100 and 50. A Send in the middle may drop a client whose queue is
        // full; those that follow then return at once.
        for (size_t at = 0; at < n; at += link::kMaxDataLength) {
            Send(c, link::MakeData(data + at, std::min(link::kMaxDataLength, n - at)));
        }
    }

    // --- a client's life ---------------------------------------------------------------------

    size_t LoggedIn() const {
        size_t n = 0;
        for (const auto& c : clients) n += c->phase == Phase::LoggedIn;
        return n;
    }

    // Makes room in the pool of connections that have not logged in for a new one (the pool
    // says which goes; never the newcomer), and takes it in.
    void JoinPool(const std::shared_ptr<Client>& c) {
        const auto now = Steady::now();
        // The function passed in answers whether a party is suspect. It has to recognise three
        // forms of party: a device, a user at a source, and a bare source.
        const auto victim = pool.Victim(c->party, [&](const std::string& party) {
            const bool pushed = pool.PushedOutLately(party, now);
            // Must come before the search for '\n', because a device party contains that character
            // too: it would be found at position 0 and read as a user with an empty name.
            if (party.starts_with(kDevicePartyPrefix)) return pushed;
            // Takes apart what PartyOf joined. For user "admin" at source "S" the string is
            // "admin\nS": the cut is at 5, the user is the first 5 characters and the source
            // starts at 6.
            const size_t cut = party.find('\n');
            if (cut != std::string::npos) {
                return pushed || !throttle.KnownInGoodStanding(party.substr(cut + 1),
                                                               party.substr(0, cut), now);
            }
            // Behind an address where a user logged in lately, a connection may be that user's
            // until its login names it: its guesser's failures do not make it suspect.
            return (pushed || throttle.Suspect(party, now)) && !throttle.HasKnownUser(party, now);
        });
        if (victim) {
            const auto it = pending.find(*victim);
            // Comes before Drop, which takes the number out of the pool; the pool can then still
            // connect it with its party, whose recent push-outs the function above asks about.
            pool.PushOut(*victim, now);
            if (it != pending.end()) {
                // A copy: Drop takes it out of `pending`, whose entry holds the pointer.
                const std::shared_ptr<Client> gone = it->second;
                const bool own = gone->party == c->party;
                Drop(gone,
                     own ? "closed: the oldest of too many connections from its address that have "
                           "not logged in"
                         : "closed to make room: the pool of connections that have not logged in "
                           "is full",
                     std::nullopt, kRefusedConnections);
            }
        }
        // After the victim has gone, so the newcomer cannot be chosen itself. It joins under its
        // bare source; Admit may move it to another party later.
        pool.Add(c->number, c->party);
        pending[c->number] = c;
    }

    // A user known at its address (it logged in from there lately) is a party of its own in the
    // pool: a guesser behind the same address pushes out its own connections, not the user's.
    static std::string PartyOf(const std::string& source, const std::string& user) {
        // Source and user can be told apart again because the first '\n' ends the name. Names have
        // been through ValidUserName before a ticket exists, so they are not empty either, and the
        // result cannot begin with '\n' as a device party does.
        return user + '\n' + source;  // a user name holds no control characters
    }
    // A device with a credential of ours is a party of its own wherever it is.
    static constexpr std::string_view kDevicePartyPrefix = "\ndevice\n";
    static std::string DeviceParty(const std::string& device) {
        return std::string(kDevicePartyPrefix) + device;
    }

    // Called at a successful login and from Drop. Erasing from `pending` a number that is not
    // there has no effect, so a logged-in client that is dropped later passes through here without
    // harm.
    void LeavePool(const std::shared_ptr<Client>& c) {
        pool.Remove(c->number);
        pending.erase(c->number);
    }

    // Runs until the acceptor is closed by Stop. One connection that fails or is refused does not
    // end the loop.
    asio::awaitable<void> Accept() {
        for (;;) {
            asio::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                Log("cannot accept a connection: " + ec.message());
                // Without the pause a lasting error, such as no free descriptors, would make
                // async_accept fail again at once and keep the I/O thread busy.
                asio::steady_timer pause(io, kAcceptRetry);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            auto c = std::make_shared<Client>(std::move(socket), tls, ++arrivals);
            // Refused before it joins the pool, so it pushes nobody out. CheckProof tests the
            // limit again, because logins already under way can fill the last places.
            if (LoggedIn() >= config.maxClients) {
                LogPre(c, kRefusedConnections,
                       c->peer + ": refused, already serving " + std::to_string(LoggedIn()) +
                           " clients");
                CloseSocket(c);
                continue;
            }
            JoinPool(c);
            asio::error_code ignored;
            c->stream.next_layer().set_option(tcp::no_delay(true), ignored);
            clients.insert(c);
            LogPre(c, kConnections, c->peer + ": connected");
            // Serve takes its pointer by value. The coroutine outlives this turn of the loop, and
            // a reference to `c` would dangle after its first suspension.
            asio::co_spawn(io, Serve(c), asio::detached);
        }
    }

    // The first byte tells TLS from the old link without TLS; the old link is served only when
    // the configuration allows it, and otherwise refused in its own framing, so an old client
    // reports "no protocol version in common" instead of hanging.
    asio::awaitable<bool> StartSession(std::shared_ptr<Client> c) {
        asio::error_code ec;
        uint8_t first = 0;
        // Peeks, so the byte stays in the socket: the TLS handshake or the plain decoder reads it
        // again as the first byte of its own input.
        co_await c->stream.next_layer().async_receive(
            asio::buffer(&first, 1), tcp::socket::message_peek,
            asio::redirect_error(asio::use_awaitable, ec));
        // While this coroutine waited, the login timer may have fired or JoinPool may have pushed
        // this client out.
        if (c->phase == Phase::Ended) co_return false;
        if (ec) {
            Drop(c, EndOfStream(ec) ? "closed the connection" : "gone: " + ec.message(),
                 std::nullopt);
            co_return false;
        }
        if (first != kTlsHandshakeRecord) {
            // Set before the possible Drop, whose Error is encoded with the client's version.
            // `tls` is still false, so that Error goes to the bare socket.
            c->version = link::kPlainVersion;
            c->decoder.SetVersion(link::kPlainVersion);
            if (config.allowPlainLogin) co_return true;
            Drop(c, "speaks the link without TLS (an old client?); refused",
                 link::content::kNoCommonVersion, kProtocolErrors);
            co_return false;
        }
        co_await c->stream.async_handshake(asio::ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (c->phase == Phase::Ended) co_return false;
        if (ec) {
            Drop(c, "TLS handshake failed: " + ec.message(), std::nullopt, kProtocolErrors);
            co_return false;
        }
        // Set only after the handshake, since from here on reads and writes go through the TLS
        // layer, which cannot carry data earlier.
        c->tls = true;
        co_return true;
    }

    // The read loop, and the owner of a client's life from accept to end. The login timer starts
    // before StartSession, so a peer that connects and sends nothing, or stops in the middle of
    // the handshake, is dropped too.
    asio::awaitable<void> Serve(std::shared_ptr<Client> c) {
        c->lastHeard = Steady::now();
        c->loginDeadline = c->lastHeard + milliseconds(config.timings.loginTimeoutMs);
        c->deadline.expires_at(c->loginDeadline);
        c->deadline.async_wait([this, c](const asio::error_code& ec) {
            // `ec` is set when the wait was cancelled, by a login or a close, or replaced by
            // AwaitProof, which uses the same timer. The phase is tested as well because a handler
            // that is already queued can no longer be cancelled.
            if (ec || c->phase == Phase::LoggedIn) return;
            pool.PushOut(c->number, Steady::now());  // it held a place the whole time
            Drop(c, "did not log in in time; dropped", std::nullopt);
        });
        if (!co_await StartSession(c)) co_return;
        std::vector<uint8_t> buffer(kReadChunk);
        for (;;) {
            asio::error_code ec;
            size_t n = 0;
            if (c->tls) {
                n = co_await c->stream.async_read_some(
                    asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            } else {
                n = co_await c->stream.next_layer().async_read_some(
                    asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (c->phase == Phase::Ended) co_return;
            if (ec) {
                Drop(c, EndOfStream(ec) ? "closed the connection" : "gone: " + ec.message(),
                     std::nullopt);
                co_return;
            }
            c->lastHeard = Steady::now();
            c->decoder.Feed(buffer.data(), n);
            // Handles all messages that are complete so far; the rest of a partial one stays in
            // the decoder. The phase is tested after each, so that messages behind a Logout or a
            // refused login are not handled.
            while (auto m = c->decoder.Next()) {
                Handle(c, *m);
                if (c->phase == Phase::Ended) co_return;
            }
            // Looked at after the loop, so good messages that came before the malformed one have
            // still been handled.
            if (const uint32_t bad = c->decoder.Error()) {
                Drop(c, "sent a malformed packet (" + Hex(bad) + "); dropped", bad,
                     kProtocolErrors);
                co_return;
            }
        }
    }

    // The challenge waits for its proof no longer than the proof timeout (nor the login's).
    void AwaitProof(const std::shared_ptr<Client>& c) {
        const auto until =
            std::min(c->loginDeadline, Steady::now() + milliseconds(config.proofTimeoutMs));
        c->deadline.expires_at(until);
        c->deadline.async_wait([this, c](const asio::error_code& ec) {
            if (ec || c->phase != Phase::Final) return;
            Drop(c, "sent no proof for its login challenge in time; dropped", std::nullopt);
        });
    }

    // Asks the throttle whether this login's proof may be looked at. A refusal is told at once,
    // with when to try again, and the connection closes: a guesser holds no place meanwhile.
    bool Admit(const std::shared_ptr<Client>& c) {
        const std::string user = c->scram->User();
        std::string device;
        if (!c->deviceCredential.empty() && devices) {
            // A credential that does not check out is treated as if none had been shown; it is not
            // a reason to refuse the login.
            device = devices->Check(user, c->deviceCredential).value_or(std::string());
        }
        c->deviceValid = !device.empty();
        auto admission = throttle.Admit(c->source, user, Steady::now(), device);
        if (admission.ticket) {
            // From here the client may count as a party other than its address, and the pool is
            // told with Move, so that `party` and the pool's own entry stay the same.
            c->ticket = std::move(admission.ticket);
            if (!device.empty()) {
                // A device of ours is a party of its own: a flood from its address or any
                // other does not take its place.
                c->party = DeviceParty(device);
                pool.Move(c->number, c->party);
            } else if (c->ticket->known) {
                c->party = PartyOf(c->source, c->ticket->user);
                pool.Move(c->number, c->party);
            }
            return true;
        }
        DropThrottled(c, admission.retryAfter, admission.budget);
        return false;
    }

    // `budget`: held back by the budget over all addresses, which the client is told, rather
    // than blame its address.
    void DropThrottled(const std::shared_ptr<Client>& c, LoginThrottle::Duration retryAfter,
                       bool budget) {
        // Rounded up for the log, so that 1200 ms reads as 2 s and not as a time too short. The
        // Error carries the value without rounding.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAfter);
        Drop(c,
             (budget ? "login held back: the budget of failed logins is spent; told to try "
                       "again in "
                     : "login throttled after failed logins; told to try again in ") +
                 std::to_string(seconds.count()) + " s",
             link::content::kLoginThrottled, kRefusedLogins,
             link::MakeError(link::content::kLoginThrottled, true,
                             static_cast<uint32_t>(retryAfter.count()),
                             budget ? link::kThrottledBudgetCause : link::kThrottledAddressCause));
    }

    // Checks a proof the throttle let through: a refusal is counted against the source,
    // whatever its cause.
    void CheckProof(const std::shared_ptr<Client>& c, std::string_view proof) {
        using link::MsgType;
        // Asks the throttle again, since other logins may have failed between the challenge and
        // this proof.
        if (c->ticket) {
            const auto wait = throttle.BeforeProof(*c->ticket, Steady::now());
            if (wait > LoginThrottle::Duration::zero()) {
                // Cleared before the drop, because Drop would otherwise report the same ticket as
                // abandoned.
                c->ticket.reset();  // settled by BeforeProof
                DropThrottled(c, wait, true);
                return;
            }
        }
        const scram::Step step = c->scram->Final(proof);
        // Both cases are a completed but refused login and count as failed. A malformed proof goes
        // on to the next test with its ticket still in place, and Drop then counts it as
        // abandoned.
        if (step.error == scram::Error::AuthFailed || step.error == scram::Error::ChannelBinding) {
            if (c->ticket) throttle.Failed(*std::exchange(c->ticket, std::nullopt), Steady::now());
            // No name here: people type passwords into the name field too.
            Drop(c,
                 step.error == scram::Error::AuthFailed
                     ? "login refused (wrong user ID or password)"
                     : "login refused: it is bound to another certificate than ours (a relay "
                       "between client and DVR?)",
                 link::content::kLoginRefused, kRefusedLogins);
            return;
        }
        if (!step.Ok()) {
            Drop(c, "sent a malformed login; dropped", link::content::kBadLoginMessage,
                 kProtocolErrors);
            return;
        }
        if (c->ticket) throttle.Succeeded(*std::exchange(c->ticket, std::nullopt), Steady::now());
        // This client is not yet LoggedIn and is not in the count. The limit was tested at accept
        // as well, but several clients can be in the middle of their logins when one place is
        // left, and the first to finish gets it.
        if (LoggedIn() >= config.maxClients) {
            Drop(c, "logged in, but already serving " + std::to_string(LoggedIn()) + " clients",
                 std::nullopt, kRefusedConnections);
            return;
        }
        c->user = c->scram->User();
        // Read before the SCRAM state is freed on the next line. The final message is in `step`
        // and does not depend on it.
        const bool bound = c->scram->Bound();
        c->scram.reset();
        c->phase = Phase::LoggedIn;
        LeavePool(c);
        // Ends the wait for the proof. Should its handler be queued already, it finds the phase is
        // no longer Final and returns.
        c->deadline.cancel();
        Log(c->peer + ": logged in as " + c->user +
            (c->tls ? (bound ? "" : " (TLS without channel binding: login.allow_plain)")
                    : " (without TLS: login.allow_plain)"));
        // AuthOk goes out before the device credential, so the client knows that its login has
        // succeeded when the credential arrives.
        Send(c, link::MakeAuth(MsgType::AuthOk, step.message));
        // The device gets a credential of its own for this user, unless it showed one.
        if (c->version >= link::kDeviceCredentialVersion && !c->deviceValid && devices) {
            const std::string credential = devices->Issue(c->user);
            if (!credential.empty()) {
                Send(c, link::MakeAuth(MsgType::DeviceCredential, credential));
            }
        }
        asio::co_spawn(io, Keepalive(c), asio::detached);
    }

    // Silence is looked at once per interval, so the drop comes at the first tick at or after the
    // limit. With a ping every 10 s and a limit of 25 s, a client last heard at 0 gets pings at 10
    // and 20 and is dropped at 30.
    asio::awaitable<void> Keepalive(std::shared_ptr<Client> c) {
        for (;;) {
            asio::error_code ec;
            c->keepalive.expires_after(milliseconds(config.timings.keepaliveMs));
            co_await c->keepalive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The timer is cancelled by Drop and CloseSocket. The phase covers the case where it
            // had run out just before.
            if (ec || c->phase != Phase::LoggedIn) co_return;
            if (Steady::now() - c->lastHeard >= milliseconds(config.timings.idleTimeoutMs)) {
                Drop(c, "silent too long; dropped", std::nullopt);
                co_return;
            }
            Send(c, link::MakeSimple(link::MsgType::Ping));
        }
    }

    // Decides by phase first and type second. A `break` out of the outer switch means that the
    // message does not belong in this phase, and leads to the Drop at the end; whatever is handled
    // returns. Ping and Error are taken in all phases, before the switch.
    void Handle(const std::shared_ptr<Client>& c, const link::Message& m) {
        using link::MsgType;
        // Needs no answer: Serve has already moved `lastHeard`, which is the whole effect of a
        // ping.
        if (m.type == MsgType::Ping) return;
        if (m.type == MsgType::Error) {
            const std::string line = c->peer + ": reports error " + Hex(m.code);
            if (c->phase == Phase::LoggedIn) {
                Log(line);
            } else {
                LogPre(c, kProtocolErrors, line);
            }
            return;
        }
        switch (c->phase) {
            case Phase::Greeting: {
                if (m.type != MsgType::Hello) break;
                const uint8_t version =
                    c->tls ? link::CommonVersion(m.minVersion, m.maxVersion,
                                                 link::kLowestTlsVersion, link::kVersion)
                           : link::CommonVersion(m.minVersion, m.maxVersion, link::kPlainVersion,
                                                 link::kPlainVersion);
                // CommonVersion gives 0 when the client's range and ours do not meet. Over TLS and
                // without it the ranges on our side differ, so a version of one cannot be chosen
                // on the other.
                if (version == 0) {
                    Drop(c, "speaks no protocol version of ours", link::content::kNoCommonVersion,
                         kProtocolErrors);
                    return;
                }
                // Encoder and decoder change over together and before the reply, so Hello already
                // goes out in the chosen version.
                c->version = version;
                c->decoder.SetVersion(version);
                // The phase is set before Send, here and before the challenge below. Send may drop
                // the client, and setting the phase afterwards would bring an ended client back to
                // life.
                c->phase = Phase::First;
                Send(c, link::MakeHello(version, version));
                return;
            }
            case Phase::First: {
                // Optional, and sent before AuthStart. It is merely stored, because it can be
                // checked only with the user name that AuthStart brings. The phase does not
                // change; another one after a non-empty credential fails both tests here and is
                // out of order.
                if (m.type == MsgType::AuthDevice && c->deviceCredential.empty()) {
                    c->deviceCredential = std::string(m.Text());
                    return;
                }
                if (m.type != MsgType::AuthStart) break;
                c->scram = std::make_unique<scram::Server>(
                    [this](const std::string& user) -> std::optional<scram::Verifier> {
                        const auto it = users.find(user);
                        if (it == users.end()) return std::nullopt;
                        return it->second;
                    },
                    fakeSecret, fakeIterations);
                // Gives the login our certificate's binding data, so a proof made for another
                // certificate fails in CheckProof. The second argument follows the setting that
                // also allows the link without TLS.
                if (c->tls) c->scram->SetChannelBinding(binding, config.allowPlainLogin);
                const scram::Step step = c->scram->First(m.Text());
                if (step.error == scram::Error::ChannelBinding) {
                    Drop(c,
                         "sent a login without channel binding, which login.allow_plain does "
                         "not allow; refused",
                         link::content::kBadLoginMessage, kProtocolErrors);
                    return;
                }
                if (!step.Ok()) {
                    Drop(c, "sent a malformed login; dropped", link::content::kBadLoginMessage,
                         kProtocolErrors);
                    return;
                }
                if (!scram::ValidUserName(c->scram->User())) {
                    // No such name can exist, so refusing it at once tells nothing about names
                    // that do.
                    Drop(c,
                         "sent a user name that is not 1 to 64 bytes of UTF-8 without control "
                         "characters; refused",
                         link::content::kBadLoginMessage, kProtocolErrors,
                         link::MakeError(link::content::kBadLoginMessage, true, 0,
                                         "the user name must be 1 to " +
                                             std::to_string(scram::kMaxUserName) +
                                             " bytes of UTF-8 without control characters"));
                    return;
                }
                // The challenge is ready by now but is sent only if the throttle agrees, so a
                // refused client learns nothing from it.
                if (!Admit(c)) return;
                c->phase = Phase::Final;
                AwaitProof(c);
                Send(c, link::MakeAuth(MsgType::AuthChallenge, step.message));
                return;
            }
            case Phase::Final:
                if (m.type != MsgType::AuthProof) break;
                CheckProof(c, m.Text());
                return;
            case Phase::LoggedIn:
                switch (m.type) {
                    case MsgType::OpenPort:
                        OpenPort(c, m.port);
                        return;
                    case MsgType::ClosePort:
                        // Only the log line depends on an open port. PortClosed is sent in either
                        // case, so a client may close without knowing whether the port was still
                        // open.
                        if (c->slot != nullptr) {
                            Log(c->peer + " (" + c->user + "): closed port " +
                                std::to_string(c->slot->entry.number));
                        }
                        ReleasePort(c);
                        Send(c, link::MakeSimple(MsgType::PortClosed));
                        return;
                    case MsgType::Data:
                        Relay(c, m.bytes);
                        return;
                    case MsgType::Logout:
                        Drop(c, "logged out", std::nullopt);
                        return;
                    case MsgType::RecordQuery:
                        ReadRecord(c, std::string(m.Text()));
                        return;
                    default:
                        // After the login an unexpected message costs an Error and not the
                        // connection, unlike in the phases before it.
                        Send(c, link::MakeError(link::content::kOutOfOrder, false));
                        return;
                }
            case Phase::Ended:
                return;
        }
        Drop(c, "sent a message out of order; dropped", link::content::kOutOfOrder,
             kProtocolErrors);
    }
};

// ---------------------------------------------------------------------------------------------

DvrServer::DvrServer(DvrConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Stop joins the I/O thread, which works on *impl_, before the members are destroyed.
DvrServer::~DvrServer() { Stop(); }

// Returns the port, or 0 with the reason in `error`, which may be null. The steps that can fail
// come before the thread is launched, and `started` is set after them, so a failed call leaves no
// thread for Stop to join.
uint16_t DvrServer::Start(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    if (s.started) {
        *error = "The DVR server was started already";
        return 0;
    }
    const std::string where =
        s.config.listenAddress + " port " + std::to_string(s.config.listenPort);
    asio::error_code ec;
    // Accepts numeric addresses only; no name is looked up.
    const asio::ip::address address = asio::ip::make_address(s.config.listenAddress, ec);
    if (ec) {
        *error = "The listen address '" + s.config.listenAddress +
                 "' is not a numeric IP address: write one such as 127.0.0.1";
        return 0;
    }
    if (!s.SetUpTls(error)) return 0;
    ec = ListenOn(s.acceptor, tcp::endpoint(address, s.config.listenPort));
    if (ec) {
        *error = "Cannot listen on " + where + ": " + ec.message() +
                 ". Choose another port or address, or end the program that uses it";
        return 0;
    }
    // Asks the socket rather than the configuration: with a configured port of 0 the system
    // chooses one, and the caller gets the real number.
    const uint16_t port = s.acceptor.local_endpoint(ec).port();
    if (s.web) {
        s.webPort = s.web->Start(error);
        if (s.webPort == 0) {
            // The link was listening already, so it is closed again: either both services run or
            // neither does.
            s.acceptor.close(ec);
            return 0;
        }
    }
    s.started = true;
    asio::co_spawn(s.io, s.Accept(), asio::detached);
    asio::co_spawn(s.io, s.Summarise(), asio::detached);
    // The one thread that runs the io_context; the code without locks in Impl depends on there
    // being no second one. Both coroutines are spawned before it starts, so that run() finds work
    // and does not return at once.
    s.thread = std::thread([&s] { s.io.run(); });
    s.Log("listening on " + s.config.listenAddress + " port " + std::to_string(port) + ", " +
          std::to_string(s.config.users.size()) + " user(s), " +
          std::to_string(s.config.ports.size()) + " port(s), TLS key " + s.fingerprint +
          (s.config.allowPlainLogin ? "; logins without TLS or channel binding allowed" : ""));
    if (s.web) {
        s.Log("web console on " + s.config.web.listenAddress + " port " +
              std::to_string(s.webPort) + " (HTTPS)");
    }
    return port;
}

// A second call, or one without a successful Start, returns without waiting. Otherwise it blocks
// until the I/O thread has ended, so it must not be called from that thread, which cannot join
// itself.
void DvrServer::Stop() {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    if (!s.started || s.stopped) {
        s.stopped = true;
        return;
    }
    s.stopped = true;
    // The dismantling runs on the I/O thread, where no handler can be in the middle of using what
    // it closes.
    asio::post(s.io, [&s] {
        asio::error_code ignored;
        s.acceptor.close(ignored);
        s.summaries.cancel();
        if (s.web) s.web->Stop();
        // A time later than any window asks the limiter for the counts it still holds, which would
        // otherwise be lost with the last window.
        for (const auto& line : s.limiter.Summaries(Steady::time_point::max())) s.Log(line);
        // Goes through a copy, so a change to `clients` during the loop cannot upset it. Clients
        // are closed without a last Error, since io.stop() below leaves no time to send one.
        for (const auto& c : std::set(s.clients)) {
            s.ReleasePort(c);
            s.CloseSocket(c);
        }
        s.clients.clear();
        s.pending.clear();
        // Last, because run() returns after the current handler and starts no further one. The
        // join below waits for this.
        s.io.stop();
    });
    s.thread.join();
    s.Log("stopped");
}

// 0 when the console is off or has not been started.
uint16_t DvrServer::WebPort() const {
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->webPort;
}

// Empty before Start, which reads or makes the certificate.
std::string DvrServer::Fingerprint() const {
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->fingerprint;
}

// Returns a copy of a simulated camera's state, or nullopt if the port is unknown, belongs to a
// real device or has no such camera.
std::optional<camsim::CameraRecord> DvrServer::Camera(int32_t portNumber, uint8_t id) {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    const auto it = s.slots.find(portNumber);
    if (it == s.slots.end() || !it->second.bus) return std::nullopt;
    camsim::CameraBus& bus = *it->second.bus;
    auto read = [&bus, id]() -> std::optional<camsim::CameraRecord> {
        const camsim::CameraRecord* record = bus.Find(id);
        if (record == nullptr) return std::nullopt;
        return *record;
    };
    // No I/O thread exists before Start or after Stop, so the bus can be read directly.
    if (!s.started || s.stopped) return read();
    // The bus belongs to the I/O thread while it runs.
    std::promise<std::optional<camsim::CameraRecord>> result;
    // Captures locals by reference, which is sound because this function waits for the result
    // before it returns. The lock held meanwhile keeps Stop from ending the I/O thread before the
    // posted read has run. Calling this on the I/O thread would block it for ever.
    asio::post(s.io, [&] { result.set_value(read()); });
    return result.get_future().get();
}

}  // namespace kes::dvrd
