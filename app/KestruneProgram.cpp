#include "app/KestruneProgram.h"

#include <QApplication>
#include <QCommandLineParser>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>

#include "app/DemoDvr.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "dialog/KestruneDlg.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "ui/CloseOnSignals.h"
#include "ui/QtDialogHost.h"
#include "ui/UiDispatch.h"

namespace kes {

int RunKestrune(int argc, char** argv, const std::function<void(ui::QtDialogHost&)>& built) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("kestrune");
    QApplication::setApplicationVersion("2.1.2");

    QCommandLineParser options;
    options.setApplicationDescription(
        "Upgrades the firmware of CCTV cameras on an RS-485 bus behind a DVR.");
    options.addHelpOption();
    options.addVersionOption();
    const QCommandLineOption demo("demo",
                                  "Start a simulated DVR with simulated cameras on this machine "
                                  "and fill in its address: try everything without hardware.");
    options.addOption(demo);
    const QCommandLineOption service(
        "service", "Show the service panel: the direct serial link's factory commands.");
    options.addOption(service);
    const QCommandLineOption serialPort(
        "serial-port",
        "Add a serial port that the system does not list (a pseudo-terminal, a udev symlink, "
        "or a device server's rfc2217://HOST:PORT or socket://HOST:PORT) to the local port "
        "list; repeat it for more.",
        "PATH|URL");
    options.addOption(serialPort);
    options.process(app);

    AppSettings settings = LoadAppSettings();
    if (!settings.problem.empty()) std::fprintf(stderr, "kestrune: %s\n", settings.problem.c_str());

    std::unique_ptr<DemoDvr> demoDvr;
    if (options.isSet(demo)) {
        std::string error;
        demoDvr = DemoDvr::Start(settings.defaultDvrPassword, &error);
        if (!demoDvr) {
            std::fprintf(stderr, "kestrune: cannot start the demo DVR: %s\n", error.c_str());
            return 1;
        }
        settings.defaultDvrPassword = demoDvr->Password();
        std::printf("%s", demoDvr->Describe().c_str());
        std::fflush(stdout);
    }

    RealClock clock;
    // Without its DVR link control the window cannot work: end at once, without a window.
    std::unique_ptr<CTarnSerialPortCtrl> serialCtrl;
    try {
        serialCtrl = std::make_unique<CTarnSerialPortCtrl>(MakeUiDispatcher(&app));
    } catch (const std::exception&) {
        return 1;
    }

    DirectLinkOptions direct;
    direct.servicePanel = options.isSet(service);
    for (const QString& path : options.values(serialPort))
        direct.extraPorts.push_back(path.toStdString());
    // The dialog decides; its Qt window shows it and hands it the operator's doings.
    CKestruneDlg dialog(*serialCtrl, clock, settings, {}, std::move(direct),
                        QCoreApplication::applicationFilePath().toStdString());
    ui::QtDialogHost window(dialog);
    // DVR keys: pinned in the known-DVRs file, new ones asked about in the window; the demo's
    // DVR is known by the key it was started with.
    DvrKeyTrust trust;
    trust.knownFile = DefaultKnownDvrsFile();
    trust.ask = [&dialog](const DvrKeyQuestion& q, std::function<void(bool)> answer) {
        answer(dialog.ConfirmDvrKey(q));
    };
    if (demoDvr)
        trust.sessionPins[DvrEndpoint("127.0.0.1", demoDvr->Port())] = demoDvr->Fingerprint();
    serialCtrl->SetKeyTrust(std::move(trust));
    if (demoDvr) dialog.FillDvrAddress({127, 0, 0, 1}, demoDvr->Port());
    // Ctrl-C in the terminal closes the window as its close box does, so the demo's DVR and
    // sample folder go with it; a closed terminal, a logout or a kill end it without the
    // upgrade question, which nobody may be there to answer. Boxes open over the window go
    // first.
    const auto closer = ui::CloseOnSignals(
        &app, [&window](int signal) { window.CloseFromOutside(signal == SIGINT); });
    if (built) built(window);
    window.exec();
    return 0;
}

}  // namespace kes
