/*
 * Converts a message to rich text only when it has an indented line to keep whole, and tells the
 * box which format it received.
 */
#include "ui/MessageBoxText.h"

#include <QMessageBox>
#include <QStringList>
#include <algorithm>

namespace kes::ui {

QString MessageBoxText(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    const auto indented = [](const QString& line) {
        return line.startsWith(QLatin1String("  ")) && !line.trimmed().isEmpty();
    };
    if (std::none_of(lines.begin(), lines.end(), indented)) return text;
    QStringList html;
    for (const QString& line : lines) {
        const QString escaped = line.toHtmlEscaped();
        if (indented(line)) {
            QString kept = escaped;
            // Runs after escaping, so the ampersands added here stay intact; plain spaces would
            // collapse in HTML and lose the indent.
            kept.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
            html << QStringLiteral("<nobr>") + kept + QStringLiteral("</nobr>");
        } else {
            html << escaped;
        }
    }
    return html.join(QStringLiteral("<br>"));
}

void SetMessageBoxText(QMessageBox& box, const QString& text) {
    const QString shown = MessageBoxText(text);
    // An unchanged string carries no markup, so angle brackets in it must show literally.
    box.setTextFormat(shown == text ? Qt::PlainText : Qt::RichText);
    box.setText(shown);
}

}  // namespace kes::ui
