// Shows the main window with a DVR control that goes nowhere. With --grab FILE it saves a
// picture of the window (its client area) and ends. --status TEXT and --connection TEXT put
// texts into the status and connection status lines, to see how a long one looks.
#include <QApplication>
#include <QTimer>
#include <cstring>

#include "core/AppSettings.h"
#include "core/Clock.h"
#include "dialog/KestruneDlg.h"
#include "dvr/SerialPortCtrl.h"
#include "ui/QtDialogHost.h"

namespace {

class NowhereCtrl final : public kes::SerialPortCtrl {
  public:
    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override {}
    void OpenSerialPort(const kes::SerialSettings&) override {}
    void CloseSerialPort() override {}
    int16_t SendData(const uint8_t*, uint32_t) override { return -1; }
    void SetEventSink(kes::DvrEvents*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const char* grabFile = nullptr;
    const char* status = nullptr;
    const char* connection = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--grab") == 0) grabFile = argv[i + 1];
        if (std::strcmp(argv[i], "--status") == 0) status = argv[i + 1];
        if (std::strcmp(argv[i], "--connection") == 0) connection = argv[i + 1];
    }
    NowhereCtrl ctrl;
    kes::RealClock clock;
    const kes::AppSettings settings = kes::LoadAppSettings();
    kes::CKestruneDlg dialog(ctrl, clock, settings, "/nonexistent/Fw_Path.ini");
    kes::ui::QtDialogHost dlg(dialog);
    if (status || connection) {
        if (status) dialog.State().m_StatusText = status;
        if (connection) dialog.State().m_ConnectionStatus = connection;
        dialog.UpdateData(false);
    }
    if (grabFile) {
        dlg.show();
        QTimer::singleShot(500, [&] {
            dlg.grab().save(QString::fromLocal8Bit(grabFile));
            app.quit();
        });
        return app.exec();
    }
    dlg.exec();
    return 0;
}
