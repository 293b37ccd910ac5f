// The client's outline icons, drawn at run time from vector instructions on a canvas four times the asked size
// and reduced with a Lanczos filter, so they stay crisp at every size and display scale without image files.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <array>
#include <string>

class QWidget;

namespace halvane::desktop {

inline constexpr std::array<const char*, 26> ICON_NAMES{
    "overview", "backup",  "history", "restore", "settings", "cloud", "folder",   "file",   "clock",
    "check",    "warning", "refresh", "pause",   "play",     "stop",  "trash",    "edit",   "shield",
    "verify",   "chevron", "search",  "local",   "server",   "close", "download", "arrowup"};

// A size × size RGBA image of the icon. Throws ValueError "Unknown icon: {name}" or "Icon size must be between
// 8 and 256 pixels".
QImage icon_bitmap(const std::string& name, int size = 20, const QColor& color = QColor("#2563eb"));

// The same icon for a widget: drawn at `size` times the widget's device pixel ratio and tagged with that ratio,
// so it is sharp on scaled displays. Throws like icon_bitmap.
QIcon icon_image(const QWidget* widget, const std::string& name, int size = 20,
                 const QColor& color = QColor("#2563eb"));

// `image` reduced (never enlarged) to fit a square of `size` pixels with a Lanczos filter, as RGBA.
QImage fit_square(const QImage& image, int size);
// `image` resampled to exactly width × height with a Lanczos-3 filter.
QImage lanczos_resize(const QImage& image, int width, int height);

}  // namespace halvane::desktop
