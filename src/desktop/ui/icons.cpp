// The outline icons: vector instructions on a 24 × 24 grid, drawn four times too large and
// reduced with a Lanczos-3 filter.
#include "desktop/ui/icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "util/errors.h"

namespace halvane::desktop {

namespace {

// ---- Lanczos-3 resampling -------------------------------------------------------------------------------

double _lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-8) return 1.0;
    if (x >= 3.0) return 0.0;
    const double pi_x = M_PI * x;
    return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

// The taps of one axis: for every output pixel the first input pixel and the normalised weights. When
// reducing, the filter is widened by the reduction factor so that it also smooths (as Pillow does).
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // `width` weights per output pixel
    int width = 0;
};

Taps _taps(int in_size, int out_size) {
    const double scale = double(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 3.0 * filter_scale;
    Taps taps;
    taps.width = int(std::ceil(support)) * 2 + 1;
    taps.first.resize(out_size);
    taps.count.resize(out_size);
    taps.weights.assign(size_t(out_size) * taps.width, 0.0f);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, int(centre - support + 0.5));
        const int hi = std::min(in_size, int(centre + support + 0.5));
        double total = 0;
        std::vector<double> w(size_t(std::max(0, hi - lo)));
        for (int j = lo; j < hi; ++j) total += w[size_t(j - lo)] = _lanczos((j + 0.5 - centre) / filter_scale);
        taps.first[i] = lo;
        taps.count[i] = std::min(hi - lo, taps.width);
        for (int k = 0; k < taps.count[i]; ++k)
            taps.weights[size_t(i) * taps.width + k] = float(total != 0 ? w[size_t(k)] / total : 0);
    }
    return taps;
}

}  // namespace

QImage lanczos_resize(const QImage& image, int width, int height) {
    if (width <= 0 || height <= 0 || image.isNull()) return QImage();
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int in_w = source.width(), in_h = source.height();
    const Taps across = _taps(in_w, width), down = _taps(in_h, height);
    // Horizontal pass into floating-point premultiplied channels, then the vertical pass into the result.
    std::vector<float> middle(size_t(width) * in_h * 4);
    for (int y = 0; y < in_h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        float* out = &middle[size_t(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const float* w = &across.weights[size_t(x) * across.width];
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = 0; k < across.count[x]; ++k) {
                const QRgb p = row[across.first[x] + k];
                a += w[k] * qAlpha(p), r += w[k] * qRed(p), g += w[k] * qGreen(p), b += w[k] * qBlue(p);
            }
            out[4 * x] = a, out[4 * x + 1] = r, out[4 * x + 2] = g, out[4 * x + 3] = b;
        }
    }
    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    const auto clamp = [](float v, int top) { return std::clamp(int(std::lround(v)), 0, top); };
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(result.scanLine(y));
        const float* w = &down.weights[size_t(y) * down.width];
        for (int x = 0; x < width; ++x) {
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = 0; k < down.count[y]; ++k) {
                const float* p = &middle[(size_t(down.first[y] + k) * width + x) * 4];
                a += w[k] * p[0], r += w[k] * p[1], g += w[k] * p[2], b += w[k] * p[3];
            }
            // The filter's negative lobes over- and undershoot at edges: alpha is clamped, and the colour is
            // taken as it is at the unclamped alpha, so that an overshoot does not shift the hue.
            const int alpha = clamp(a, 255);
            const float factor = a > 0 ? alpha / a : 0.0f;
            row[x] = qRgba(clamp(r * factor, alpha), clamp(g * factor, alpha), clamp(b * factor, alpha), alpha);
        }
    }
    return result;
}

QImage fit_square(const QImage& image, int size) {
    if (image.isNull() || size <= 0) return QImage();
    const int longest = std::max(image.width(), image.height());
    if (longest <= size) return image.convertToFormat(QImage::Format_RGBA8888);
    const double factor = double(size) / longest;
    const int width = std::max(1, int(std::lround(image.width() * factor)));
    const int height = std::max(1, int(std::lround(image.height() * factor)));
    return lanczos_resize(image, width, height).convertToFormat(QImage::Format_RGBA8888);
}

namespace {

// ---- The icon set ---------------------------------------------------------------------------------------

struct Pt {
    double x, y;
};

// One icon being drawn: the painter on the large canvas and the grid-to-pixel mapping.
class Pen {
public:
    Pen(QPainter& painter, int canvas, const QColor& color) : _painter(painter), _scale(canvas / 24.0), _color(color) {}

    // A grid coordinate in canvas pixels: round half to even, so every build draws the same pixels.
    double at(double c) const { return std::nearbyint(c * _scale); }
    int stroke(double width) const { return std::max(1, int(std::nearbyint(width * _scale))); }

    // An open polyline (closed when it ends where it starts), rounded joints and caps. `flat` ends are for
    // the lines that end on a box's edge, where a rounded cap would stand out of the box.
    void line(std::initializer_list<Pt> points, double width = 1.8, bool flat = false) {
        std::vector<QPointF> mapped;
        for (const Pt& p : points) mapped.emplace_back(at(p.x), at(p.y));
        QPainterPath path(mapped.front());
        const bool closed = mapped.size() > 2 && mapped.front() == mapped.back();
        for (size_t i = 1; i < mapped.size() - (closed ? 1 : 0); ++i) path.lineTo(mapped[i]);
        if (closed) path.closeSubpath();
        _painter.strokePath(
            path, QPen(_color, stroke(width), Qt::SolidLine, flat ? Qt::FlatCap : Qt::RoundCap, Qt::RoundJoin));
    }

    // A rounded-rectangle outline whose stroke lies inside the rectangle.
    void box(double left, double top, double right, double bottom, double radius = 1.5) {
        const QRectF outer = _rect(left, top, right, bottom);
        const double w = stroke(1.7), r = std::nearbyint(radius * _scale);
        QPainterPath path;
        path.addRoundedRect(outer, r, r);
        const QRectF inner = outer.adjusted(w, w, -w, -w);
        if (inner.width() > 0 && inner.height() > 0) {
            const double ri = std::max(0.0, r - w);
            path.addRoundedRect(inner, ri, ri);
        }
        _painter.fillPath(path, _color);
    }

    // An ellipse outline inside the rectangle; a rectangle smaller than two strokes is a filled dot.
    void circle(double left, double top, double right, double bottom) {
        const QRectF outer = _rect(left, top, right, bottom);
        const double w = stroke(1.8);
        QPainterPath path;
        path.addEllipse(outer);
        const QRectF inner = outer.adjusted(w, w, -w, -w);
        if (inner.width() > 0 && inner.height() > 0) path.addEllipse(inner);
        _painter.fillPath(path, _color);
    }

    // The arc of the circle inscribed in (4, 4)–(20, 20) from 215° to 535° clockwise (y down). Qt counts
    // angles counter-clockwise in sixteenths of a degree, so both the start and the sweep change sign.
    void arc() {
        const double w = std::nearbyint(1.8 * _scale);
        const QRectF outer = _rect(4, 4, 20, 20);
        const QRectF centre_line = outer.adjusted(w / 2, w / 2, -w / 2, -w / 2);
        _painter.setPen(QPen(_color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        _painter.setBrush(Qt::NoBrush);
        _painter.drawArc(centre_line, -215 * 16, -320 * 16);
    }

private:
    // A grid rectangle given by its corner pixels, as the area those pixels cover (a pixel's centre is its
    // coordinate, so the lines, drawn through the coordinates, sit on the same positions).
    QRectF _rect(double left, double top, double right, double bottom) const {
        return QRectF(QPointF(at(left) - 0.5, at(top) - 0.5), QPointF(at(right) + 0.5, at(bottom) + 0.5));
    }

    QPainter& _painter;
    double _scale;
    QColor _color;
};

using Drawing = void (*)(Pen&);

void _local(Pen& d) {
    d.box(3, 4, 21, 19, 2);
    d.line({{3, 14}, {21, 14}}, 1.8, true);
    d.circle(16, 16, 17, 17);
}

const std::pair<const char*, Drawing> DRAWINGS[] = {
    {"overview",
     [](Pen& d) {
         d.line({{3, 11}, {12, 3}, {21, 11}});
         d.line({{5, 10}, {5, 21}, {10, 21}, {10, 15}, {14, 15}, {14, 21}, {19, 21}, {19, 10}});
     }},
    {"backup",
     [](Pen& d) {
         d.arc();
         d.line({{3, 4}, {3, 9}, {8, 9}});
         d.line({{8, 12}, {12, 16}, {16, 12}});
         d.line({{12, 8}, {12, 16}});
     }},
    {"history",
     [](Pen& d) {
         d.arc();
         d.line({{3, 4}, {3, 9}, {8, 9}});
         d.line({{12, 7}, {12, 12}, {16, 14}});
     }},
    {"refresh",
     [](Pen& d) {
         d.arc();
         d.line({{3, 4}, {3, 9}, {8, 9}});
     }},
    {"restore",
     [](Pen& d) {
         d.box(4, 11, 20, 21);
         d.line({{3, 15}, {8, 15}, {10, 18}, {14, 18}, {16, 15}, {21, 15}});
         d.line({{12, 12}, {12, 3}});
         d.line({{8, 7}, {12, 3}, {16, 7}});
     }},
    {"settings",
     [](Pen& d) {
         for (const auto& [y, x] : {std::pair{6.0, 8.0}, std::pair{12.0, 16.0}, std::pair{18.0, 10.0}}) {
             d.line({{3, y}, {x - 2, y}});
             d.line({{x + 2, y}, {21, y}});
             d.circle(x - 2, y - 2, x + 2, y + 2);
         }
     }},
    {"cloud",
     [](Pen& d) {
         d.line({{7, 19},
                 {5, 19},
                 {2, 17},
                 {2, 12},
                 {5, 9},
                 {8, 9},
                 {9, 5},
                 {13, 3},
                 {17, 5},
                 {18, 9},
                 {21, 10},
                 {23, 13},
                 {22, 17},
                 {20, 19},
                 {7, 19}});
     }},
    {"folder",
     [](Pen& d) {
         d.line({{3, 20}, {3, 5}, {10, 5}, {12, 8}, {21, 8}, {21, 20}, {3, 20}});
     }},
    {"file",
     [](Pen& d) {
         d.line({{5, 2}, {14, 2}, {20, 8}, {20, 22}, {5, 22}, {5, 2}});
         d.line({{14, 2}, {14, 8}, {20, 8}});
         d.line({{8, 13}, {16, 13}});
         d.line({{8, 17}, {14, 17}});
     }},
    {"clock",
     [](Pen& d) {
         d.circle(3, 3, 21, 21);
         d.line({{12, 6}, {12, 12}, {16, 14}});
     }},
    {"check",
     [](Pen& d) {
         d.line({{6, 12}, {10, 16}, {18, 8}}, 2);
     }},
    {"warning",
     [](Pen& d) {
         d.line({{12, 3}, {22, 21}, {2, 21}, {12, 3}});
         d.line({{12, 9}, {12, 14}});
         d.circle(11.4, 17, 12.6, 18.2);
     }},
    {"pause",
     [](Pen& d) {
         d.box(6, 4, 9, 20, 0.5);
         d.box(15, 4, 18, 20, 0.5);
     }},
    {"play",
     [](Pen& d) {
         d.line({{7, 3}, {21, 12}, {7, 21}, {7, 3}});
     }},
    {"stop", [](Pen& d) { d.box(5, 5, 19, 19, 2); }},
    {"trash",
     [](Pen& d) {
         d.line({{3, 6}, {21, 6}});
         d.line({{9, 6}, {9, 3}, {15, 3}, {15, 6}});
         d.line({{5, 6}, {6, 21}, {18, 21}, {19, 6}});
         d.line({{10, 10}, {10, 17}});
         d.line({{14, 10}, {14, 17}});
     }},
    {"edit",
     [](Pen& d) {
         d.line({{3, 21}, {4, 15}, {17, 2}, {22, 7}, {9, 20}, {3, 21}});
         d.line({{14, 5}, {19, 10}});
     }},
    {"shield",
     [](Pen& d) {
         d.line({{12, 2}, {21, 6}, {20, 14}, {17, 19}, {12, 22}, {7, 19}, {4, 14}, {3, 6}, {12, 2}});
         d.line({{8, 11}, {11, 14}, {16, 8}});
     }},
    {"verify",
     [](Pen& d) {
         d.circle(2, 2, 22, 22);
         d.line({{6, 12}, {10, 16}, {18, 8}}, 2);
     }},
    {"chevron",
     [](Pen& d) {
         d.line({{9, 5}, {16, 12}, {9, 19}});
     }},
    {"search",
     [](Pen& d) {
         d.circle(3, 3, 16, 16);
         d.line({{15, 15}, {22, 22}});
     }},
    {"local", _local},
    {"server",
     [](Pen& d) {
         _local(d);
         d.line({{3, 9}, {21, 9}}, 1.8, true);
     }},
    {"close",
     [](Pen& d) {
         d.line({{5, 5}, {19, 19}});
         d.line({{5, 19}, {19, 5}});
     }},
    {"download",
     [](Pen& d) {
         d.line({{12, 3}, {12, 16}});
         d.line({{7, 11}, {12, 16}, {17, 11}});
         d.line({{3, 16}, {3, 21}, {21, 21}, {21, 16}});
     }},
    {"arrowup",
     [](Pen& d) {
         d.line({{12, 21}, {12, 3}});
         d.line({{6, 9}, {12, 3}, {18, 9}});
     }},
};

Drawing _drawing(const std::string& name) {
    const bool known = std::find(ICON_NAMES.begin(), ICON_NAMES.end(), name) != ICON_NAMES.end();
    for (const auto& [key, drawing] : DRAWINGS)
        if (known && name == key) return drawing;
    throw ValueError("Unknown icon: " + name);
}

void _check_size(int size) {
    if (size < 8 || size > 256) throw ValueError("Icon size must be between 8 and 256 pixels");
}

// The icon at `pixels` × `pixels`, checked by the callers.
QImage _render(Drawing drawing, int pixels, const QColor& color) {
    QImage canvas(4 * pixels, 4 * pixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        Pen pen(painter, canvas.width(), color);
        drawing(pen);
    }
    return lanczos_resize(canvas, pixels, pixels).convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

QImage icon_bitmap(const std::string& name, int size, const QColor& color) {
    const Drawing drawing = _drawing(name);
    _check_size(size);
    return _render(drawing, size, color);
}

QIcon icon_image(const QWidget* widget, const std::string& name, int size, const QColor& color) {
    const Drawing drawing = _drawing(name);
    _check_size(size);
    const qreal ratio = widget ? widget->devicePixelRatioF() : qApp ? qApp->devicePixelRatio() : 1.0;
    QImage image = _render(drawing, std::max(1, int(std::lround(size * ratio))), color);
    image.setDevicePixelRatio(ratio);
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace halvane::desktop
