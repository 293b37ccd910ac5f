// OverviewPage: the main window's first page: the DEVICE, STORAGE and BACKUP SETS cards, the protection
// summary, and the activity panel with its links and the pause and cancel controls. It follows the
// controller's signals, so a page built during a run shows that run and keeps up with it.
#pragma once

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <map>
#include <string>

#include "desktop/page_parts.h"

namespace halvane::desktop {

class HalvaneApp;

class OverviewPage : public Page {
    Q_OBJECT

public:
    OverviewPage(HalvaneApp& app, QWidget* parent);

    // A card's value and note by caption ("DEVICE", "STORAGE", "BACKUP SETS"); null for another caption.
    QLabel* card_value(const std::string& caption) const;
    QLabel* card_note(const std::string& caption) const;
    QLabel* protection_summary() const { return _summary; }
    QLabel* activity_title() const { return _activity_title; }
    QLabel* activity_status() const { return _activity_status; }
    QProgressBar* activity_progress() const { return _activity_progress; }
    QPushButton* pause_button() const { return _pause; }
    QPushButton* cancel_button() const { return _cancel; }
    QLabel* operation_label() const { return _operation_label; }

public slots:
    // The STORAGE figures and the set count, from the controller's account record and sets.
    void show_status();
    void show_protection();
    void show_activity();
    void show_operation();
    void show_connection(bool online, const QString& detail);

private:
    HalvaneApp& _app;
    std::map<std::string, QLabel*> _card_values;
    std::map<std::string, QLabel*> _card_notes;
    QLabel* _summary = nullptr;
    QLabel* _activity_title = nullptr;
    QLabel* _activity_status = nullptr;
    QProgressBar* _activity_progress = nullptr;
    QPushButton* _pause = nullptr;
    QPushButton* _cancel = nullptr;
    QLabel* _operation_label = nullptr;
};

}  // namespace halvane::desktop
