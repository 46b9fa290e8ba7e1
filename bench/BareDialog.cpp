// The yardstick of kes_startup_bench: a bare Qt dialog with one label, linked with Qt alone.
#include <QApplication>
#include <QDialog>
#include <QLabel>

#include "StartupReport.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QDialog dialog;
    QLabel label(QStringLiteral("Kestrune"), &dialog);
    dialog.resize(480, 400);
    kes::bench::ReportReady(dialog);
}
