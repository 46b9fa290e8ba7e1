#include "ui/DialogBuilder.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QWidget>

#include "dialog/ControlNames.h"
#include "ui/AppIcon.h"
#include "ui/IpAddressEdit.h"
#include "ui/OutputLabelAccess.h"

namespace kes::ui {
namespace {

// A group frame as dialog templates draw it: the line runs at half the font's height below
// the top of the control, and the title sits on the line near its left end. (Widget styles
// put the title above the frame instead, which pushes the line into the controls inside.)
class GroupFrame final : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(rect().adjusted(0, metrics.height() / 2, -1, -1));
        if (title().isEmpty()) return;
        const int indent = metrics.averageCharWidth();
        const int pad = 2;
        const QRect textRect(indent, 0, metrics.horizontalAdvance(title()) + 2 * pad,
                             metrics.height());
        painter.fillRect(textRect, palette().brush(QPalette::Window));
        style()->drawItemText(&painter, textRect, Qt::AlignCenter | Qt::TextShowMnemonic, palette(),
                              isEnabled(), title(), QPalette::WindowText);
    }
};

QWidget* MakeWidget(const ControlTemplate& c, QWidget* parent) {
    const QString caption = QString::fromUtf8(c.caption);
    switch (c.kind) {
        case CtlKind::GroupBox: {
            auto* box = new GroupFrame(caption, parent);
            // A frame drawn behind the controls it surrounds; clicks go through it.
            box->setAttribute(Qt::WA_TransparentForMouseEvents);
            box->setFocusPolicy(Qt::NoFocus);
            return box;
        }
        case CtlKind::Label: {
            auto* label = *c.role ? new OutputLabel(caption, QString::fromUtf8(c.role), parent)
                                  : new QLabel(caption, parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft |
                                ((c.styles & style::kCenterV) ? Qt::AlignVCenter : Qt::AlignTop));
            label->setWordWrap(true);
            return label;
        }
        case CtlKind::Icon: {
            auto* label = new QLabel(parent);
            label->setPixmap(AppIconPixmap(32));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case CtlKind::DropDownList: {
            auto* combo = new QComboBox(parent);
            if (c.styles & style::kSorted) combo->setInsertPolicy(QComboBox::InsertAlphabetically);
            return combo;
        }
        case CtlKind::Edit: {
            auto* edit = new QLineEdit(parent);
            if (c.styles & style::kPassword) edit->setEchoMode(QLineEdit::Password);
            if (c.styles & style::kReadOnly) {
                edit->setReadOnly(true);
                // Read-only edits show the window colour, so they do not look typeable.
                QPalette palette = edit->palette();
                palette.setColor(QPalette::Base, palette.color(QPalette::Window));
                edit->setPalette(palette);
            }
            return edit;
        }
        case CtlKind::PushButton: {
            auto* button = new QPushButton(caption, parent);
            button->setAutoDefault(false);
            button->setDefault((c.styles & style::kDefault) != 0);
            return button;
        }
        case CtlKind::CheckBox: {
            auto* check = new QCheckBox(caption, parent);
            if (c.styles & style::kTextLeft) check->setLayoutDirection(Qt::RightToLeft);
            return check;
        }
        case CtlKind::RadioButton:
            return new QRadioButton(caption, parent);
        case CtlKind::ProgressBar: {
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            return bar;
        }
        case CtlKind::IpAddress:
            return new IpAddressEdit(parent);
        case CtlKind::DvrControl:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

QString ControlObjectName(int id) { return QStringLiteral("ctl_%1").arg(id); }

BuiltDialog BuildDialog(QWidget* dialog, const DialogTemplate& t) {
    BuiltDialog built;
    dialog->setFont(DialogFont(t.pointSize));
    built.units = BaseUnitsOf(dialog->font());
    dialog->setWindowTitle(QString::fromUtf8(t.caption));
    dialog->setFixedSize(DluToPixels(t.width, t.height, built.units));

    std::vector<std::pair<const ControlTemplate*, QWidget*>> made;
    std::vector<QWidget*> frames;
    for (const auto& c : t.controls) {
        const QRect place = DluToPixels(c.place, built.units);
        QWidget* w = MakeWidget(c, dialog);
        if (!w) continue;
        if (c.kind == CtlKind::DropDownList) {
            // The template's height is that of the dropped list; the closed box is one line,
            // and the list shows as many items as fit below it, then scrolls.
            const int closed = std::min(place.height(), w->sizeHint().height());
            w->setGeometry(place.x(), place.y(), place.width(), closed);
            auto* combo = static_cast<QComboBox*>(w);
            const int itemHeight = std::max(1, combo->fontMetrics().height() + 4);
            combo->setMaxVisibleItems(std::max(1, (place.height() - closed) / itemHeight));
            // Some styles open the list as a pop-up over the whole screen and ignore the
            // count above; a list that drops down below the box keeps it.
            combo->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
        } else {
            w->setGeometry(place);
        }
        if (c.id != kNoId) {
            w->setObjectName(ControlObjectName(c.id));
            built.controls[c.id] = w;
        }
        // Names and descriptions by the rules every host shares (dialog/ControlNames.h).
        const QString name = QString::fromStdString(AccessibleNameFor(c, t));
        if (!name.isEmpty()) w->setAccessibleName(name);
        const QString description = QString::fromStdString(AccessibleDescriptionFor(c, t));
        if (!description.isEmpty()) w->setAccessibleDescription(description);
        w->setEnabled((c.styles & style::kDisabled) == 0);
        w->setVisible((c.styles & style::kHidden) == 0);
        if (c.kind == CtlKind::GroupBox) frames.push_back(w);
        made.emplace_back(&c, w);
    }
    // Group frames are painted behind the controls they surround.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) (*it)->lower();

    // Labels name the control beside them.
    for (const auto& [c, w] : made) {
        if (c->kind != CtlKind::Label || c->buddy == kNoId) continue;
        auto found = built.controls.find(c->buddy);
        if (found != built.controls.end()) static_cast<QLabel*>(w)->setBuddy(found->second);
    }

    // Radio groups, as the template marks them.
    built.radioGroups = RadioGroupsOf(t);
    for (const auto& [first, ids] : built.radioGroups) {
        auto* group = new QButtonGroup(dialog);
        group->setExclusive(true);
        for (int id : ids) group->addButton(static_cast<QRadioButton*>(built.controls.at(id)));
    }
    return built;
}

}  // namespace kes::ui
