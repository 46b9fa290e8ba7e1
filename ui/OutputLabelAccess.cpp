#include "ui/OutputLabelAccess.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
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
                return role;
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
    static const bool installed = [] {
        QAccessible::installFactory(OutputLabelFactory);
        return true;
    }();
    (void)installed;
    setAccessibleDescription(role);
}

}  // namespace kes::ui
