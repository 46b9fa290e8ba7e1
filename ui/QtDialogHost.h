// The Qt window of a CKestruneDlg: builds the widgets from the dialog's template, forwards the
// widgets' signals and key presses to the dialog by control id, and carries out what the dialog
// asks of its window (DialogWindow). It decides nothing: every choice is the dialog's.
//
// Threads: made, used and destroyed on the UI thread; PostToWindow and SendToWindow are for
// the dialog's other threads.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <vector>

#include "dialog/DialogWindow.h"
#include "dialog/KestruneDlg.h"
#include "ui/DialogBuilder.h"
#include "ui/QtWorkerWindow.h"
#include "ui/UiDispatch.h"

class QMenu;
class QKeyEvent;

namespace kes::ui {

class QtDialogHost final : public QDialog, public DialogWindow {
    Q_OBJECT
  public:
    // Builds the window and runs the dialog's OnInitDialog.
    explicit QtDialogHost(CKestruneDlg& dlg, QWidget* parent = nullptr);
    // Runs the dialog's OnDestroy (workers stopped and joined) while the widgets still exist.
    ~QtDialogHost() override;

    CKestruneDlg& Dlg() { return dlg_; }
    // The control with this id, or nullptr (the DVR link control has no widget).
    QWidget* Control(int id) const;
    // The window menu (right mouse button on the dialog): Close, and About after a separator.
    QMenu* SystemMenu() const { return systemMenu_; }

    // A close from outside the window (a signal, the end of the session): every open box goes
    // as by its Cancel, no new one opens, and once the boxes' loops have returned the window
    // closes as by its close box. `ask` false, or a second close from outside while the first
    // is under way, closes without the upgrade question.
    void CloseFromOutside(bool ask);
    // The boxes open over the window (message boxes, the file dialog, the About box).
    int OpenBoxes() const { return static_cast<int>(boxes_.size()); }

    // --- DialogWindow ---
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    int GetCheck(int id) override;
    void SetCheck(int id, int state) override;
    bool IsEnabled(int id) override;
    void Enable(int id, bool enable) override;
    void Show(int id, bool show) override;
    void SetFocus(int id) override;
    void SelectAllText(int id) override;
    void ResetList(int id) override;
    int AddListItem(int id, const std::string& text) override;
    void InsertListItem(int id, int index, const std::string& text) override;
    int ListCount(int id) override;
    std::string ListItem(int id, int index) override;
    int ListSelection(int id) override;
    void SetListSelection(int id, int index) override;
    void SetProgress(int id, int position) override;
    IpFields GetAddress(int id) override;
    void SetAddress(int id, const IpFields& fields) override;
    void ClearAddress(int id) override;
    int RunMessageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> ChooseOpenFile(const std::string& filter) override;
    void RunAboutBox() override;
    void RequestClose() override;
    void EndDialog(int result) override;
    void PostToWindow(std::function<void()> fn) override;
    void SendToWindow(const std::function<void()>& fn) override;
    void BeginClosing() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    void ConnectControls();
    void BuildSystemMenu();
    // Makes the checked radio of the group the group's only Tab stop.
    void FixRadioTabStop(int firstId);
    void InstallKeyboardFilter(QWidget* widget);
    bool FilterKey(QWidget* target, QKeyEvent* key);
    // Runs a modal box and returns its exec() result; refused at once (Rejected, not shown)
    // while a close from outside is under way.
    int RunBox(QDialog& box);
    void QueueOutsideClose();
    void FinishOutsideClose();

    CKestruneDlg& dlg_;
    BuiltDialog built_;
    QIcon icon_;
    QtWorkerWindow sender_;
    UiDispatcher post_;
    QMenu* systemMenu_ = nullptr;
    bool resendingKey_ = false;
    // Above 0 while the window itself changes a check state: no handler runs for it.
    int changingControls_ = 0;

    // A close from outside: none, one that may ask the upgrade question, or one that ends
    // without asking.
    enum class OutsideClose { kNone, kAsking, kEnding };
    OutsideClose outside_ = OutsideClose::kNone;
    bool outsideCloseQueued_ = false;
    // While the close from outside asks its question: that box may open.
    bool askingOnClose_ = false;
    std::vector<QPointer<QDialog>> boxes_;  // innermost last
};

}  // namespace kes::ui
