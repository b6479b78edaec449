/*
 * Paints two pictures with QPainter and returns them as images, writing no files. The icon is laid
 * out in a fixed 256-unit square and scaled to the requested size, while the chart derives its
 * panels from the given width and height. The chart's data comes from a seeded generator:
 * price_series turns its numbers into candles, and their lowest low and highest high set the
 * vertical price scale. Candles and volume bars are painted first and the average line last, so
 * the line lies on top.
 */
#include "drawings.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

const QColor rise_red(229, 72, 77);
const QColor fall_green(47, 177, 112);
const QColor average_gold(240, 180, 41);

// volume is a fraction of the volume panel's height, from 0.4 to just under 1, not a traded
// quantity.
struct Candle {
    double open, close, high, low, volume;
};

// A fixed linear congruential generator: the same chart on every machine and every Qt version.
class Lcg {
public:
    double next()  // in [0, 1)
    {
        // Unsigned overflow wraps, which supplies the modulus of 2^64.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits fit a double exactly, so the quotient cannot round up to 1.
        return double(state_ >> 11) / double(1ULL << 53);
    }

private:
    unsigned long long state_ = 20260701;
};

// Each candle opens at the previous close, the first at 100. Four numbers are drawn per candle,
// for close, high, low and volume in that order; adding or moving a draw changes the rest of the
// series.
QVector<Candle> price_series(int count)
{
    Lcg random;
    QVector<Candle> candles;
    double price = 100;
    for (int i = 0; i < count; ++i) {
        // The drift swings between -0.65 and 1.15, so prices climb over a full wave; the noise
        // added to it below spans -2 to 2.
        const double trend = 0.9 * std::sin(i / 6.0) + 0.25;
        const double open = price;
        const double close = open + trend + (random.next() - 0.5) * 4.0;
        const double high = std::max(open, close) + random.next() * 1.6;
        const double low = std::min(open, close) - random.next() * 1.6;
        candles.append({open, close, high, low, 0.4 + random.next() * 0.6});
        price = close;
    }
    return candles;
}

} // namespace

QImage draw_icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the area outside the rounded tile is not painted
    // later.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are in 256ths of the icon: at size 16 the 12-unit wick becomes 0.75
    // pixel wide.
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 0, 256);
    tile.setColorAt(0, QColor(34, 52, 92));
    tile.setColorAt(1, QColor(14, 22, 40));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

    struct Stick {
        double x, top, bottom, body_top, body_bottom;
        QColor colour;
    };
    const Stick sticks[] = {
        {64, 70, 200, 92, 170, fall_green},
        {128, 40, 176, 60, 140, rise_red},
        {192, 24, 130, 38, 110, rise_red},
    };
    for (const Stick& s : sticks) {
        p.setPen(QPen(s.colour, 12, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s.x, s.top), QPointF(s.x, s.bottom));
        p.setPen(Qt::NoPen);
        p.setBrush(s.colour);
        p.drawRoundedRect(QRectF(s.x - 24, s.body_top, 48, s.body_bottom - s.body_top), 6, 6);
    }
    p.setPen(QPen(average_gold, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without this the brush left by the last stick would fill the area under the curve.
    p.setBrush(Qt::NoBrush);
    QPainterPath average;
    average.moveTo(28, 214);
    average.cubicTo(90, 200, 150, 150, 228, 82);
    p.drawPath(average);
    return image;
}

QImage draw_chart(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, 0, height);
    background.setColorAt(0, QColor(20, 30, 52));
    background.setColorAt(1, QColor(10, 15, 28));
    p.fillRect(image.rect(), background);

    const double margin = width * 0.05;
    // The price panel spans 7 % to 69 % of the height and the volume panel 76 % to 93 %.
    const QRectF prices(margin, height * 0.07, width - 2 * margin, height * 0.62);
    const QRectF volumes(margin, height * 0.76, width - 2 * margin, height * 0.17);

    p.setPen(QPen(QColor(255, 255, 255, 28), 1));
    for (int i = 0; i <= 6; ++i) {
        const double y = prices.top() + prices.height() * i / 6;
        p.drawLine(QPointF(prices.left(), y), QPointF(prices.right(), y));
    }
    for (int i = 0; i <= 8; ++i) {
        const double x = prices.left() + prices.width() * i / 8;
        p.drawLine(QPointF(x, prices.top()), QPointF(x, volumes.bottom()));
    }
    p.drawLine(QPointF(volumes.left(), volumes.top()), QPointF(volumes.right(), volumes.top()));

    const QVector<Candle> candles = price_series(40);
    // Needs at least one candle, which the fixed count of 40 gives.
    double low = candles[0].low, high = candles[0].high;
    for (const Candle& c : candles) {
        low = std::min(low, c.low);
        high = std::max(high, c.high);
    }
    const double slot = prices.width() / candles.size();
    // Centres a candle in its slot: at width 882 a slot is 19.845 pixels and candle 0 sits at x =
    // 54.02.
    const auto x_of = [&](int i) { return prices.left() + slot * (i + 0.5); };
    // Image y grows downwards, so the lowest low maps to the panel's bottom and the highest high
    // to its top. The two must differ, or this divides by zero.
    const auto y_of = [&](double price) {
        return prices.bottom() - (price - low) / (high - low) * prices.height();
    };

    for (int i = 0; i < candles.size(); ++i) {
        const Candle& c = candles[i];
        const QColor colour = c.close >= c.open ? rise_red : fall_green;
        const double x = x_of(i);
        p.setPen(QPen(colour, std::max(1.0, slot * 0.12)));
        p.drawLine(QPointF(x, y_of(c.high)), QPointF(x, y_of(c.low)));
        const double top = y_of(std::max(c.open, c.close));
        const double bottom = y_of(std::min(c.open, c.close));
        // The minimum height of 2 keeps a candle visible when open and close are equal or nearly
        // so.
        const QRectF body(x - slot * 0.34, top, slot * 0.68, std::max(2.0, bottom - top));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRect(body);

        QColor bar = colour;
        bar.setAlpha(150);
        p.setBrush(bar);
        const double bar_height = volumes.height() * c.volume;
        p.drawRect(QRectF(x - slot * 0.34, volumes.bottom() - bar_height, slot * 0.68, bar_height));
    }

    // Five-day moving average of the close.
    QPainterPath average;
    // Index 4 is the first with five closes behind it, so the line starts at the fifth candle.
    for (int i = 4; i < candles.size(); ++i) {
        double sum = 0;
        for (int k = i - 4; k <= i; ++k)
            sum += candles[k].close;
        const QPointF point(x_of(i), y_of(sum / 5));
        if (i == 4)
            average.moveTo(point);
        else
            average.lineTo(point);
    }
    p.setPen(QPen(average_gold, std::max(2.0, width / 300.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(average);
    return image;
}
