/*
 * Holds the ScannerView members with a shared body: corner placement from screen and dialog sizes,
 * and the window frame drawn as an overlay.
 */
#include "scanner_view.h"

#include "global_class.h"

namespace devbroker {

void ScannerView::PlaceByCode(int code) {
  const cv::Size screen = ScreenSize(), dialog = DialogSize();
  // With the default 1024x768 screen and 225x288 dialog, code 3 places it at (1024-255, 768-318) =
  // (769, 450).
  const int W = screen.width, H = screen.height, w = dialog.width, h = dialog.height, m = 30;
  switch (code) {
    case 0: Place((W - w) / 2, (H - h) / 2, false); break;
    case 1: Place(m, m, false); break;
    case 2: Place(m, H - (h + m), false); break;
    case 3: Place(W - (w + m), H - (h + m), false); break;
    case 4: Place(W - (w + m), m, false); break;
    case 5: Place(10, 10, true); break;
    default: break;
  }
}

bool ScannerView::ShowFrame(uint32_t colour, int width) {
  // The frame image is built at the dialog's size, so a view without overlays answers false.
  return ShowOverlay(GlobalClass::WindowFrameImage(DialogSize(), colour, width));
}

}  // namespace devbroker
