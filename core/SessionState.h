// The state that the dialog's handlers, its worker threads and the reply parser share.
//
// Threads: every field that a worker reads or writes while the UI thread may touch it too is a
// std::atomic. Strings and the parser's working fields belong to the UI thread; a worker changes
// a string only through WorkerWindow::RunOnUi.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/Clock.h"

namespace kes {

struct SessionState {
    // --- texts and paths (UI thread) ---
    std::string m_IniPath;
    std::string m_StatusText;
    std::string m_FirmwarePath;
    std::string m_LoaderPath;
    std::string m_FileIndexText = "0";
    std::string m_FileTotalText = "0";
    std::string m_InfoText;
    std::string m_ModelText;
    std::string m_DvrPortChoice;
    std::string m_UserId;
    std::string m_Password;
    std::string m_ConnectionStatus;
    std::string m_IdListLabel;
    std::string m_NetPortText = "80";

    // --- values of controls (UI thread; workers read them after a save pass) ---
    std::atomic<int32_t> m_UseFirmware{0};
    std::atomic<int32_t> m_UseLoader{0};
    int32_t m_ModelVariantSel = 0;
    int32_t m_BoxVariantSel = 0;
    std::atomic<int32_t> m_ModelRev{1};  // 0 = Rev1.0, 1 = Rev2.0
    uint8_t m_SearchFirst = 1;
    uint8_t m_SearchLast = 5;
    uint8_t m_HwVersion = 0;
    uint8_t m_LensVersion = 0;
    uint8_t m_EtcVersion = 0;
    std::atomic<int32_t> m_LoaderUpgrade{0};

    // --- DVR link ---
    std::string m_DvrAddress;
    std::string m_DvrUser;
    std::string m_DvrPassword;
    int32_t m_DvrNetPort = 0;
    int32_t m_SerialPortNo = 0;
    int32_t m_LineParam1 = 0;
    int32_t m_LineParam2 = 0;
    int32_t m_LineParam3 = 0;
    int32_t m_LineParam4 = 0;
    std::atomic<uint8_t> m_DvrStatus{255};
    std::atomic<uint8_t> m_DvrConnected{0};
    std::atomic<uint8_t> m_DvrPortOpen{0};
    std::atomic<uint8_t> m_CocMode{0};

    // --- target camera and reply modes ---
    std::atomic<uint8_t> m_Rs485Id{1};
    std::atomic<uint8_t> m_Downloading{0};
    std::atomic<uint8_t> m_AckState{0};
    std::atomic<uint8_t> m_ReadingVersion{0};
    std::atomic<uint8_t> m_ReadingInfo{0};
    std::atomic<uint8_t> m_ReadingModel{0};
    std::atomic<uint8_t> m_CameraType{0};
    std::atomic<uint8_t> m_ModelVariant{255};
    std::atomic<uint8_t> m_Searching{0};
    std::atomic<uint8_t> m_BlindMode{0};

    // --- working fields of the reply parser (UI thread) ---
    uint8_t m_ReplyState = 0;
    std::atomic<uint8_t> m_AckBlocked{0};
    uint8_t m_InfoToggle = 0;
    std::atomic<uint8_t> m_PrefixedVersion{0};
    uint8_t m_ReplySum = 0;
    uint8_t m_ReplyData = 0;
    std::array<uint8_t, 1024> m_ReplyBuf{};
    uint32_t m_ReplyLen = 0;

    // Model code appended to every file's checksum trailer; program-wide in effect, kept here
    // so that each session (and each test) has its own. Written by the file check before a
    // download starts, read by the download worker.
    std::array<std::atomic<uint8_t>, 2> g_ModelCode{};

    // --- direct serial link ---
    std::atomic<int32_t> m_LocalPortOpen{0};
    std::atomic<int32_t> m_LocalBaud{19200};

    // Set when the window closes: workers leave through their ending at the next look.
    std::atomic<bool> m_ShuttingDown{false};

    // Wakes a worker waiting for an answer once the parser counts one or the link's status
    // changes, so that its wait ends then.
    WorkerWake m_WorkerWake;
};

}  // namespace kes
