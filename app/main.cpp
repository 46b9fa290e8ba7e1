// Start-up of kestrune: the application, the DVR link control and the main dialog, run modally.

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>
#include <new>

#include "app/DemoDvr.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "ui/KestruneDlg.h"
#include "ui/UiDispatch.h"

int main(int argc, char** argv) {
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
    options.process(app);

    kes::AppSettings settings = kes::LoadAppSettings();
    if (!settings.problem.empty()) std::fprintf(stderr, "kestrune: %s\n", settings.problem.c_str());

    std::unique_ptr<kes::DemoDvr> demoDvr;
    if (options.isSet(demo)) {
        std::string error;
        demoDvr = kes::DemoDvr::Start(settings.defaultDvrPassword, &error);
        if (!demoDvr) {
            std::fprintf(stderr, "kestrune: cannot start the demo DVR: %s\n", error.c_str());
            return 1;
        }
        settings.defaultDvrPassword = demoDvr->Password();
        std::printf("%s", demoDvr->Describe().c_str());
        std::fflush(stdout);
    }

    kes::RealClock clock;
    // Without its DVR link control the window cannot work: end at once, without a window.
    std::unique_ptr<kes::CTarnSerialPortCtrl> serialCtrl;
    try {
        serialCtrl = std::make_unique<kes::CTarnSerialPortCtrl>(kes::MakeUiDispatcher(&app));
    } catch (const std::exception&) {
        return 1;
    }

    kes::CKestruneDlg dialog(*serialCtrl, clock, settings);
    if (demoDvr) dialog.FillDvrAddress({127, 0, 0, 1}, demoDvr->Port());
    dialog.exec();
    return 0;
}
