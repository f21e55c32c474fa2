#include "desktop/desktop_prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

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
  plat::Prompt::SetPolicy([](const plat::PromptRecord& record) {
    if (!qApp) return FirstAnswer(record.buttons);
    if (OnGuiThread()) return ShowMessageBox(record);
    if (record.buttons == plat::PromptButtons::Ok) {
      // A worker's notice: shown without holding the worker, which the GUI
      // thread may be waiting for.
      QMetaObject::invokeMethod(qApp, [record] { ShowMessageBox(record); }, Qt::QueuedConnection);
      return plat::PromptAnswer::Ok;
    }
    plat::PromptAnswer answer = FirstAnswer(record.buttons);
    QMetaObject::invokeMethod(qApp, [&] { answer = ShowMessageBox(record); }, Qt::BlockingQueuedConnection);
    return answer;
  });
}

void RemoveDesktopPrompt() { plat::Prompt::ResetPolicy(); }

}  // namespace desktop
