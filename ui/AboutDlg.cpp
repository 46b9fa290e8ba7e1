/*
 * Builds the box from its dialog template and lets the OK button accept it.
 */
#include "ui/AboutDlg.h"

#include <QPushButton>

#include "ui/AppIcon.h"
#include "ui/DialogBuilder.h"

namespace kes {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(ui::AppIcon());
    const ui::BuiltDialog built = ui::BuildDialog(this, ui::AboutDialogTemplate());
    // The template must give id 1 to a push button; at() throws if the id is absent.
    auto* ok = static_cast<QPushButton*>(built.controls.at(1));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

}  // namespace kes
