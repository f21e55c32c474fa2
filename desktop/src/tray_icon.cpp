// The notification-area icon of the client and its popup menu.
#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "client_messages.h"
#include "desktop/client_views.h"
#include "dialog_window.h"
#include "tray_host_watcher.h"

namespace desktop {
namespace {

// A fingerprint's ridges as the icon.
QIcon FingerprintIcon() {
  // Drawn at 32x32 on a transparent background: a filled disc with four white ellipse outlines
  // inside it.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x4e, 0x79));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(1, 1, 30, 30));
  p.setPen(QPen(Qt::white, 1.6));
  p.setBrush(Qt::NoBrush);
  // Each ellipse is smaller and lower than the last one. i = 0 gives 16x20 at (8, 6), and i = 3
  // gives 1x2 at (15.5, 15).
  for (int i = 0; i < 4; ++i) p.drawEllipse(QRectF(8 + i * 2.5, 6 + i * 3, 16 - i * 5, 20 - i * 6));
  return QIcon(pixmap);
}

}  // namespace

TrayIconView::TrayIconView(palvex::CSystemTray& tray)
    : tray_(tray), icon_(std::make_unique<QSystemTrayIcon>()), screenWatch_(std::make_unique<QObject>()) {
  icon_->setIcon(FingerprintIcon());
  // The tray calls back through this presenter to pop up its menu; the destructor clears it again.
  tray_.SetMenuPresenter(
      [this](const std::vector<palvex::TrayMenuItem>& items, int defaultPosition) { ShowMenu(items, defaultPosition); });
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    // A double click is passed on as a left double click, and the context request as a right
    // button release. Other activations are ignored.
    if (reason == QSystemTrayIcon::DoubleClick) Clicked(true);
    if (reason == QSystemTrayIcon::Context) Clicked(false);
  });
  tray_.SetShell(this);
  // A tray host that starts again has lost every icon: the shell's "TaskbarCreated".
  hostWatcher_ = TrayHostWatcher::ForQtDisplay([this] {
    plat::PostMessage(tray_.Window(), plat::RegisterWindowMessage(palvex::kTaskbarCreatedName), 0, 0);
  });
  for (QScreen* screen : QGuiApplication::screens()) WatchWorkArea(screen);
  // Screens present now and screens added later are both watched. Each connection uses
  // screenWatch_ as its context, so it ends when this view is destroyed.
  QObject::connect(qApp, &QGuiApplication::screenAdded, screenWatch_.get(), [this](QScreen* s) { WatchWorkArea(s); });
}

TrayIconView::~TrayIconView() {
  tray_.SetMenuPresenter({});
  tray_.SetShell(nullptr);
}

void TrayIconView::WatchWorkArea(QScreen* screen) {
  QObject::connect(screen, &QScreen::availableGeometryChanged, screenWatch_.get(), [this] {
    // A change in a screen's available area is reported as the platform's work-area setting
    // change.
    plat::PostMessage(tray_.Window(), palvex::WM_SETTINGCHANGE, palvex::SPI_SETWORKAREA, 0);
  });
}

bool TrayIconView::AddIcon(const palvex::TrayIconData& icon) {
  const bool area = hostWatcher_ ? hostWatcher_->HostRunning() : QSystemTrayIcon::isSystemTrayAvailable();
  if (!area) {
    icon_->hide();
    return false;
  }
  ++adds_;
  icon_->setToolTip(Text(icon.tooltip));
  // Shown anew, so that Qt hands the icon to the area as it is now.
  icon_->hide();
  if (!icon.stateHidden) icon_->show();
  return true;
}

bool TrayIconView::ModifyIcon(const palvex::TrayIconData& icon) {
  // Only the parts named by the flags change; the other fields of icon are ignored.
  if (icon.flags & palvex::NIF_TIP) icon_->setToolTip(Text(icon.tooltip));
  if (icon.flags & palvex::NIF_STATE) icon_->setVisible(!icon.stateHidden);
  return true;
}

bool TrayIconView::DeleteIcon() {
  icon_->hide();
  return true;
}

void TrayIconView::Clicked(bool doubleClick) {
  plat::PostMessage(tray_.Window(), tray_.CallbackMessage(), tray_.IconId(),
                    doubleClick ? palvex::WM_LBUTTONDBLCLK : palvex::WM_RBUTTONUP);
}

void TrayIconView::ShowMenu(const std::vector<palvex::TrayMenuItem>& items, int defaultPosition) {
  // Replacing menu_ deletes the previous menu. Each action carries its item's id as its object
  // name and reports that id to the tray when chosen.
  menu_ = std::make_unique<QMenu>();
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t id = items[i].id;
    QAction* action = menu_->addAction(Text(items[i].text));
    action->setObjectName(ControlName(id));
    QObject::connect(action, &QAction::triggered, [this, id] { tray_.OnMenuCommand(id); });
    // defaultPosition is an index into items. The item at that index is made bold and set as the
    // default action; -1 marks none.
    if (static_cast<int>(i) == defaultPosition) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
      menu_->setDefaultAction(action);
    }
  }
  menu_->popup(QCursor::pos());
}

palvex::ClientFrontEnd ClientWindows() {
  palvex::ClientFrontEnd front;
  front.scanViews = [] { return std::make_unique<ScanWindowView>(); };
  // The bool passed to the enrol and verify factories is not used by these windows.
  front.enrollViews = [](bool) { return std::make_unique<EnrollWindowView>(); };
  front.verifyViews = [](bool) { return std::make_unique<VerifyWindowView>(); };
  front.maintenanceViews = [] { return std::make_unique<MaintenanceWindowView>(); };
  front.tray = [](palvex::CSystemTray& tray) { return std::make_shared<TrayIconView>(tray); };
  return front;
}

}  // namespace desktop
