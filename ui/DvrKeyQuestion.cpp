// The window's part in trusting DVR keys on first use: the question about a new key and the
// warning about a changed one.
#include <QMessageBox>

#include "ui/KestruneDlg.h"

namespace kes {

bool CKestruneDlg::ConfirmDvrKey(const DvrKeyQuestion& question) {
    if (question.Changed()) {
        QMessageBox::warning(this, QStringLiteral("DVR key changed"),
                             QString::fromStdString(ChangedKeyText(question)));
        return false;
    }
    return QMessageBox::question(
               this, QStringLiteral("New DVR"), QString::fromStdString(NewKeyText(question)),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace kes
