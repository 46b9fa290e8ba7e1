// kestrune-cli run as a process, as the CLI tests run it: its exit code and what it wrote.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <string>

namespace kes::e2e {

struct CliRun {
    int exitCode = -1;  // -1: it had to be killed
    std::string out;
    std::string err;
};

// The technician's record of the programs a test starts stays out of the real home: off,
// unless a test points it at a folder of its own (KESTRUNE_RECORD in the process's
// environment).
inline void KeepRecordOutOfHome() { setenv("KESTRUNE_RECORD", "off", 0); }

// QProcess needs an application object; one per test program.
inline void EnsureCoreApplication() {
    KeepRecordOutOfHome();
    static int argc = 1;
    static char name[] = "kes_cli_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs KES_CLI_PATH with arguments in folder; env: nullptr for this process's environment.
inline CliRun RunCliProcess(const QStringList& arguments, const QString& folder,
                            const QProcessEnvironment* env, int boundMs) {
    QProcess cli;
    KeepRecordOutOfHome();
    if (env) {
        QProcessEnvironment own = *env;
        if (!own.contains("KESTRUNE_RECORD")) own.insert("KESTRUNE_RECORD", "off");
        cli.setProcessEnvironment(own);
    }
    cli.setWorkingDirectory(folder);
    cli.start(KES_CLI_PATH, arguments);
    CliRun run;
    if (!cli.waitForFinished(boundMs)) {
        cli.kill();
        cli.waitForFinished();
    } else {
        run.exitCode = cli.exitCode();
    }
    run.out = cli.readAllStandardOutput().toStdString();
    run.err = cli.readAllStandardError().toStdString();
    return run;
}

}  // namespace kes::e2e
