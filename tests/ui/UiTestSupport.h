// Shared pieces of the UI tests: the offscreen application, a DVR control that records what
// it is asked to do, and the dialog in its Qt window with its message boxes and file dialog
// replaced.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialog/KestruneDlg.h"
#include "dvr/SerialPortCtrl.h"
#include "ui/QtDialogHost.h"

namespace kes::test {

// The one QApplication of a test program, on the offscreen platform unless told otherwise.
QApplication& TestApp();

// Runs the event loop until done() holds or about five seconds have passed; returns done().
bool ProcessEventsUntil(const std::function<bool()>& done);

using Bytes = std::vector<uint8_t>;

class FakeSerialPortCtrl final : public SerialPortCtrl {
  public:
    void Login(const std::string& address, uint16_t port, const std::string& user,
               const std::string& password) override;
    void Logout() override { Record("Logout"); }
    void OpenSerialPort(const SerialSettings& settings) override;
    void CloseSerialPort() override { Record("CloseSerialPort"); }
    int16_t SendData(const uint8_t* data, uint32_t length) override;
    void SetEventSink(DvrEvents* sink) override { sink_ = sink; }

    DvrEvents* Sink() const { return sink_; }
    // Runs in Login (on the connect worker), as the link's own doings would.
    std::function<void()> onLogin;
    std::vector<std::string> Calls() const;
    std::vector<Bytes> Sent() const;
    void ClearSent();

  private:
    void Record(std::string call);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Bytes> sent_;
    std::atomic<DvrEvents*> sink_{nullptr};
};

struct ShownMessage {
    QString text;
    MessageStyle style;
};

// Direct-link options of a test window: no ports of the machine it runs on.
inline DirectLinkOptions IsolatedDirectLink(DirectLinkOptions options = {}) {
    options.systemRoot = "/nonexistent-system-root";
    return options;
}

// The dialog and its Qt window as one object, the window's calls that the tests use handed on.
class TestDlg final : public CKestruneDlg {
  public:
    TestDlg(SerialPortCtrl& ctrl, Clock& clock, const AppSettings& settings,
            const QString& iniPath = {}, QWidget* parent = nullptr,
            DirectLinkOptions direct = IsolatedDirectLink())
        : CKestruneDlg(ctrl, clock, settings, iniPath.toStdString(), std::move(direct)),
          host_(std::make_unique<ui::QtDialogHost>(*this, parent)) {}

    ui::QtDialogHost& Host() { return *host_; }
    QWidget* Control(int id) const { return host_->Control(id); }
    QMenu* SystemMenu() const { return host_->SystemMenu(); }
    void show() { host_->show(); }
    bool close() { return host_->close(); }
    bool isVisible() const { return host_->isVisible(); }
    QWidget* focusWidget() const { return host_->focusWidget(); }
    QString windowTitle() const { return host_->windowTitle(); }
    Qt::WindowFlags windowFlags() const { return host_->windowFlags(); }
    QIcon windowIcon() const { return host_->windowIcon(); }
    int result() const { return host_->result(); }

    std::vector<ShownMessage> messages;
    std::deque<std::optional<QString>> files;  // answers of the open-file dialog, in order
    std::vector<QString> filters;              // filters it was opened with
    int aboutRuns = 0;
    int closeQuestions = 0;    // times the user was asked to close during an upgrade
    bool closeAnswer = false;  // the answer given

  protected:
    void ShowMessageBox(const std::string& text, MessageStyle style) override {
        messages.push_back({QString::fromStdString(text), style});
    }
    std::optional<std::string> ChooseOpenFile(const std::string& filter) override {
        filters.push_back(QString::fromStdString(filter));
        if (files.empty()) return std::nullopt;
        auto answer = files.front();
        files.pop_front();
        if (!answer) return std::nullopt;
        return answer->toStdString();
    }
    void RunAboutBox() override { ++aboutRuns; }
    bool AskToCloseDuringUpgrade() override {
        ++closeQuestions;
        return closeAnswer;
    }

  private:
    // Last: made once everything above is, so that the window's start-up finds the answers.
    std::unique_ptr<ui::QtDialogHost> host_;
};

}  // namespace kes::test
