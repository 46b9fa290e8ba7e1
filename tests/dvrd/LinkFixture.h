// The daemon's link tests: a DVR on loopback with simulated cameras, and clients that pin it.
// Shared by the tests that run on every system and those of serial devices (pseudo-terminals).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventLog.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/Scram.h"
#include "dvrd/DvrServer.h"

namespace kes::test {

// A bound for what comes in milliseconds, generous for a loaded machine (see kEventWait).
inline constexpr auto kWait = std::chrono::seconds(30);
inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "24680";
// Read Version to camera 1: FF 01 90 20 00 00 B1.
inline const Bytes kReadVersion1 = {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1};
inline const std::string kVersionText = "1.2.31.0.4B";

// The key of the DVR the fixture started last, which clients pin.
inline std::string g_dvrKey;

// A client: the control with its own event log; events run inline on its I/O thread. It
// pins the fixture's DVR and takes the test users' cheap verifiers.
struct Client {
    explicit Client(link::Timings timings = {})
        : ctrl(std::make_unique<CTarnSerialPortCtrl>(nullptr, timings, scram::kMinIterations)) {
        ctrl->SetEventSink(&events);
        DvrKeyTrust trust;
        trust.expected = g_dvrKey;
        ctrl->SetKeyTrust(trust);
    }
    EventLog events;
    std::unique_ptr<CTarnSerialPortCtrl> ctrl;
};

inline SerialSettings Port(int32_t number) { return {number, 6, 3, 0, 0}; }

class LinkTest : public ::testing::Test {
  protected:
    // A DVR with admin/24680, simulated cameras on port 2 and on coax channel CH1 (11), and a
    // port 3 whose device does not exist; `more` adjusts the configuration.
    void Start(link::Timings timings = {},
               const std::function<void(dvrd::DvrConfig&)>& more = nullptr) {
        dvrd::DvrConfig config;
        config.listenAddress = "127.0.0.1";
        config.listenPort = 0;
        config.timings = timings;
        config.users.push_back(*dvrd::MakeUserEntry(kUser, kPassword, scram::kMinIterations));
        camsim::CameraConfig camera;
        camera.id = 1;
        camera.typeLetter = 'B';
        camera.form = camsim::VersionForm::A;
        camera.mainVersion = "1.2.3";
        camera.loaderVersion = "1.0.4";
        config.ports[2] = dvrd::PortEntry{2, "", std::nullopt, {camera}};
        config.ports[11] = dvrd::PortEntry{11, "", std::nullopt, {camera}};
        config.ports[3] = dvrd::PortEntry{3, "/nonexistent/ttyKES", std::nullopt, {}};
        config.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(line);
        };
        if (more) more(config);
        server_ = std::make_unique<dvrd::DvrServer>(std::move(config));
        std::string error;
        port_ = server_->Start(&error);
        ASSERT_NE(port_, 0) << error;
        g_dvrKey = server_->Fingerprint();
    }

    void TearDown() override {
        if (!HasFailure()) return;
        std::lock_guard lock(logMutex_);
        for (const auto& line : logLines_) std::printf("dvrd: %s\n", line.c_str());
    }

    void LoginAndOpen(Client& c, int32_t portNumber) {
        c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        c.ctrl->OpenSerialPort(Port(portNumber));
        ASSERT_TRUE(c.events.WaitCode("S4")) << ::testing::PrintToString(c.events.Snapshot());
        c.events.Mark();
    }

    // The server's log so far must not hold a secret.
    void ExpectNoSecretsLogged(std::initializer_list<std::string> secrets) {
        std::lock_guard lock(logMutex_);
        for (const auto& line : logLines_) {
            EXPECT_EQ(line.find("SCRAM-SHA-256$"), std::string::npos) << line;
            for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
        }
    }

    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    // Last: the server logs while it stops.
    std::unique_ptr<dvrd::DvrServer> server_;
    uint16_t port_ = 0;
};

}  // namespace kes::test
