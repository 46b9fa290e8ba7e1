/*
 * Gives a read-only output label its screen-reader interface and a shortened drawing when its text
 * does not fit. Both sides rest on one measurement of the text against the contents rectangle:
 * painting uses it to choose between Qt's normal drawing and a cut line with a tooltip, and the
 * accessible description uses it to offer the whole text. The label's text itself is never
 * shortened.
 */
#include "ui/OutputLabelAccess.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVariant>

#include "dialog/ControlNames.h"

namespace kes::ui {
namespace {

class OutputLabelAccessible final : public QAccessibleWidget {
  public:
    explicit OutputLabelAccessible(OutputLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        const auto* label = static_cast<const OutputLabel*>(object());
        const QString& role = label->Role();
        switch (t) {
            case QAccessible::Name:
                // An empty line must not sound as if its text were the name of its role.
                return label->text().isEmpty() ? EmptyOutputName(role) : label->text();
            case QAccessible::Description:
                // The whole text where the screen shows it cut.
                return label->Elided() ? label->text() : role;
            case QAccessible::Value:
                return label->text();
            default:
                return QAccessibleWidget::text(t);
        }
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
};

// Asked for the most derived class first, so Qt's own label interface never sees these.
QAccessibleInterface* OutputLabelFactory(const QString& className, QObject* object) {
    // Returning null for other classes lets Qt go on to its other factories, so ordinary widgets
    // keep their usual interface.
    if (className != QLatin1String(OutputLabel::staticMetaObject.className())) return nullptr;
    auto* label = qobject_cast<OutputLabel*>(object);
    return label ? new OutputLabelAccessible(label) : nullptr;
}

}  // namespace

QString EmptyOutputName(const QString& role) {
    return QString::fromStdString(ui::EmptyOutputName(role.toStdString()));
}

OutputLabel::OutputLabel(const QString& text, const QString& role, QWidget* parent)
    : QLabel(text, parent), role_(role) {
    // The static initialiser runs once, with the first label built, so further labels do not
    // register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(OutputLabelFactory);
        return true;
    }();
    (void)installed;
    setAccessibleDescription(role);
}

bool OutputLabel::Elided() const {
    const QRect area = contentsRect();
    const QFontMetrics metrics = fontMetrics();
    const QStringList lines = text().split(QLatin1Char('\n'));
    // Line spacing includes the leading, which the last line does not need below it. With spacing
    // 17 and leading 2, three lines take 51 and still fit an area 49 high.
    if (lines.size() * metrics.lineSpacing() > area.height() + metrics.leading()) return true;
    for (const QString& line : lines) {
        if (metrics.horizontalAdvance(line) > area.width()) return true;
    }
    return false;
}

QString OutputLabel::ShownText() const {
    if (!Elided()) return text();
    // One line, cut in the middle: a long path keeps its folder's start and the file's name.
    QString line = text();
    // Line breaks become spaces because the cut text is drawn as a single line, even when only the
    // height was too small.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return fontMetrics().elidedText(line, Qt::ElideMiddle, contentsRect().width());
}

void OutputLabel::paintEvent(QPaintEvent* event) {
    const bool elided = Elided();
    const QString tip = elided ? text() : QString();
    // Setting a tooltip sends the widget a change event, so a repaint does it only when the tip
    // differs. Text that fits again after a resize clears the old tip.
    if (toolTip() != tip) setToolTip(tip);
    if (!elided) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), ShownText(), foregroundRole());
}

}  // namespace kes::ui
