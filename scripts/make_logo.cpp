// Draws the product's logo, assets/halvane.png: a cloud in the palette's blues with a white upward arrow,
// 256 × 256 RGBA on a transparent background. Run through scripts/make-logo.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_logo OUTPUT.png\n");
        return 2;
    }
    constexpr int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // The cloud: three puffs over a flat, rounded base, merged into one outline.
    QPainterPath cloud;
    cloud.addEllipse(QPointF(80, 146), 50, 50);
    QPainterPath puff;
    puff.addEllipse(QPointF(134, 110), 66, 66);
    cloud = cloud.united(puff);
    puff = QPainterPath();
    puff.addEllipse(QPointF(188, 144), 50, 50);
    cloud = cloud.united(puff);
    QPainterPath base;
    base.addRoundedRect(QRectF(30, 128, 208, 84), 42, 42);
    cloud = cloud.united(base).simplified();
    // The mark sits in the middle of the square.
    const QRectF bounds = cloud.boundingRect();
    painter.translate((size - bounds.width()) / 2 - bounds.left(), (size - bounds.height()) / 2 - bounds.top());

    QLinearGradient fill(bounds.topLeft(), bounds.bottomRight());
    fill.setColorAt(0.0, QColor("#2388ee"));  // blue
    fill.setColorAt(1.0, QColor("#2563eb"));  // blue2
    painter.fillPath(cloud, fill);

    // A soft light along the top of the puffs gives the flat shape some depth.
    QLinearGradient light(0, bounds.top(), 0, bounds.top() + bounds.height() * 0.6);
    light.setColorAt(0.0, QColor(255, 255, 255, 46));
    light.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillPath(cloud, light);

    // The upward arrow: what the client does with the files.
    const QPointF centre(bounds.center().x(), bounds.top() + bounds.height() * 0.60);
    QPen pen(Qt::white, 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawLine(QPointF(centre.x(), centre.y() + 40), QPointF(centre.x(), centre.y() - 34));
    const QPointF head[] = {
        {centre.x() - 30, centre.y() - 4}, {centre.x(), centre.y() - 34}, {centre.x() + 30, centre.y() - 4}};
    painter.drawPolyline(head, 3);
    painter.end();

    if (!image.convertToFormat(QImage::Format_RGBA8888).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
