/*
 * Joins four line edits in one frame so that they act as a single address box. The constructor
 * builds the fields and makes this widget their event filter; the focus then moves on after a
 * third typed digit or a dot, and back on Backspace. The line edits themselves hold the address:
 * GetFields reads their texts on request and no copy is kept.
 */
#include "ui/IpAddressEdit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace kes::ui {
namespace {

// 0..255 or nothing; a fourth digit or a value above 255 cannot be typed.
const QRegularExpression kOctet(QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[0-9]{1,2})?$"));

}  // namespace

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 1, 2, 1);
    layout->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            dot->setAccessibleName(QStringLiteral("Separator"));
            layout->addWidget(dot);
        }
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setMaxLength(3);
        field->setValidator(new QRegularExpressionValidator(kOctet, field));
        field->setAccessibleName(QStringLiteral("Address field %1").arg(i + 1));
        field->setTextMargins(0, 0, 0, 0);
        // The filter gets a field's keys before the field does, which lets eventFilter take the
        // dot and Backspace away from it.
        field->installEventFilter(this);
        // Three digits make the field complete: go on to the next one, as the platform does.
        if (i < 3) {
            // textEdited comes only from the user's typing, so the setText calls in SetFields move
            // no focus.
            connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
                if (text.size() == 3) {
                    fields_[static_cast<size_t>(i + 1)]->setFocus();
                    fields_[static_cast<size_t>(i + 1)]->selectAll();
                }
            });
        }
        fields_[static_cast<size_t>(i)] = field;
        layout->addWidget(field, 1);
    }
    // A setFocus on the frame lands in the first field; the frame itself takes no focus.
    setFocusProxy(fields_[0]);
    UpdateLook();
}

IpAddressEdit::Fields IpAddressEdit::GetFields() const {
    Fields out;
    for (size_t i = 0; i < 4; ++i) {
        bool ok = false;
        const int value = fields_[i]->text().toInt(&ok);
        // An empty text fails toInt and leaves its entry nullopt, while "0" gives 0 and counts as
        // filled.
        if (ok && value >= 0 && value <= 255) out[i] = static_cast<uint8_t>(value);
    }
    return out;
}

bool IpAddressEdit::AllFilled() const {
    for (const auto& f : GetFields()) {
        if (!f) return false;
    }
    return true;
}

void IpAddressEdit::SetFields(const Fields& fields) {
    for (size_t i = 0; i < 4; ++i) {
        fields_[i]->setText(fields[i] ? QString::number(*fields[i]) : QString());
    }
}

void IpAddressEdit::ClearAddress() {
    for (auto* field : fields_) field->clear();
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    size_t index = 0;
    while (index < 4 && fields_[index] != watched) ++index;
    if (index == 4) return false;
    QLineEdit* field = fields_[index];
    // '.' moves on to the next field, Backspace at the start of a field goes back one.
    if (key->text() == QStringLiteral(".")) {
        // A dot in an empty field or in the last one moves nothing, but the key is taken all the
        // same.
        if (index < 3 && !field->text().isEmpty()) {
            fields_[index + 1]->setFocus();
            fields_[index + 1]->selectAll();
        }
        return true;
    }
    // With text selected, Backspace has something to delete and stays with the field.
    if (key->key() == Qt::Key_Backspace && index > 0 && field->cursorPosition() == 0 &&
        !field->hasSelectedText()) {
        fields_[index - 1]->setFocus();
        fields_[index - 1]->end(false);
        return true;
    }
    return false;
}

void IpAddressEdit::changeEvent(QEvent* event) {
    // This event also comes when a parent is enabled or disabled, so the look follows that too.
    if (event->type() == QEvent::EnabledChange) UpdateLook();
    QFrame::changeEvent(event);
}

void IpAddressEdit::UpdateLook() {
    // The frame and its fields share one background, grey while disabled, like an edit box.
    setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
}

}  // namespace kes::ui
