// CSearchingDlg: the "Searching......" dialog (its text and animation) that
// the enrolment dialog runs modally while it waits for the identification
// server; the answer closes it. A presenter over the enrolment dialog's view,
// which draws it over the dialog.
#pragma once

#include "dialog_support.h"

namespace palvex {

class EnrollView;

class CSearchingDlg {
 public:
  explicit CSearchingDlg(EnrollView& view) : view_(view) {}

  // Shows the dialog and serves messages until Close; returns at once when
  // the enrolment dialog has ended meanwhile.
  void DoModal();
  // Ends DoModal and takes the dialog away; nothing when it is not open.
  void Close();
  bool Open() const { return open_; }

 private:
  EnrollView& view_;
  ModalEnd end_;
  bool open_ = false;
};

}  // namespace palvex
