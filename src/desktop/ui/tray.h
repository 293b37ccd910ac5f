// The notification-area icon and the queue through which it, the scheduler and the scheduled runs ask the
// user-interface thread for work. The icon never acts on its own: every choice becomes an event that the
// controller handles on its 250 ms poll.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QMenu;
class QAction;
class QSystemTrayIcon;
class QTimer;

namespace halvane::desktop {

// One request for the user-interface thread: "open", "history", "exit", "tray_ready", "tray_error",
// "backup_attention", or "elevate" with the set id and the schedule period.
struct TrayEvent {
    std::string kind;
    std::string set_id;
    std::string period;
    bool operator==(const TrayEvent&) const = default;
};

// Unbounded first-in-first-out queue; any thread may put, the user-interface thread takes.
class TrayEvents {
public:
    void put(TrayEvent event);
    void put(const std::string& kind) { put(TrayEvent{kind, {}, {}}); }
    std::optional<TrayEvent> get_nowait();
    std::size_t size() const;

private:
    mutable std::mutex _mutex;
    std::deque<TrayEvent> _events;
};

inline constexpr const char* TRAY_IDENTIFIER = "HalvaneBackup";
inline constexpr std::size_t TOOLTIP_LIMIT = 120;

class SystemTray : public QObject {
public:
    // Stores both; no icon yet.
    SystemTray(std::filesystem::path image_path, TrayEvents& events);
    ~SystemTray() override;

    // True once the icon is visible, until stop.
    bool available() const;
    // Creates the icon with its menu and shows it. Without a notification area, or with unreadable artwork,
    // logs the error and puts "tray_error"; otherwise "tray_ready" once the icon is visible.
    void start();
    // Changes the status line of the menu and the tooltip (cut to 120 characters); the same text again does
    // nothing.
    void set_status(const std::string& text);
    std::string status() const;
    // A balloon titled "Halvane Backup"; dropped while the icon is not available.
    void notify(const std::string& message);
    // Removes the icon; harmless when repeated or before start.
    void stop();

    // For tests and the controller: the menu, the icon (both absent before start and after stop), and the
    // tooltip as last set.
    QMenu* menu() const { return _menu.get(); }
    QSystemTrayIcon* icon() const { return _icon.get(); }
    QString tooltip() const;
    // How many times the menu's status line was rewritten (a repeated status must not rewrite it).
    int status_updates() const { return _status_updates; }
    // Whether the check that the notification area is still there runs (from start until it reports or stop).
    bool watching() const;

    const std::filesystem::path image_path;
    TrayEvents& events;

private:
    void _build_menu();
    void _rebuild_status();
    void _check_host();

    std::unique_ptr<QMenu> _menu;
    QPointer<QAction> _status_action;
    std::unique_ptr<QSystemTrayIcon> _icon;
    // Polls whether the notification area is still there: Qt only re-docks the icon silently when it returns.
    std::unique_ptr<QTimer> _watch;
    std::atomic<bool> _ready{false};
    std::atomic<bool> _stopping{false};
    mutable std::mutex _status_mutex;
    std::string _status = "Halvane \xc2\xb7 Connecting";
    int _status_updates = 0;
};

}  // namespace halvane::desktop
