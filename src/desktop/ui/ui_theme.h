// The client's look: the light palette, the fonts, the style sheet that restyles the standard widgets, and
// RoundedButton, the push button with a painted rounded face that every page and dialog uses.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace halvane::desktop {

// The palette; every colour of the client is one of these keys.
struct Colors {
    const char* bg;
    const char* sidebar;
    const char* panel;
    const char* panel2;
    const char* line;
    const char* text;
    const char* muted;
    const char* blue;
    const char* blue2;
    const char* green;
    const char* orange;
};

inline constexpr Colors COLORS{"#f3f6fb", "#ffffff", "#ffffff", "#eaf1fc", "#dce4f0", "#152842",
                               "#64758c", "#2388ee", "#2563eb", "#16835c", "#a36217"};

// The three faces of the one font family: regular, "Segoe UI Semibold" and bold, with DejaVu Sans where Segoe UI
// is missing. Sizes are in points.
enum class Face { regular, semibold, bold };
QFont ui_font(Face face, double points);

// The style sheet of the whole client, built from the palette.
QString theme_style_sheet(const Colors& colors);
// Sets the default font ("Segoe UI" 10) and the theme's style sheet on the root window, so its dialogs and
// secondary windows are themed too.
void apply_theme(QWidget* root, const Colors& colors);
// Paints `widget`'s own background in `color` (frames, cards, the sidebar).
void fill_background(QWidget* widget, const QColor& color);

class RoundedButton : public QPushButton {
public:
    // A primary (blue2 face, white text) or secondary (panel2 face, text-coloured text) button whose command
    // runs when it is clicked. `surface` is the colour around the rounded face; by default the parent's
    // background at construction.
    RoundedButton(QWidget* parent, const QString& text, std::function<void()> command, const Colors& colors,
                  bool secondary = false, std::optional<QColor> surface = std::nullopt);

    // Redraws the normal and disabled faces for `text`; the button takes the face's size.
    void draw_background(const QString& text);
    // Changes the text and redraws both faces (the button resizes to the new text).
    void set_text(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    const QColor surface;
    const QColor face;
    const QColor disabled_face;
    const bool secondary;
    QImage normal_image;  // the face as drawn, at the screen's pixel ratio
    QImage disabled_image;
    // A button laid out wider than its text (the sign-in form's) stretches its face to its whole width.
    bool fill_width = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QColor _text_color;
    QColor _pressed_text_color;
    QColor _disabled_text_color;
    QColor _focus_color;
    QSize _face_size;
    // The faces drawn at the laid-out width when fill_width is set; redrawn when that width changes.
    QImage _wide_normal;
    QImage _wide_disabled;
};

}  // namespace halvane::desktop
