// The form pieces shared by the set editor and the Settings page.
#include "desktop/form_parts.h"

#include <QLabel>
#include <QVBoxLayout>

#include "desktop/page_parts.h"
#include "desktop/ui/ui_theme.h"

namespace halvane::desktop {
namespace {

// Finds the parent's vertical layout or gives it one without margins, so repeated calls stack
// their pieces in one column. A layout that is already there keeps its own margins and spacing.
// The parent must have a vertical layout or none, since a Qt widget takes only one.
QVBoxLayout* column_of(QWidget* parent) {
    auto* column = qobject_cast<QVBoxLayout*>(parent->layout());
    if (!column) {
        column = new QVBoxLayout(parent);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
    }
    return column;
}

}  // namespace

QWidget* dialog_labeled_frame(QWidget* parent, const QString& text) {
    QVBoxLayout* column = column_of(parent);
    column->addSpacing(14);
    QLabel* caption = make_label(parent, text, ui_font(Face::semibold, 8), COLORS.text, true);
    caption->setMinimumWidth(200);
    column->addWidget(caption);
    column->addSpacing(6);
    auto* frame = new QWidget(parent);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    column->addWidget(frame);
    return frame;
}

void mask_entry(QLineEdit* entry, const QString& show) {
    if (show.isEmpty()) return;
    entry->setEchoMode(QLineEdit::Password);
    // The rule is appended, so colours set before stay in force; a later setStyleSheet would drop
    // the mask character. Only the first character of show counts, as its code: an asterisk gives
    // 42.
    entry->setStyleSheet(entry->styleSheet() +
                         QString(" QLineEdit { lineedit-password-character: %1; }").arg(show.at(0).unicode()));
}

QLineEdit* flat_entry(QWidget* parent, const QString& initial, const QString& show) {
    auto* entry = new QLineEdit(initial, parent);
    entry->setFont(ui_font(Face::regular, 10));
    entry->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 9px 8px; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.line));
    mask_entry(entry, show);
    return entry;
}

QLineEdit* dialog_entry(QWidget* parent, const QString& label, const QString& initial, const QString& show) {
    QWidget* frame = dialog_labeled_frame(parent, label);
    QLineEdit* entry = flat_entry(frame, initial, show);
    // The caption is a separate label, so a screen reader needs the name set on the entry itself.
    entry->setAccessibleName(label);
    frame->layout()->addWidget(entry);
    return entry;
}

QComboBox* dialog_combo(QWidget* parent, const QString& label, const QString& current, const QStringList& values) {
    QWidget* frame = dialog_labeled_frame(parent, label);
    auto* combo = new QComboBox(frame);
    combo->setAccessibleName(label);
    combo->setEditable(false);
    combo->addItems(values);
    // Has to follow addItems: a box that is not editable can choose only a text it offers. With a
    // current that is not among the values, the first value stays chosen.
    combo->setCurrentText(current);
    combo->setFont(ui_font(Face::regular, 10));
    combo->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 5px 8px; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.line));
    frame->layout()->addWidget(combo);
    return combo;
}

}  // namespace halvane::desktop
