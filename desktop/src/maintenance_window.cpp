// Dialog 134, "Biometrics: Maintenance": the command being executed, its
// progress, Execute (hidden: the dialog presses it itself) and Cancel.
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/client_views.h"
#include "dialog_window.h"

namespace desktop {
namespace {

// Ids given to the widgets as object names through ControlName; 1 is the Execute button's id.
constexpr uint32_t kExecute = 1, kCommand = 1002, kSecondText = 1344;

}  // namespace

class MaintenanceWindow : public DialogWindow {
 public:
  MaintenanceWindow() : DialogWindow(kCancel) {
    setWindowTitle("Biometrics: Maintenance");
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(new QLabel("Command to be executed:", this));
    command = new QPlainTextEdit(this);
    command->setObjectName(ControlName(kCommand));
    command->setReadOnly(true);
    command->setFixedHeight(60);
    outer->addWidget(command);
    // The second text line starts empty and hidden, and nothing in this file fills or shows it.
    auto* second = Label(this, kSecondText, QString());
    second->hide();
    outer->addWidget(second);
    progress = ProgressBar(this, kProgress);
    progress->hide();
    outer->addWidget(progress);
    // Execute stays in the button row while hidden, so EnableExecute can still change its enabled
    // state.
    execute = AddButton("Execute", kExecute);
    execute->hide();
    outer->addLayout(ButtonRow({execute, AddButton("Cancel", kCancel)}));
    setMinimumWidth(320);
  }

  QPlainTextEdit* command;
  QProgressBar* progress;
  QPushButton* execute;
};

MaintenanceWindowView::MaintenanceWindowView() : window_(std::make_unique<MaintenanceWindow>()) {}
MaintenanceWindowView::~MaintenanceWindowView() = default;
QDialog* MaintenanceWindowView::Window() const { return window_.get(); }

void MaintenanceWindowView::Opened(plat::Hwnd dialog) {
  window_->Attach(dialog);
  window_->PresentSoon();  // the check-ID dialog hides itself while it opens
}

// The status text goes into the read-only command box; this window has no separate status label.
void MaintenanceWindowView::SetStatus(const std::string& text) { window_->command->setPlainText(Text(text)); }
void MaintenanceWindowView::ShowProgress(bool shown) { window_->progress->setVisible(shown); }
// Positions are clamped to 0..100, so 150 shows as 100 and -5 as 0.
void MaintenanceWindowView::SetProgress(int position) { window_->progress->setValue(std::clamp(position, 0, 100)); }
void MaintenanceWindowView::EnableExecute(bool enabled) { window_->execute->setEnabled(enabled); }

void MaintenanceWindowView::Hide() { window_->KeepHidden(); }

// Closed is the only call here that dismisses the window; Hide only keeps it hidden.
void MaintenanceWindowView::Closed() { window_->Dismiss(); }

}  // namespace desktop
