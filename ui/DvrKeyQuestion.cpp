// The window's part in trusting DVR keys on first use: the question about a new key and the
// warning about a changed one.
#include <QMessageBox>

#include "ui/KestruneDlg.h"
#include "ui/MessageBoxText.h"

namespace kes {

bool CKestruneDlg::ConfirmDvrKey(const DvrKeyQuestion& question) {
    if (question.Changed()) {
        // The link refuses the key and ends the login: the connect worker stops waiting for it
        // at once, and this warning is the attempt's only message.
        m_KeyRefused = true;
        m_Clock.Wake();
        ShowMessageBox(QString::fromStdString(ChangedKeyText(question)), MessageStyle::KeyChanged);
        return false;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("New DVR"), QString(),
                    QMessageBox::Yes | QMessageBox::No, this);
    ui::SetMessageBoxText(box, QString::fromStdString(NewKeyText(question)));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace kes
