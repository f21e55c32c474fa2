/*
 * Runs the searching view modally: DoModal shows it and waits until Close ends the wait and hides
 * it.
 */
#include "searching_dlg.h"

#include "enroll_dlg.h"

namespace palvex {

void CSearchingDlg::DoModal() {
  if (open_) return;  // one at a time
  end_ = ModalEnd();
  open_ = true;
  view_.ShowSearching(true);
  end_.Run();
}

void CSearchingDlg::Close() {
  if (!open_) return;
  open_ = false;
  end_.End(0);
  view_.ShowSearching(false);
}

}  // namespace palvex
