// The window's look, measured: in the main form and with the service panel, no two shown
// controls touch, every button's caption fits with room to spare, and every label beside a
// field sits on the field's middle.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "tests/TestNames.h"

namespace kes::test {
namespace {

// Room a caption keeps on each side inside its button, in pixels: more than the button's own
// frame, so that the text does not look pressed against it.
constexpr int kButtonMargin = 6;

struct LayoutCase {
    const char* name;
    bool servicePanel;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {
  protected:
    void SetUp() override {
        TestApp();
        DirectLinkOptions direct = IsolatedDirectLink();
        direct.servicePanel = GetParam().servicePanel;
        direct.extraPorts = {"/dev/ttyS0"};
        dlg_ = std::make_unique<TestDlg>(ctrl_, clock_, AppSettings{"13579", {}},
                                         QStringLiteral("/nonexistent/Fw_Path.ini"), nullptr,
                                         std::move(direct));
        dlg_->show();
        for (const auto& c : dlg_->Template().controls) {
            if (c.kind == ui::CtlKind::GroupBox || c.kind == ui::CtlKind::DvrControl) continue;
            QWidget* w = c.id != ui::kNoId ? dlg_->Control(c.id) : nullptr;
            if (!w) w = LabelNaming(c);
            if (w && w->isVisible()) shown_.push_back({&c, w});
        }
    }

    // A label without an id, found by its caption (they are unique among the shown ones).
    QWidget* LabelNaming(const ui::ControlTemplate& c) const {
        for (auto* label : dlg_->Host().findChildren<QLabel*>()) {
            if (label->text() == QString::fromUtf8(c.caption) && label->objectName().isEmpty())
                return label;
        }
        return nullptr;
    }

    // Where a control shows itself: a label's text alone (its box may be wider than its
    // words), any other control's whole box.
    static QRect Visible(QWidget* w) {
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const QFontMetrics metrics(label->font());
            const QSize text(metrics.horizontalAdvance(label->text()), metrics.height());
            return QStyle::alignedRect(Qt::LeftToRight, label->alignment(),
                                       text.boundedTo(label->size()), label->geometry());
        }
        return w->geometry();
    }

    static std::string Name(const ui::ControlTemplate& c) {
        return (c.id != ui::kNoId ? std::to_string(c.id) + " " : std::string()) + "\"" + c.caption +
               "\"";
    }

    struct Shown {
        const ui::ControlTemplate* c;
        QWidget* w;
    };
    FakeSerialPortCtrl ctrl_;
    VirtualClock clock_;
    std::unique_ptr<TestDlg> dlg_;
    std::vector<Shown> shown_;
};

TEST_P(Layout, NoTwoControlsTouch) {
    ASSERT_GT(shown_.size(), 20u);
    for (size_t i = 0; i < shown_.size(); ++i) {
        for (size_t j = i + 1; j < shown_.size(); ++j) {
            const QRect a = Visible(shown_[i].w);
            const QRect b = Visible(shown_[j].w);
            // A pixel of space between them at least.
            EXPECT_FALSE(a.adjusted(-1, -1, 1, 1).intersects(b))
                << Name(*shown_[i].c) << " at " << a.x() << "," << a.y() << " " << a.width() << "x"
                << a.height() << " and " << Name(*shown_[j].c) << " at " << b.x() << "," << b.y()
                << " " << b.width() << "x" << b.height();
        }
    }
}

TEST_P(Layout, CaptionsFitWithRoomToSpare) {
    for (const Shown& s : shown_) {
        auto* button = qobject_cast<QAbstractButton*>(s.w);
        if (!button || button->text().isEmpty()) continue;
        const QFontMetrics metrics(button->font());
        const int text = metrics.horizontalAdvance(button->text());
        int needed = text + 2 * kButtonMargin;
        if (qobject_cast<QPushButton*>(button) == nullptr) {
            // A check box or radio button: its mark, the gap after it, then the words.
            const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
            QStyleOptionButton option;
            option.initFrom(button);
            QStyle* style = button->style();
            needed = style->pixelMetric(
                         radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth,
                         &option, button) +
                     style->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing
                                              : QStyle::PM_CheckBoxLabelSpacing,
                                        &option, button) +
                     text + kButtonMargin;
        }
        EXPECT_LE(needed, button->width())
            << Name(*s.c) << ": " << text << " px of text in " << button->width() << " px";
    }
}

TEST_P(Layout, LabelsSitOnTheirFieldsMiddle) {
    int checked = 0;
    for (const Shown& s : shown_) {
        if (s.c->kind != ui::CtlKind::Label || s.c->buddy == ui::kNoId) continue;
        QWidget* field = dlg_->Control(s.c->buddy);
        if (!field || !field->isVisible()) continue;
        const QRect text = Visible(s.w);
        const QRect box = field->geometry();
        // Only a label beside its field (not one above it).
        if (text.bottom() < box.top() || text.top() > box.bottom()) continue;
        ++checked;
        // Twice the middles, so that half pixels count: at most half a pixel apart.
        const int textMiddle = 2 * text.y() + text.height();
        const int boxMiddle = 2 * box.y() + box.height();
        EXPECT_LE(std::abs(textMiddle - boxMiddle), 1)
            << Name(*s.c) << ": text middle at " << textMiddle / 2.0 << ", its field's at "
            << boxMiddle / 2.0;
    }
    EXPECT_GE(checked, 6);
}

const LayoutCase kLayouts[] = {{"main form", false}, {"service panel", true}};

INSTANTIATE_TEST_SUITE_P(Windows, Layout, ::testing::ValuesIn(kLayouts), RowName{});

}  // namespace
}  // namespace kes::test
