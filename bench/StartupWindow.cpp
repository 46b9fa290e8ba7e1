// kestrune's start-up as app/main.cpp makes it (without --demo): the application, the settings,
// the DVR link control and the main window; then kes_startup_bench's report.
#include <QApplication>
#include <memory>

#include "StartupReport.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "dialog/KestruneDlg.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "ui/QtDialogHost.h"
#include "ui/UiDispatch.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("kestrune");
    const kes::AppSettings settings = kes::LoadAppSettings();
    kes::RealClock clock;
    auto serialCtrl = std::make_unique<kes::CTarnSerialPortCtrl>(kes::MakeUiDispatcher(&app));
    kes::CKestruneDlg dialog(*serialCtrl, clock, settings, {}, {},
                             QCoreApplication::applicationFilePath().toStdString());
    kes::ui::QtDialogHost window(dialog);
    kes::bench::ReportReady(window);
}
