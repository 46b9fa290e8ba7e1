// Start-up of kestrune.exe: the options, the DVR link control and the main dialog in its Win32
// window, run modally. A GUI program has no console: help, version and refusals of the command
// line are message boxes.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DemoDvr.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "core/platform/Win32Text.h"
#include "dialog/KestruneDlg.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "ui/win32/Win32DialogHost.h"
#include "ui/win32/WindowCalls.h"

namespace {

using kes::win32::Narrow;
using kes::win32::Widen;

constexpr char kProgram[] = "kestrune";
constexpr char kVersion[] = "2.1.2";

void Tell(const std::string& text, UINT icon) {
    MessageBoxW(nullptr, Widen(text).c_str(), Widen(kProgram).c_str(), MB_OK | icon);
}

// The command line in UTF-8, program name first.
std::vector<std::string> Arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

std::string ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

// The machine's settings folder for kestrune.conf: %ProgramData%\Kestrune.
std::string SystemSettingsFolder() {
    const wchar_t* data = _wgetenv(L"ProgramData");
    if (!data || !*data) return {};
    return Narrow((std::filesystem::path(data) / L"Kestrune").wstring());
}

struct Options {
    bool demo = false;
    bool service = false;
    std::vector<std::string> serialPorts;
};

// Reads the command line; nothing when the program should end (help, version, a refusal)
// with *exitCode.
std::optional<Options> ParseOptions(int* exitCode) {
    Options options;
    CLI::App app("Upgrades the firmware of CCTV cameras on an RS-485 bus behind a DVR.", kProgram);
    app.set_version_flag("-v,--version", std::string(kProgram) + " " + kVersion,
                         "Displays version information.");
    app.set_help_flag("-h,--help", "Displays help on commandline options.");
    app.add_flag("--demo", options.demo,
                 "Start a simulated DVR with simulated cameras on this machine and fill in its "
                 "address: try everything without hardware.");
    app.add_flag("--service", options.service,
                 "Show the service panel: the direct serial link's factory commands.");
    app.add_option("--serial-port", options.serialPorts,
                   "Add a serial port that the system does not list (a COM port Windows does not "
                   "list, or a device server's rfc2217://HOST:PORT or socket://HOST:PORT) to the "
                   "local port list; repeat it for more.")
        ->type_name("PATH|URL")
        ->take_last()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::vector<std::string> args = Arguments();
    if (!args.empty()) args.erase(args.begin());
    std::reverse(args.begin(), args.end());  // CLI11 takes them from the back
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        Tell(app.help(), MB_ICONINFORMATION);
        *exitCode = 0;
        return std::nullopt;
    } catch (const CLI::CallForVersion&) {
        Tell(app.version(), MB_ICONINFORMATION);
        *exitCode = 0;
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        Tell(std::string(e.what()) + "\n\nkestrune --help lists the options.", MB_ICONWARNING);
        *exitCode = 1;
        return std::nullopt;
    }
    return options;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    int exitCode = 0;
    const std::optional<Options> options = ParseOptions(&exitCode);
    if (!options) return exitCode;

    // The open-file dialog and the accessible objects want COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_PROGRESS_CLASS | ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    kes::AppSettings settings = kes::LoadAppSettings(SystemSettingsFolder());
    if (!settings.problem.empty()) Tell(settings.problem, MB_ICONWARNING);

    std::unique_ptr<kes::DemoDvr> demoDvr;
    if (options->demo) {
        std::string error;
        demoDvr = kes::DemoDvr::Start(settings.defaultDvrPassword, &error);
        if (!demoDvr) {
            Tell("cannot start the demo DVR: " + error, MB_ICONWARNING);
            return 1;
        }
        settings.defaultDvrPassword = demoDvr->Password();
        Tell(demoDvr->Describe(), MB_ICONINFORMATION);
    }

    kes::RealClock clock;
    // The window's messages serve the DVR link's events too; they wait until the window exists.
    auto calls = kes::ui::win32::WindowCalls::Make();
    // Without its DVR link control the window cannot work: end at once, without a window.
    std::unique_ptr<kes::CTarnSerialPortCtrl> serialCtrl;
    try {
        serialCtrl =
            std::make_unique<kes::CTarnSerialPortCtrl>(kes::ui::win32::MakeUiDispatcher(calls));
    } catch (const std::exception&) {
        return 1;
    }

    kes::DirectLinkOptions direct;
    direct.servicePanel = options->service;
    direct.extraPorts = options->serialPorts;
    // The dialog decides; its Win32 window shows it and hands it the operator's doings.
    kes::CKestruneDlg dialog(*serialCtrl, clock, settings, {}, std::move(direct), ProgramPath());
    kes::ui::win32::Win32DialogHost window(dialog, calls, instance);
    if (!window.Create()) {
        Tell("The window could not be made: " + kes::win32::SystemText(GetLastError()),
             MB_ICONERROR);
        return 1;
    }
    // DVR keys: pinned in the known-DVRs file, new ones asked about in the window; the demo's
    // DVR is known by the key it was started with.
    kes::DvrKeyTrust trust;
    trust.knownFile = kes::DefaultKnownDvrsFile();
    trust.ask = [&dialog](const kes::DvrKeyQuestion& q, std::function<void(bool)> answer) {
        answer(dialog.ConfirmDvrKey(q));
    };
    if (demoDvr)
        trust.sessionPins[kes::DvrEndpoint("127.0.0.1", demoDvr->Port())] = demoDvr->Fingerprint();
    serialCtrl->SetKeyTrust(std::move(trust));
    if (demoDvr) dialog.FillDvrAddress({127, 0, 0, 1}, demoDvr->Port());
    // A logout or shutdown does not come back here: the demo's DVR and its folder go at once.
    window.OnSessionEnd([&demoDvr] { demoDvr.reset(); });
    window.RunModal();
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}
