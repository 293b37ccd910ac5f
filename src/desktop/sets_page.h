// SetsPage: the Backup sets page. One card per active set with where it goes, what it protects, how it is
// protected, when it runs, how long old versions stay and whether it is protected now, and the set's actions;
// the empty-state card when there is no set. The status labels are registered with the controller, so the
// periodic refresh rewrites them without a rebuild.
#pragma once

#include <QLabel>
#include <QPointer>
#include <string>
#include <vector>

#include "core/scheduling/set_record.h"
#include "desktop/page_parts.h"
#include "util/json_io.h"

namespace halvane::desktop {

class HalvaneApp;

// The empty-state card: the cloud icon, a title and a description, centred on a bordered panel.
QWidget* empty_state_card(QWidget* parent, const QString& title, const QString& description);

class SetsPage : public Page {
    Q_OBJECT

public:
    // The widgets of one set's card; a button the card does not offer is null.
    struct Card {
        std::string set_id;
        QWidget* frame = nullptr;
        QLabel* title = nullptr;
        QLabel* summary = nullptr;
        QLabel* schedule = nullptr;
        QLabel* retention = nullptr;
        QLabel* status = nullptr;
        RoundedButton* run = nullptr;
        RoundedButton* edit = nullptr;
        RoundedButton* pause = nullptr;
        RoundedButton* remove = nullptr;
        RoundedButton* purge = nullptr;
    };

    SetsPage(HalvaneApp& app, QWidget* parent);

    const std::vector<Card>& cards() const { return _cards; }
    // The card of that set, or null when the page shows none.
    const Card* card(const std::string& set_id) const;
    // The empty-state card, null when sets are listed.
    QWidget* empty_card() const { return _empty.data(); }
    RoundedButton* new_button() const { return _new_button; }
    // Scrolls the list until the whole card of that set is in view (a set just made comes last).
    void show_card(const std::string& set_id);

private:
    void _add_card(QWidget* list, const BackupSet& set);
    void _refresh_status();

    HalvaneApp& _app;
    std::vector<Card> _cards;
    QPointer<QWidget> _empty;
    RoundedButton* _new_button = nullptr;
};

}  // namespace halvane::desktop
