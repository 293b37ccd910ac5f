// The notification-area icon on top of QSystemTrayIcon, and the event queue it shares with the scheduler and
// the scheduled runs. Qt's icon lives on the user-interface thread and its event loop is the icon's loop; the
// icon's callbacks still only put events, so the controller decides everything on its own poll.
#include "desktop/ui/tray.h"

#include <QAction>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop/ui/icons.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

constexpr int ICON_PIXELS = 64;
// Losing the notification area is rare and the controller polls every 250 ms anyway; a second is plenty.
constexpr int HOST_CHECK_MS = 1000;
constexpr const char* LOG_MODULE = "tray";

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

QString tooltip_for(const std::string& status) { return qt_text(cut_code_points(status, TOOLTIP_LIMIT)); }

}  // namespace

void TrayEvents::put(TrayEvent event) {
    std::lock_guard guard(_mutex);
    _events.push_back(std::move(event));
}

std::optional<TrayEvent> TrayEvents::get_nowait() {
    std::lock_guard guard(_mutex);
    if (_events.empty()) return std::nullopt;
    TrayEvent event = std::move(_events.front());
    _events.pop_front();
    return event;
}

std::size_t TrayEvents::size() const {
    std::lock_guard guard(_mutex);
    return _events.size();
}

SystemTray::SystemTray(std::filesystem::path image_path, TrayEvents& events)
    : image_path(std::move(image_path)), events(events) {}

SystemTray::~SystemTray() { stop(); }

bool SystemTray::available() const { return _ready.load(); }

void SystemTray::start() {
    // A stopped or already started icon is never started again.
    if (_stopping.load() || _icon) return;

    std::string reason;
    QImage artwork;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        reason = "No notification area is available on this desktop.";
    } else {
        QImageReader reader(QString::fromStdU16String(image_path.u16string()));
        artwork = reader.read();
        if (artwork.isNull()) {
            reason = "The icon artwork " + utf8_text(image_path) + " could not be read (" +
                     reader.errorString().toStdString() + ").";
        }
    }
    if (!reason.empty()) {
        log::error(LOG_MODULE, "Could not start the notification-area icon: " + reason);
        events.put("tray_error");
        return;
    }

    const QImage image = fit_square(artwork.convertToFormat(QImage::Format_RGBA8888), ICON_PIXELS);
    _build_menu();
    _icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
    // Qt has no identifier for the icon itself; the object name is how the program's own code finds it.
    _icon->setObjectName(TRAY_IDENTIFIER);
    _icon->setToolTip(tooltip_for(status()));
    _icon->setContextMenu(_menu.get());
    // A click or double click on the icon is the menu's default item.
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) events.put("open");
    });
    _icon->show();
    if (!_icon->isVisible()) {
        log::error(LOG_MODULE, "Could not show the notification-area icon: the notification area refused it.");
        events.put("tray_error");
        return;
    }
    _ready = true;
    events.put("tray_ready");

    _watch = std::make_unique<QTimer>();
    connect(_watch.get(), &QTimer::timeout, this, [this] { _check_host(); });
    _watch->start(HOST_CHECK_MS);
}

bool SystemTray::watching() const { return _watch && _watch->isActive(); }

void SystemTray::_build_menu() {
    _menu = std::make_unique<QMenu>();
    QAction* open = _menu->addAction("Open Halvane");
    connect(open, &QAction::triggered, this, [this] { events.put("open"); });
    _menu->setDefaultAction(open);
    QAction* history = _menu->addAction("View backup history");
    connect(history, &QAction::triggered, this, [this] { events.put("history"); });
    _status_action = _menu->addAction(qt_text(status()));
    _status_action->setEnabled(false);
    _menu->addSeparator();
    QAction* exit = _menu->addAction("Exit Halvane\u2026");
    connect(exit, &QAction::triggered, this, [this] { events.put("exit"); });
}

void SystemTray::_check_host() {
    if (_stopping.load() || !_ready.load()) return;
    if (QSystemTrayIcon::isSystemTrayAvailable() && _icon && _icon->isVisible()) return;
    _ready = false;
    _watch->stop();
    log::error(LOG_MODULE, "Notification-area loop stopped unexpectedly: the notification area went away.");
    events.put("tray_error");
}

void SystemTray::set_status(const std::string& text) {
    {
        std::lock_guard guard(_status_mutex);
        if (text == _status) return;
        _status = text;
    }
    // Before the icon is ready the text is only stored; start builds the tooltip and menu from it.
    if (!available() || !_icon) return;
    _icon->setToolTip(tooltip_for(text));
    _rebuild_status();
}

void SystemTray::_rebuild_status() {
    if (!_status_action) return;
    _status_action->setText(qt_text(status()));
    ++_status_updates;
}

std::string SystemTray::status() const {
    std::lock_guard guard(_status_mutex);
    return _status;
}

QString SystemTray::tooltip() const { return _icon ? _icon->toolTip() : QString(); }

void SystemTray::notify(const std::string& message) {
    if (!available() || !_icon) return;
    _icon->showMessage("Halvane Backup", qt_text(message), QSystemTrayIcon::Information);
}

void SystemTray::stop() {
    _stopping = true;
    _ready = false;
    _watch.reset();
    if (_icon) {
        _icon->hide();
        _icon.reset();
    }
    // The icon only borrowed the menu, so it goes after the icon.
    _menu.reset();
}

}  // namespace halvane::desktop
