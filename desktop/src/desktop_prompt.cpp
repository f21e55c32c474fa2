#include "desktop/desktop_prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace desktop {
namespace {

struct ButtonAnswer {
  QMessageBox::StandardButton button;
  plat::PromptAnswer answer;
};

constexpr ButtonAnswer kButtonAnswers[] = {
    {QMessageBox::Ok, plat::PromptAnswer::Ok},         {QMessageBox::Cancel, plat::PromptAnswer::Cancel},
    {QMessageBox::Abort, plat::PromptAnswer::Abort},   {QMessageBox::Retry, plat::PromptAnswer::Retry},
    {QMessageBox::Ignore, plat::PromptAnswer::Ignore}, {QMessageBox::Yes, plat::PromptAnswer::Yes},
    {QMessageBox::No, plat::PromptAnswer::No},
};

QMessageBox::StandardButtons ButtonsOf(plat::PromptButtons buttons) {
  switch (buttons) {
    case plat::PromptButtons::Ok: return QMessageBox::Ok;
    case plat::PromptButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case plat::PromptButtons::AbortRetryIgnore: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case plat::PromptButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case plat::PromptButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case plat::PromptButtons::RetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon IconOf(plat::PromptIcon icon) {
  switch (icon) {
    case plat::PromptIcon::None: return QMessageBox::NoIcon;
    case plat::PromptIcon::Stop: return QMessageBox::Critical;
    case plat::PromptIcon::Question: return QMessageBox::Question;
    case plat::PromptIcon::Exclamation: return QMessageBox::Warning;
    case plat::PromptIcon::Information: return QMessageBox::Information;
  }
  return QMessageBox::NoIcon;
}

// The first button of each box answers a box closed without a choice.
plat::PromptAnswer FirstAnswer(plat::PromptButtons buttons) {
  switch (buttons) {
    case plat::PromptButtons::AbortRetryIgnore: return plat::PromptAnswer::Abort;
    case plat::PromptButtons::YesNoCancel:
    case plat::PromptButtons::YesNo: return plat::PromptAnswer::Yes;
    case plat::PromptButtons::RetryCancel: return plat::PromptAnswer::Retry;
    default: return plat::PromptAnswer::Ok;
  }
}

bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Workers waiting for a box on the GUI thread. Removing the desktop prompt lets
// them all go on (the GUI thread shows no more boxes then).
struct HeldWorkers {
  std::mutex lock;
  std::condition_variable change;
  uint64_t removals = 0;
};
HeldWorkers& Held() {
  static HeldWorkers* held = new HeldWorkers;  // never destroyed: a worker may still wait at exit
  return *held;
}

// Shows the box on the GUI thread and holds the calling worker until it is
// closed. The prompt installed as `generation` may be removed meanwhile: the
// worker then goes on with the box's first button, and a box not shown yet
// is not shown any more.
plat::PromptAnswer ShowForWorker(const plat::PromptRecord& record, uint64_t generation) {
  auto answer = std::make_shared<std::optional<plat::PromptAnswer>>();
  auto removed = [generation] { return Held().removals != generation; };
  QMetaObject::invokeMethod(
      qApp,
      [record, answer, removed] {
        {
          std::lock_guard<std::mutex> guard(Held().lock);
          if (removed()) return;
        }
        const plat::PromptAnswer given = ShowMessageBox(record);
        {
          std::lock_guard<std::mutex> guard(Held().lock);
          *answer = given;
        }
        Held().change.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> guard(Held().lock);
  Held().change.wait(guard, [&] { return answer->has_value() || removed(); });
  return answer->value_or(FirstAnswer(record.buttons));
}

}  // namespace

void FillMessageBox(QMessageBox& box, const plat::PromptRecord& record) {
  box.setWindowTitle(QString::fromLatin1(record.caption.data(), static_cast<int>(record.caption.size())));
  box.setText(QString::fromLatin1(record.text.data(), static_cast<int>(record.text.size())));
  box.setIcon(IconOf(record.icon));
  box.setStandardButtons(ButtonsOf(record.buttons));
  for (const ButtonAnswer& b : kButtonAnswers)
    if (b.answer == FirstAnswer(record.buttons)) box.setDefaultButton(b.button);
}

plat::PromptAnswer ShowMessageBox(const plat::PromptRecord& record) {
  QMessageBox box;
  FillMessageBox(box, record);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (const ButtonAnswer& b : kButtonAnswers)
    if (clicked && clicked == box.button(b.button)) return b.answer;
  // Closed without a choice (Escape, the window's close, a quit): the
  // Cancel button where there is one, else the first.
  if (record.buttons == plat::PromptButtons::OkCancel || record.buttons == plat::PromptButtons::YesNoCancel ||
      record.buttons == plat::PromptButtons::RetryCancel)
    return plat::PromptAnswer::Cancel;
  return FirstAnswer(record.buttons);
}

void InstallDesktopPrompt() {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(Held().lock);
    generation = Held().removals;
  }
  plat::Prompt::SetPolicy([generation](const plat::PromptRecord& record) {
    if (!qApp) return FirstAnswer(record.buttons);
    if (OnGuiThread()) return ShowMessageBox(record);
    if (record.buttons == plat::PromptButtons::Ok && !record.holdsCaller) {
      // A worker's notice: shown without holding the worker, which the GUI
      // thread may be waiting for.
      QMetaObject::invokeMethod(qApp, [record] { ShowMessageBox(record); }, Qt::QueuedConnection);
      return plat::PromptAnswer::Ok;
    }
    // A worker's question, or a notice the worker waits for.
    return ShowForWorker(record, generation);
  });
}

void RemoveDesktopPrompt() {
  plat::Prompt::ResetPolicy();
  {
    std::lock_guard<std::mutex> guard(Held().lock);
    ++Held().removals;
  }
  Held().change.notify_all();
}

}  // namespace desktop
