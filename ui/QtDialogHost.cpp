#include "ui/QtDialogHost.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <algorithm>

#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/IpAddressEdit.h"
#include "ui/MessageBoxText.h"
#include "ui/WindowText.h"

namespace kes::ui {
namespace {

// Caption of the dialog's own message boxes: the program's file name without extension.
QString ApplicationName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// The virtual-key code of the keys the dialog's keyboard filter looks at; 0 for the others.
unsigned VirtualKeyOf(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return vk::kReturn;
        case Qt::Key_Escape:
            return vk::kEscape;
        case Qt::Key_Left:
            return vk::kLeft;
        case Qt::Key_Up:
            return vk::kUp;
        case Qt::Key_Right:
            return vk::kRight;
        case Qt::Key_Down:
            return vk::kDown;
        default:
            return 0;
    }
}

}  // namespace

QtDialogHost::QtDialogHost(CKestruneDlg& dlg, QWidget* parent)
    : QDialog(parent),
      dlg_(dlg),
      icon_(AppIcon()),
      sender_(this, QtWorkerWindow::Host{}),
      post_(MakeUiDispatcher(this)) {
    // A dialog frame: caption, window menu and close box; no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    built_ = BuildDialog(this, dlg_.Template());
    ConnectControls();
    InstallKeyboardFilter(this);
    BuildSystemMenu();
    setWindowIcon(icon_);
    if (dlg_.OnInitDialog(*this)) {
        // The focus starts on the first control in tab order that is shown and can take it.
        for (const auto& c : dlg_.Template().controls) {
            QWidget* w = Control(c.id);
            if (w && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

QtDialogHost::~QtDialogHost() { dlg_.OnDestroy(); }

QWidget* QtDialogHost::Control(int id) const {
    auto found = built_.controls.find(id);
    return found == built_.controls.end() ? nullptr : found->second;
}

void QtDialogHost::ConnectControls() {
    for (const auto& c : dlg_.Template().controls) {
        QWidget* w = Control(c.id);
        if (!w) continue;
        const int id = c.id;
        switch (c.kind) {
            case CtlKind::PushButton:
                connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, this,
                        [this, id] { dlg_.OnCommand(id, kBnClicked); });
                break;
            case CtlKind::CheckBox:
                // Every change of state is the operator's: a click, the space key, or a toggle
                // through the accessibility tree, which sends no click. The window's own
                // changes (SetCheck) are not.
                connect(static_cast<QAbstractButton*>(w), &QAbstractButton::toggled, this,
                        [this, id] {
                            if (changingControls_ == 0) dlg_.OnCommand(id, kBnClicked);
                        });
                break;
            case CtlKind::DropDownList:
                // "activated" comes only from the operator's choice, never from a selection by
                // program.
                connect(static_cast<QComboBox*>(w), &QComboBox::activated, this,
                        [this, id] { dlg_.OnCommand(id, kCbnSelChange); });
                break;
            default:
                break;
        }
    }
    // In a radio group only the checked button is a Tab stop, as in a dialog of the platform;
    // the arrow keys move within the group.
    for (const auto& [first, ids] : built_.radioGroups) {
        for (int id : ids) {
            connect(static_cast<QAbstractButton*>(Control(id)), &QAbstractButton::toggled, this,
                    [this, first = first] { FixRadioTabStop(first); });
        }
    }
}

void QtDialogHost::FixRadioTabStop(int firstId) {
    const std::vector<int>& ids = built_.radioGroups.at(firstId);
    const auto checked = std::find_if(ids.begin(), ids.end(), [this](int id) {
        return static_cast<QAbstractButton*>(Control(id))->isChecked();
    });
    const int stop = checked != ids.end() ? *checked : ids.front();
    for (int id : ids) {
        QWidget* w = Control(id);
        const Qt::FocusPolicy policy = w->focusPolicy();
        w->setFocusPolicy(id == stop ? Qt::FocusPolicy(policy | Qt::TabFocus)
                                     : Qt::FocusPolicy(policy & ~Qt::TabFocus));
    }
}

void QtDialogHost::BuildSystemMenu() {
    // No window menu of our own on every desktop: the same items open with the right mouse
    // button on the dialog, and F1 opens the About box.
    systemMenu_ = new QMenu(this);
    QAction* close = systemMenu_->addAction(QStringLiteral("&Close"));
    close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    connect(close, &QAction::triggered, this, [this] { dlg_.OnSysCommand(kScClose); });
    const QString aboutText = QString::fromUtf8(kAboutMenuText);
    if (!aboutText.isEmpty()) {
        systemMenu_->addSeparator();
        QAction* about = systemMenu_->addAction(aboutText);
        connect(about, &QAction::triggered, this, [this] { dlg_.OnSysCommand(kIdmAboutBox); });
    }
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { systemMenu_->popup(mapToGlobal(pos)); });
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { dlg_.OnSysCommand(kIdmAboutBox); });
}

// --- keyboard filter ---

void QtDialogHost::InstallKeyboardFilter(QWidget* widget) {
    widget->installEventFilter(this);
    for (QObject* child : widget->children()) {
        if (child->isWidgetType()) InstallKeyboardFilter(static_cast<QWidget*>(child));
    }
}

bool QtDialogHost::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded) {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) InstallKeyboardFilter(static_cast<QWidget*>(child));
    } else if (event->type() == QEvent::KeyPress && !resendingKey_ && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Only keys of this window: not those of a message box, a file dialog or a list's
        // drop-down part, which are windows of their own.
        if (widget->window() == this) return FilterKey(widget, static_cast<QKeyEvent*>(event));
    }
    return QDialog::eventFilter(watched, event);
}

bool QtDialogHost::FilterKey(QWidget* target, QKeyEvent* key) {
    const Qt::KeyboardModifiers mods = key->modifiers();
    KeyMessage message;
    message.key = VirtualKeyOf(key->key());
    message.alt = (mods & Qt::AltModifier) != 0;
    message.ctrl = (mods & Qt::ControlModifier) != 0;
    switch (dlg_.PreTranslateMessage(message)) {
        case KeyResult::Default:
            return false;
        case KeyResult::Consumed:
            key->accept();
            return true;
        case KeyResult::CommandThenDefault:
            break;
    }
    // The key does its normal work once, here, with this filter out of the way: an unhandled
    // key climbs to the parent widgets, whose filter is this one too, and must not send the
    // command again.
    QPointer<QWidget> guard(target);
    if (guard) {
        std::unique_ptr<QEvent> copy(key->clone());
        resendingKey_ = true;
        QCoreApplication::sendEvent(guard, copy.get());
        resendingKey_ = false;
    }
    key->accept();
    return true;
}

// --- closing ---

void QtDialogHost::reject() {
    // Every way out of the dialog is the close request.
    close();
}

void QtDialogHost::closeEvent(QCloseEvent* event) {
    if (outside_ == OutsideClose::kEnding) {
        dlg_.OnEndSession();
    } else if (!dlg_.OnCloseRequest()) {
        event->ignore();
        return;
    }
    event->accept();
}

void QtDialogHost::CloseFromOutside(bool ask) {
    // A second one while the first is under way (its question open, say) does not ask again.
    const bool ending = !ask || outside_ != OutsideClose::kNone;
    outside_ = ending ? OutsideClose::kEnding : OutsideClose::kAsking;
    // Their event loops return once this call is over; the handler that opened each goes on
    // with its Cancel.
    for (const QPointer<QDialog>& box : boxes_) {
        if (box) box->done(QDialog::Rejected);
    }
    QueueOutsideClose();
}

void QtDialogHost::QueueOutsideClose() {
    if (outsideCloseQueued_) return;
    outsideCloseQueued_ = true;
    // Queued, so that it runs from the window's own loop once every box's loop has returned,
    // and not inside a handler that is still waiting for its box.
    QMetaObject::invokeMethod(
        this, [this] { FinishOutsideClose(); }, Qt::QueuedConnection);
}

void QtDialogHost::FinishOutsideClose() {
    outsideCloseQueued_ = false;
    // A box still open: the last one to go queues this again.
    if (outside_ == OutsideClose::kNone || !boxes_.empty() || !isVisible()) return;
    if (outside_ == OutsideClose::kEnding) {
        close();
        return;
    }
    askingOnClose_ = true;
    close();
    askingOnClose_ = false;
    // The operator chose to let the upgrade run: a later signal asks again.
    if (isVisible() && outside_ == OutsideClose::kAsking) outside_ = OutsideClose::kNone;
}

int QtDialogHost::RunBox(QDialog& box) {
    if (outside_ != OutsideClose::kNone && !askingOnClose_) return QDialog::Rejected;
    boxes_.emplace_back(&box);
    const int result = box.exec();
    boxes_.pop_back();
    if (boxes_.empty() && outside_ != OutsideClose::kNone) QueueOutsideClose();
    return result;
}

// --- DialogWindow: controls ---

std::string QtDialogHost::GetText(int id) { return WindowText(Control(id)).toStdString(); }

void QtDialogHost::SetText(int id, const std::string& text) {
    SetWindowText(Control(id), QString::fromStdString(text));
}

int QtDialogHost::GetCheck(int id) {
    if (auto* box = qobject_cast<QCheckBox*>(Control(id))) {
        return box->checkState() == Qt::Checked            ? kChecked
               : box->checkState() == Qt::PartiallyChecked ? kIndeterminate
                                                           : kUnchecked;
    }
    auto* button = qobject_cast<QAbstractButton*>(Control(id));
    return button && button->isChecked() ? kChecked : kUnchecked;
}

void QtDialogHost::SetCheck(int id, int state) {
    ++changingControls_;
    if (auto* box = qobject_cast<QCheckBox*>(Control(id))) {
        box->setTristate(state == kIndeterminate);
        box->setCheckState(state == kChecked         ? Qt::Checked
                           : state == kIndeterminate ? Qt::PartiallyChecked
                                                     : Qt::Unchecked);
    } else if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        // An exclusive group never lets its checked button go; it is opened while the state is
        // set, so that the dialog can show "none checked" too.
        QButtonGroup* group = button->group();
        if (group) group->setExclusive(false);
        button->setChecked(state == kChecked);
        if (group) group->setExclusive(true);
    }
    --changingControls_;
}

bool QtDialogHost::IsEnabled(int id) {
    QWidget* w = Control(id);
    return w && w->isEnabled();
}

void QtDialogHost::Enable(int id, bool enable) {
    if (QWidget* w = Control(id)) w->setEnabled(enable);
}

void QtDialogHost::Show(int id, bool show) {
    if (QWidget* w = Control(id)) w->setVisible(show);
}

void QtDialogHost::SetFocus(int id) {
    if (QWidget* w = Control(id)) w->setFocus(Qt::OtherFocusReason);
}

void QtDialogHost::SelectAllText(int id) {
    if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) edit->selectAll();
}

void QtDialogHost::ResetList(int id) {
    if (auto* list = qobject_cast<QComboBox*>(Control(id))) list->clear();
}

int QtDialogHost::AddListItem(int id, const std::string& text) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    if (!list) return -1;
    list->addItem(QString::fromStdString(text));
    return list->count() - 1;
}

void QtDialogHost::InsertListItem(int id, int index, const std::string& text) {
    if (auto* list = qobject_cast<QComboBox*>(Control(id))) {
        list->insertItem(index, QString::fromStdString(text));
    }
}

int QtDialogHost::ListCount(int id) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    return list ? list->count() : 0;
}

std::string QtDialogHost::ListItem(int id, int index) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    return list ? list->itemText(index).toStdString() : std::string();
}

int QtDialogHost::ListSelection(int id) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    return list ? list->currentIndex() : -1;
}

void QtDialogHost::SetListSelection(int id, int index) {
    if (auto* list = qobject_cast<QComboBox*>(Control(id))) list->setCurrentIndex(index);
}

void QtDialogHost::SetProgress(int id, int position) {
    if (auto* bar = qobject_cast<QProgressBar*>(Control(id))) bar->setValue(position);
}

IpFields QtDialogHost::GetAddress(int id) {
    auto* edit = qobject_cast<IpAddressEdit*>(Control(id));
    return edit ? edit->GetFields() : IpFields{};
}

void QtDialogHost::SetAddress(int id, const IpFields& fields) {
    if (auto* edit = qobject_cast<IpAddressEdit*>(Control(id))) edit->SetFields(fields);
}

void QtDialogHost::ClearAddress(int id) {
    if (auto* edit = qobject_cast<IpAddressEdit*>(Control(id))) edit->ClearAddress();
}

// --- DialogWindow: the window ---

int QtDialogHost::RunMessageBox(const std::string& text, const std::string& caption,
                                unsigned type) {
    QMessageBox box(this);
    SetMessageBoxText(box, QString::fromStdString(text));
    box.setWindowTitle(caption.empty() ? ApplicationName() : QString::fromStdString(caption));
    switch (type & mb::kIconMask) {
        case mb::kIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case mb::kIconWarning:
            box.setIcon(QMessageBox::Warning);
            break;
        case mb::kIconInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    if ((type & mb::kButtonsMask) == mb::kYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton((type & mb::kDefButton2) ? QMessageBox::No : QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    switch (RunBox(box)) {
        case QMessageBox::Yes:
            return kIdYes;
        case QMessageBox::No:
            return kIdNo;
        case QMessageBox::Ok:
            return kIdOk;
        default:
            return kIdCancel;
    }
}

std::optional<std::string> QtDialogHost::ChooseOpenFile(const std::string& filter) {
    QFileDialog dialog(this, QString(), QString(), QString::fromStdString(filter));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (RunBox(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

void QtDialogHost::RunAboutBox() {
    CAboutDlg about(this);
    RunBox(about);
}

void QtDialogHost::RequestClose() { close(); }

void QtDialogHost::EndDialog(int result) { QDialog::done(result == kIdOk ? Accepted : Rejected); }

void QtDialogHost::PostToWindow(std::function<void()> fn) { post_(std::move(fn)); }

void QtDialogHost::SendToWindow(const std::function<void()>& fn) { sender_.RunOnUi(fn); }

void QtDialogHost::BeginClosing() { sender_.BeginClosing(); }

}  // namespace kes::ui
