// Draws the pictures compiled into the start-up window (G.png, L.png,
// Long.png, Group.png, background.png, top.jpg, exit.png) into the current
// directory. Not part of the build; the pictures are committed beside it.
// Rebuild them with:
//   g++ -std=c++17 -fPIC make_images.cpp -o make_images $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./make_images
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>

namespace {

// Each pair runs from dark to light for tile(). Blue belongs to the group pictures and teal to the
// longitudinal ones, and banner() blends from one to the other.
const QColor kBlue(36, 84, 160);
const QColor kBlueLight(88, 140, 214);
const QColor kTeal(22, 128, 120);
const QColor kTealLight(70, 184, 168);

// A new QImage holds undefined pixels, so the fill is what makes the area around the drawing
// transparent.
QImage blank(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

void tile(QPainter &p, const QRectF &r, const QColor &dark, const QColor &light)
{
    // The gradient follows the diagonal, so the light colour sits at the top left and the dark one
    // at the bottom right.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0.0, light);
    g.setColorAt(1.0, dark);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, r.width() * 0.18, r.height() * 0.18);
}

// Three heads and shoulders side by side: a group of subjects.
void people(QPainter &p, const QPointF &centre, double size, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    // Offsets are fractions of size. The outer figures are drawn at 0.8 scale, and first, so that
    // the middle one overlaps them.
    const double offsets[3] = {-0.34, 0.0, 0.34};
    const double scales[3] = {0.8, 1.0, 0.8};
    const int order[3] = {0, 2, 1};  // middle figure in front
    for (int k : order) {
        const double s = size * scales[k];
        // The smaller figures are moved down so that all three stand on nearly one line: the
        // middle body ends at 0.30 of size, an outer one at 0.2 * 0.35 + 0.8 * 0.3 = 0.31.
        const QPointF c(centre.x() + offsets[k] * size, centre.y() + (1.0 - scales[k]) * size * 0.35);
        QColor col = colour;
        if (k != 1)
            col.setAlpha(200);
        p.setBrush(col);
        p.drawEllipse(QPointF(c.x(), c.y() - s * 0.22), s * 0.16, s * 0.16);
        QPainterPath body;
        // Both control points lie straight above the ends of the base, so the curve peaks three
        // quarters of the way up to them, at 0.03 s below the centre. The head ends 0.06 s above
        // the centre, which leaves a gap as the neck.
        body.moveTo(c.x() - s * 0.27, c.y() + s * 0.3);
        body.cubicTo(c.x() - s * 0.27, c.y() - s * 0.06, c.x() + s * 0.27, c.y() - s * 0.06, c.x() + s * 0.27,
                     c.y() + s * 0.3);
        body.closeSubpath();
        p.drawPath(body);
    }
}

// Dots on an arrow: time points of one sequence.
void timeline(QPainter &p, double x0, double x1, double y, double radius, const QColor &colour)
{
    p.setPen(QPen(colour, radius * 0.7, Qt::SolidLine, Qt::RoundCap));
    // The line stops short of x1 so that its round cap, 0.35 radius long, stays hidden under the
    // arrow head.
    p.drawLine(QPointF(x0, y), QPointF(x1 - radius, y));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    QPainterPath head;
    head.moveTo(x1 + radius * 0.6, y);
    head.lineTo(x1 - radius * 1.2, y - radius * 1.2);
    head.lineTo(x1 - radius * 1.2, y + radius * 1.2);
    head.closeSubpath();
    p.drawPath(head);
    for (int i = 0; i < 3; ++i) {
        // The last dot is centred at x1 - 2.5 radius, so its edge stays 0.3 radius clear of the
        // arrow head's base at x1 - 1.2 radius.
        const double x = x0 + radius + i * (x1 - x0 - 3.5 * radius) / 2.0;
        p.drawEllipse(QPointF(x, y), radius, radius);
    }
}

void letter(QPainter &p, const QRectF &r, const QString &text, double pixelSize, const QColor &colour)
{
    QFont f("DejaVu Sans");
    f.setBold(true);
    // A size in pixels keeps the letter in proportion to the picture whatever the screen's
    // resolution; the fraction is cut off.
    f.setPixelSize(int(pixelSize));
    p.setFont(f);
    p.setPen(colour);
    p.drawText(r, Qt::AlignCenter, text);
}

QImage groupIcon(int n)
{
    QImage img = blank(n, n);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(n * 0.04, n * 0.04, n * 0.92, n * 0.92);
    tile(p, r, kBlue, kBlueLight);
    // The letter's box ends at 0.48 n, and the middle head starts at about 0.50 n, so the two do
    // not overlap.
    letter(p, QRectF(r.left(), r.top(), r.width(), n * 0.44), "G", n * 0.36, Qt::white);
    people(p, QPointF(n * 0.5, n * 0.72), n * 0.58, QColor(255, 255, 255));
    return img;
}

QImage longIcon(int n)
{
    QImage img = blank(n, n);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(n * 0.04, n * 0.04, n * 0.92, n * 0.92);
    tile(p, r, kTeal, kTealLight);
    letter(p, QRectF(r.left(), r.top() + n * 0.02, r.width(), n * 0.55), "L", n * 0.42, Qt::white);
    timeline(p, n * 0.16, n * 0.84, n * 0.72, n * 0.065, Qt::white);
    return img;
}

QImage groupPicture(int n)
{
    QImage img = blank(n, n);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    people(p, QPointF(n * 0.5, n * 0.55), n * 0.9, kBlue);
    return img;
}

QImage longPicture(int n)
{
    // The picture is half as high as it is wide, so y = 0.25 n is its middle: 32 of 64 pixels for
    // n = 128.
    QImage img = blank(n, n / 2);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    timeline(p, n * 0.08, n * 0.92, n * 0.25, n * 0.06, kTeal);
    return img;
}

QImage exitIcon(int n)
{
    QImage img = blank(n, n);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient's centre lies up and to the left of the disc's, which makes the button look lit
    // from there.
    QRadialGradient g(QPointF(n * 0.4, n * 0.35), n * 0.6);
    g.setColorAt(0.0, QColor(236, 92, 80));
    g.setColorAt(1.0, QColor(176, 32, 28));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(n * 0.04, n * 0.04, n * 0.92, n * 0.92));
    // Power symbol: an open ring and a bar.
    QPen pen(Qt::white, n * 0.09, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF ring(n * 0.28, n * 0.30, n * 0.44, n * 0.44);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. From 120
    // degrees a sweep of 300 ends at 60, leaving a gap of 60 degrees at the top for the bar.
    p.drawArc(ring, 120 * 16, 300 * 16);
    p.drawLine(QPointF(n * 0.5, n * 0.22), QPointF(n * 0.5, n * 0.50));
    return img;
}

QImage background(int w, int h)
{
    // Colour changes only down the picture: every row is uniform, which keeps
    // the file small.
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0.0, QColor(242, 246, 252));
    g.setColorAt(0.55, QColor(214, 228, 244));
    g.setColorAt(1.0, QColor(184, 206, 232));
    p.fillRect(img.rect(), g);
    return img;
}

QImage banner(int w, int h)
{
    // The format has no alpha channel, and the gradient covers every pixel, so no fill is needed
    // first.
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0.0, kBlue);
    g.setColorAt(1.0, kTeal);
    p.fillRect(img.rect(), g);
    letter(p, QRectF(0, 0, w, h), "ORVANE", h * 0.5, Qt::white);
    return img;
}

// A quality of -1 leaves the choice to Qt's default for the format. A failure is printed and
// returned, not thrown.
bool save(const QImage &img, const char *name, const char *format, int quality = -1)
{
    const bool ok = img.save(name, format, quality);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", name);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    // Drawing text needs Qt's font system, so the application object must exist before the first
    // picture.
    QGuiApplication app(argc, argv);
    bool ok = true;
    // The &= operator still makes every call after a failure, so one bad file does not hold back
    // the others; the exit code is 1 if any failed.
    ok &= save(groupIcon(100), "G.png", "PNG");
    ok &= save(longIcon(100), "L.png", "PNG");
    ok &= save(groupPicture(128), "Group.png", "PNG");
    ok &= save(longPicture(128), "Long.png", "PNG");
    ok &= save(exitIcon(32), "exit.png", "PNG");
    ok &= save(background(600, 300), "background.png", "PNG");
    ok &= save(banner(300, 48), "top.jpg", "JPG", 85);
    return ok ? 0 : 1;
}
