// The Backup sets page: its header with "+ New backup set", the set cards and their actions, the empty-state
// card, and the status refresher it registers.
#include "desktop/sets_page.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/app.h"
#include "desktop/set_status.h"
#include "desktop/ui/icons.h"

namespace halvane::desktop {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The narrowest the text column wraps at, and the room kept free at its right.
constexpr int NARROWEST_WRAP = 220;
constexpr int WRAP_MARGIN = 12;

// A wrapping label of the text column. Its height always comes from the width it gets: the plain label's
// minimum, taken at its narrowest width, would make every card as tall as if all its lines wrapped at 220.
class ColumnLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {NARROWEST_WRAP + WRAP_MARGIN, 0}; }
    QSize sizeHint() const override {
        const int width = 600 + WRAP_MARGIN;  // the first wrap, before the column has its width
        return {width, heightForWidth(width)};
    }

protected:
    // The lines at the width the label got are its least height. Without it a list taller than the canvas is
    // laid out from the minimum heights, and the one-line texts of every card are squeezed to nothing.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int needed = heightForWidth(width());
        if (minimumHeight() != needed) setMinimumHeight(needed);
    }
};

// A left-justified label that wraps at the text column's width less the margin.
QLabel* column_label(QWidget* parent, const std::string& text, const QFont& font, const char* color) {
    auto* label = new ColumnLabel(q(text), parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(color));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setContentsMargins(0, 0, WRAP_MARGIN, 0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

}  // namespace

QWidget* empty_state_card(QWidget* parent, const QString& title, const QString& description) {
    auto* card = new Panel(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 60, 24, 100);
    column->setSpacing(0);
    auto* mark = new QLabel(card);
    mark->setPixmap(icon_image(mark, "cloud", 48, QColor(COLORS.blue2)).pixmap(48, 48));
    mark->setAlignment(Qt::AlignCenter);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    auto* heading = make_label(card, title, ui_font(Face::semibold, 15), COLORS.text, true);
    heading->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(heading);
    column->addSpacing(6);
    auto* note = make_label(card, description, ui_font(Face::regular, 9), COLORS.muted, true);
    note->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(note);
    column->addStretch(1);
    return card;
}

SetsPage::SetsPage(HalvaneApp& app, QWidget* parent) : Page(parent), _app(app) {
    QWidget* header = add_header("Backup sets",
                                 "Choose what to protect, when it runs and whether data is encrypted before transfer.");
    _new_button = make_button(this, header, "+ New backup set", [&app] { app.set_editing().new_job_dialog(); });
    static_cast<QHBoxLayout*>(header->layout())->addWidget(_new_button, 0, Qt::AlignVCenter);

    QWidget* list = add_scrolling_body();
    auto* column = static_cast<QVBoxLayout*>(list->layout());
    column->setContentsMargins(38, 0, 38, 22);
    const std::vector<BackupSet> sets = app.active_jobs();
    if (sets.empty()) {
        _empty = empty_state_card(list, "No backup sets yet", "Create a file, folder or disk-image backup set.");
        column->addWidget(_empty, 1);
        return;
    }
    for (const BackupSet& set : sets) _add_card(list, set);
    column->addStretch(1);

    QPointer<SetsPage> guard(this);
    app.add_status_refresher([guard] {
        if (guard) guard->_refresh_status();
    });
}

const SetsPage::Card* SetsPage::card(const std::string& set_id) const {
    for (const Card& entry : _cards)
        if (entry.set_id == set_id) return &entry;
    return nullptr;
}

void SetsPage::show_card(const std::string& set_id) {
    const Card* found = card(set_id);
    if (!found || !scroll_area()) return;
    QPointer<QWidget> frame(found->frame);
    QScrollArea* canvas = scroll_area();
    // The card's bottom edge and the 10 pixels under it at the bottom of the canvas.
    scroll_when_laid_out(
        [frame, canvas] { return frame ? frame->geometry().bottom() + 1 + 10 - canvas->viewport()->height() : 0; });
}

void SetsPage::_add_card(QWidget* list, const BackupSet& set) {
    Card card;
    card.set_id = set.id();
    const std::string id = card.set_id;
    HalvaneApp& app = _app;

    auto* frame = new Panel(list);
    card.frame = frame;
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(0);

    auto* top = new QHBoxLayout();
    top->setSpacing(16);
    auto* tile = new QLabel(frame);
    fill_background(tile, QColor(COLORS.panel2));
    tile->setFixedSize(28 + 2 * 12, 28 + 2 * 16);  // 12 pixels of room across, 16 down
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(icon_image(tile, set.is_image() ? "server" : "folder", 28, QColor(COLORS.blue2)).pixmap(28, 28));
    top->addWidget(tile, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    card.title = column_label(frame, set.name(), ui_font(Face::semibold, 11), COLORS.text);
    texts->addWidget(card.title);
    texts->addSpacing(5);
    const std::string summary = job_destination_text(set) + SUMMARY_SEPARATOR + job_source_detail(set) +
                                SUMMARY_SEPARATOR + job_protection_text(set);
    card.summary = column_label(frame, summary, ui_font(Face::semibold, 9), COLORS.blue2);
    texts->addWidget(card.summary);
    texts->addSpacing(6);
    card.schedule = column_label(frame, job_schedule_text(set), ui_font(Face::regular, 9), COLORS.muted);
    texts->addWidget(card.schedule);
    card.retention = column_label(frame, job_retention_text(set), ui_font(Face::regular, 9), COLORS.muted);
    texts->addWidget(card.retention);
    texts->addSpacing(12);
    const std::vector<std::string> reasons = job_readiness(app, set);
    card.status = column_label(frame, job_status_text(set, reasons, local_now()), ui_font(Face::regular, 9),
                               job_needs_attention(set, reasons) ? COLORS.orange : COLORS.muted);
    texts->addWidget(card.status);
    top->addLayout(texts, 1);
    outer->addLayout(top);
    outer->addSpacing(14);

    auto* upper = new QHBoxLayout();
    upper->setSpacing(6);
    upper->addStretch(1);
    if (job_offers_pause(set)) {
        card.pause = make_button(
            this, frame, schedule_enabled(set) ? "Pause auto" : "Resume auto",
            [&app, id] { app.set_editing().toggle_job_schedule(id); }, true);
        upper->addWidget(card.pause);
    }
    card.edit = make_button(
        this, frame, "Edit", [&app, id] { app.set_editing().edit_job_dialog(id); }, true);
    upper->addWidget(card.edit);
    card.run = make_button(this, frame, "Run now", [&app, id] { app.runs().start_job(id); });
    upper->addWidget(card.run);
    outer->addLayout(upper);
    outer->addSpacing(8);

    auto* lower = new QHBoxLayout();
    lower->setSpacing(6);
    card.remove = make_button(
        this, frame, "Remove set", [&app, id] { app.set_editing().delete_job(id, false); }, true);
    lower->addWidget(card.remove);
    if (!set.is_local()) {
        card.purge = make_button(
            this, frame, "Delete cloud data\xe2\x80\xa6", [&app, id] { app.set_editing().delete_job(id, true); }, true);
        lower->addWidget(card.purge);
    }
    lower->addStretch(1);
    outer->addLayout(lower);

    auto* column = static_cast<QVBoxLayout*>(list->layout());
    column->addWidget(frame);
    column->addSpacing(10);
    _cards.push_back(card);
}

void SetsPage::_refresh_status() {
    // The colour chosen at build time stays; only the text follows the record.
    for (const Card& entry : _cards) {
        if (!entry.status) continue;
        const std::optional<BackupSet> set = _app.active_job(entry.set_id);
        if (set) entry.status->setText(q(job_status_text(_app, *set)));
    }
}

}  // namespace halvane::desktop
