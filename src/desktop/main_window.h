// MainWindow: the main window's frame: the sidebar with the brand, the page buttons, the signed-in account and
// the connection line, and the content area right of it that shows one page at a time. Pages are built anew on
// every visit (through the controller's page factories) and destroyed at once on the next navigation.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>
#include <map>
#include <string>

namespace halvane::desktop {

class HalvaneApp;
class ReportWindow;

class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow(HalvaneApp& app, QWidget* parent);

    QPushButton* nav_button(const std::string& key) const;
    QLabel* account_label() const { return _account_label; }
    QLabel* connection_label() const { return _connection_label; }
    QWidget* content() const { return _content; }
    // The page shown now (null before the first navigation).
    QWidget* page() const { return _page.data(); }
    // The report window opened last, while it is open; it closes with the frame.
    ReportWindow* report_window() const;

public slots:
    // Replaces the page by the one of `key` and marks its button.
    void show_page(const std::string& key);
    void show_connection(bool online);
    ReportWindow* show_report(const std::string& detail);

protected:
    // The mouse wheel anywhere in the window that nothing under the pointer took (the sidebar, a page's
    // header): scrolls the canvas of the overview, the Backup sets page or the Settings page.
    void wheelEvent(QWheelEvent* event) override;

private:
    HalvaneApp& _app;
    std::map<std::string, QPushButton*> _nav_buttons;
    QLabel* _account_label = nullptr;
    QLabel* _connection_label = nullptr;
    QWidget* _content = nullptr;
    QPointer<QWidget> _page;
    std::string _page_key;  // the key `_page` was built for
    QPointer<QWidget> _report;
};

}  // namespace halvane::desktop
