/*
 * Creates the QApplication on the first request and hands the same object to later callers, pumps
 * Qt events while a test waits for a condition, and logs what a fake serial port control is asked
 * to do. The log sits behind one mutex and is read as copies, so a test can look at it while a
 * worker thread still records.
 */
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

namespace kes::test {

namespace {

QApplication* g_app = nullptr;

// The application goes when the tests end, before the program's exit handlers take Qt's own
// globals away: a QApplication destroyed after them crashes.
class QtAppEnvironment final : public ::testing::Environment {
  public:
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
    }
};

[[maybe_unused]] const auto* const kQtAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace

QApplication& TestApp() {
    // QApplication keeps references to argc and argv, so they are static to outlive this call.
    static int argc = 1;
    static char name[] = "kes_ui_test";
    static char* argv[] = {name, nullptr};
    if (!g_app) {
        // A platform already set in the environment wins; the choice has to be made before the
        // constructor loads the platform plugin.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        g_app = new QApplication(argc, argv);
    }
    return *g_app;
}

bool ProcessEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending, so this pause keeps the wait from
        // spinning.
        QThread::msleep(1);
    }
    return done();
}

void FakeSerialPortCtrl::Login(const std::string& address, uint16_t port, const std::string& user,
                               const std::string& /*password*/) {
    Record("Login " + address + ":" + std::to_string(port) + " " + user);
    // Record has released the mutex by now, so the callback may call Calls() or Sent() without
    // deadlock.
    if (onLogin) onLogin();
}

void FakeSerialPortCtrl::OpenSerialPort(const SerialSettings& settings) {
    Record("OpenSerialPort " + std::to_string(settings.PortNumber));
}

int16_t FakeSerialPortCtrl::SendData(const uint8_t* data, uint32_t length) {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(data, data + length);
    return 0;
}

std::vector<std::string> FakeSerialPortCtrl::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Bytes> FakeSerialPortCtrl::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void FakeSerialPortCtrl::ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

void FakeSerialPortCtrl::Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

}  // namespace kes::test
