// The pieces under the dialog: dialog units, the UI dispatcher, the worker window and the
// address field.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "UiTestSupport.h"
#include "dvr/KnownDvrs.h"
#include "ui/CloseOnSignals.h"
#include "ui/DialogUnits.h"
#include "ui/IpAddressEdit.h"
#include "ui/MessageBoxText.h"
#include "ui/QtWorkerWindow.h"
#include "ui/UiDispatch.h"

namespace kes::test {
namespace {

TEST(DialogUnitsTest, PlacesFollowTheFontMetrics) {
    struct Case {
        int alphabetWidth;
        int fontHeight;
        ui::DluRect place;
        QRect pixels;
    };
    const Case cases[] = {
        // Average width 6 (311 / 26 = 11, rounded up to 6), height 13.
        {311, 13, {15, 9, 133, 136}, QRect(23, 15, 200, 221)},
        {311, 13, {321, 247, 0, 0}, QRect(482, 401, 0, 0)},
        // Average width 7, height 16.
        {364, 16, {93, 34, 47, 72}, QRect(163, 68, 82, 144)},
        {364, 16, {1, 1, 2, 3}, QRect(2, 2, 4, 6)},
    };
    for (const Case& c : cases) {
        const ui::DialogBaseUnits units = ui::BaseUnitsFromMetrics(c.alphabetWidth, c.fontHeight);
        EXPECT_EQ(ui::DluToPixels(c.place, units), c.pixels) << c.alphabetWidth << " " << c.place.x;
    }
    EXPECT_EQ(ui::MulDiv(5, 3, 2), 8);    // 7.5 rounds up
    EXPECT_EQ(ui::MulDiv(-5, 3, 2), -8);  // and away from zero
    EXPECT_EQ(ui::MulDiv(7, 1, 0), 0);
}

TEST(UiDispatchTest, RunsPostedWorkOnTheTargetThreadInOrder) {
    TestApp();
    auto target = std::make_unique<QObject>();
    const auto dispatch = MakeUiDispatcher(target.get());
    std::vector<int> order;
    std::atomic<int> offThread{0};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            dispatch([&, i] {
                if (QThread::currentThread() != target->thread()) ++offThread;
                order.push_back(i);
            });
        }
    });
    poster.join();
    ASSERT_TRUE(ProcessEventsUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(offThread, 0);

    // Work still queued when the target goes, and work posted after, never runs.
    bool ran = false;
    dispatch([&] { ran = true; });
    target.reset();
    dispatch([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(QtWorkerWindowTest, WorkerCallsRunOnTheUiThreadAndWait) {
    TestApp();
    QObject ui;
    std::vector<std::string> seen;
    ui::QtWorkerWindow window(
        &ui, {[&](bool save) { seen.push_back(save ? "save" : "load"); },
              [&](int id, bool on) {
                  seen.push_back("enable " + std::to_string(id) + (on ? " on" : " off"));
              },
              [&](int percent) { seen.push_back(std::to_string(percent) + "%"); },
              [&](const std::string& text) { seen.push_back(text); }});
    std::atomic<bool> done{false};
    std::atomic<bool> onUiThread{true};
    std::thread worker([&] {
        window.UpdateControls(true);
        window.EnableControl(1016, false);
        window.SetProgress(40);
        window.ShowMessage("hello");
        window.RunOnUi([&] { onUiThread = QThread::currentThread() == ui.thread(); });
        window.UpdateControls(false);
        done = true;
    });
    const bool finished = ProcessEventsUntil([&] { return done.load(); });
    if (!finished) window.BeginClosing();
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(seen, (std::vector<std::string>{"save", "enable 1016 off", "40%", "hello", "load"}));
}

TEST(QtWorkerWindowTest, ClosingReleasesWaitingWorkersWithoutRunningTheirCalls) {
    TestApp();
    QObject ui;
    int runs = 0;
    ui::QtWorkerWindow window(&ui, {[&](bool) { ++runs; }, {}, {}, {}});
    std::atomic<bool> waiting{false};
    std::thread worker([&] {
        waiting = true;
        window.UpdateControls(true);  // nobody runs the UI thread's queue: it would wait forever
        window.UpdateControls(true);  // after closing: returns at once
    });
    for (int i = 0; i < 5000 && !waiting; ++i) QThread::msleep(1);
    window.BeginClosing();
    worker.join();
    QCoreApplication::processEvents();  // the queued request finds the window closing
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(window.Closing());

    // On the UI thread itself a call runs at once, unless the window is closing.
    ui::QtWorkerWindow open(&ui, {[&](bool) { ++runs; }, {}, {}, {}});
    open.UpdateControls(false);
    EXPECT_EQ(runs, 1);
    open.BeginClosing();
    open.UpdateControls(false);
    EXPECT_EQ(runs, 1);
}

TEST(MessageBoxTextTest, FingerprintLinesAreKeptWhole) {
    TestApp();
    const DvrKeyQuestion changed{"192.168.100.200", 18700,
                                 "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                 "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                 "/home/operator/.config/kestrune/known_dvrs"};
    const DvrKeyQuestion fresh{"192.168.100.200", 18700, changed.fingerprint, {}, {}};
    for (const std::string& text : {ChangedKeyText(changed), NewKeyText(fresh)}) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("DVR key changed"), QString(),
                        QMessageBox::Ok);
        ui::SetMessageBoxText(box, QString::fromStdString(text));
        box.show();
        QCoreApplication::processEvents();
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        // What the label shows, and each indented line within its width.
        EXPECT_EQ(label->text().contains(QStringLiteral("<nobr>")), true);
        for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("  "))) continue;
            EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(line))
                << line.toStdString();
        }
    }
    // Texts without an indented line stay plain, and what looks like markup is shown as it is.
    EXPECT_EQ(ui::MessageBoxText(QStringLiteral("Please select a 485ID")),
              QStringLiteral("Please select a 485ID"));
    EXPECT_EQ(ui::MessageBoxText(QStringLiteral("<b>\n  a & b")),
              QStringLiteral("&lt;b&gt;<br><nobr>&nbsp;&nbsp;a&nbsp;&amp;&nbsp;b</nobr>"));
}

TEST(IpAddressEditTest, TypingFillsTheFourFields) {
    TestApp();
    struct Case {
        const char* typed;
        std::array<int, 4> fields;  // -1: empty
    };
    const Case cases[] = {
        {"192.168.0.7", {192, 168, 0, 7}},
        {"10.0.0", {10, 0, 0, -1}},
        {"255255255255", {255, 255, 255, 255}},  // three digits move on by themselves
        {"256.1", {25, 1, -1, -1}},              // no value above 255 can be typed
        {"1..2", {1, 2, -1, -1}},                // a dot in an empty field stays there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ui::IpAddressEdit edit;
        edit.show();
        edit.Field(0)->setFocus();
        QApplication::setActiveWindow(&edit);
        for (const char* p = c.typed; *p; ++p) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            QTest::keyClicks(focused, QString(QLatin1Char(*p)));
        }
        const auto fields = edit.GetFields();
        for (size_t i = 0; i < 4; ++i) {
            if (c.fields[i] < 0) {
                EXPECT_FALSE(fields[i].has_value()) << i;
            } else {
                EXPECT_EQ(fields[i], std::optional<uint8_t>(static_cast<uint8_t>(c.fields[i])))
                    << i;
            }
        }
        EXPECT_EQ(edit.AllFilled(), c.fields[3] >= 0);
        edit.ClearAddress();
        EXPECT_FALSE(edit.GetFields()[0].has_value());
    }
}

// Ctrl-C, a closed terminal and a kill each ask the window to close, on its own thread; the
// handlers from before come back once the window is gone.
TEST(CloseOnSignalsTest, EachSignalAsksToCloseAndTheOldHandlersComeBack) {
    TestApp();
    QObject window;
    int closes = 0;
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        std::vector<int> heard;
        const auto closer = ui::CloseOnSignals(&window, [&closes, &heard](int signal) {
            ++closes;
            heard.push_back(signal);
        });
        ASSERT_TRUE(closer);
        for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
            const int wanted = closes + 1;
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return closes == wanted; }, 5000)) << signal;
        }
        EXPECT_EQ(heard, (std::vector<int>{SIGINT, SIGHUP, SIGTERM}));
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A close from outside (a signal) while an upgrade runs: Ctrl-C asks the close box's question;
// a second signal while the question is open, or a kill, closes the question and the window
// without asking. Either way the link logs out and no box is left.
TEST(CloseFromOutsideTest, ASecondSignalOrAKillEndsWithoutTheUpgradeQuestion) {
    struct Case {
        const char* name;
        std::vector<bool> asks;  // each close from outside: true for Ctrl-C, false for a kill
        int questions;           // close questions shown
    };
    const Case cases[] = {
        {"Ctrl-C twice", {true, true}, 1},
        {"Ctrl-C, then a kill", {true, false}, 1},
        {"a kill", {false}, 0},
    };
    TestApp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialPortCtrl ctrl;
        VirtualClock clock;
        CKestruneDlg dlg(ctrl, clock, AppSettings{"12345", {}}, "/nonexistent/Fw_Path.ini",
                         IsolatedDirectLink());
        ui::QtDialogHost window(dlg);
        window.show();
        dlg.State().m_Downloading = 1;  // as while DownloadThread runs

        int questions = 0;
        size_t next = 1;
        // Each further close comes while the question is up, as a second Ctrl-C would.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &window, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("seen").toBool()) return;
            box->setProperty("seen", true);
            if (box->text() == QString::fromUtf8(kCloseDuringUpgradeText)) ++questions;
            if (next < c.asks.size()) window.CloseFromOutside(c.asks[next++]);
        });
        watch.start(10);
        window.CloseFromOutside(c.asks[0]);
        EXPECT_TRUE(ProcessEventsUntil([&] { return !window.isVisible(); }));
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(window.OpenBoxes(), 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        const auto calls = ctrl.Calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "Logout"), calls.end());
        dlg.State().m_Downloading = 0;
    }
}

}  // namespace
}  // namespace kes::test
