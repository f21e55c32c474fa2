// Prompt's desktop backend: every box the system shows becomes a QMessageBox
// with the box's caption, text, buttons and icon; the person's answer is the
// box's answer (and is recorded as with the headless backend).
#pragma once

#include <string>

#include "plat/prompt.h"

class QMessageBox;

namespace desktop {

// Installs the backend (on the GUI thread, once the QApplication exists).
// Boxes from other threads are shown on the GUI thread: an OK-only box without
// waiting (its answer can only be OK) unless its caller asked to wait, any
// other box waiting for its answer.
void InstallDesktopPrompt();
// Removes it; workers still waiting for a box go on with its first button.
void RemoveDesktopPrompt();

// Builds the box for a record (for the backend and for tests).
void FillMessageBox(QMessageBox& box, const plat::PromptRecord& record);
// Shows the box modally on the GUI thread and returns the answer.
plat::PromptAnswer ShowMessageBox(const plat::PromptRecord& record);

}  // namespace desktop
