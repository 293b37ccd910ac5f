// The form pieces of the set editor and the Settings page: a caption with the frame under it, a captioned
// single-line entry and a captioned read-only choice box, so both forms look and behave alike.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace halvane::desktop {

// Adds to `parent`'s vertical layout a caption (wrapping with the parent's width) with 14 pixels above and 6
// below, then an empty frame filling the width under it (with a margin-free vertical layout); returns the frame.
QWidget* dialog_labeled_frame(QWidget* parent, const QString& text);
// A captioned flat entry pre-filled with `initial`; `show`, when not empty, is the mask character.
QLineEdit* dialog_entry(QWidget* parent, const QString& label, const QString& initial, const QString& show = {});
// A captioned read-only choice box offering `values`, with `current` chosen.
QComboBox* dialog_combo(QWidget* parent, const QString& label, const QString& current, const QStringList& values);
// The entry of dialog_entry without its caption, for a row that holds a button beside it.
QLineEdit* flat_entry(QWidget* parent, const QString& initial, const QString& show = {});
// Masks every character of `entry` with `show`.
void mask_entry(QLineEdit* entry, const QString& show);

}  // namespace halvane::desktop
