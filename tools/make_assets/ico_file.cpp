/*
 * Packs images into one icon file held in memory: a directory first, then the image data. Each
 * image is encoded before the directory is written, because a directory entry states the size and
 * offset of its data. Entries and payloads must therefore keep the same order. The put functions
 * append integers low byte first, whatever the machine's own byte order.
 */
#include "ico_file.h"

#include <QBuffer>

namespace {

void put_u8(QByteArray& out, quint8 v) { out.append(char(v)); }
void put_u16(QByteArray& out, quint16 v)
{
    put_u8(out, quint8(v));
    put_u8(out, quint8(v >> 8));
}
// The low half goes first: 0x01020304 is written as 04 03 02 01.
void put_u32(QByteArray& out, quint32 v)
{
    put_u16(out, quint16(v));
    put_u16(out, quint16(v >> 16));
}

// The payload is a complete PNG file, signature included, with no DIB header or mask.
QByteArray png_payload(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// BITMAPINFOHEADER, then the colour rows bottom-up in BGRA, then the 1-bit AND mask bottom-up
// (rows padded to 32 bits); the header's height counts both.
QByteArray dib_payload(const QImage& source)
{
    // Gives one known 32-bit layout with colours not premultiplied by alpha; draw_icon delivers
    // premultiplied ones.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    QByteArray out;
    put_u32(out, 40);
    put_u32(out, quint32(w));
    put_u32(out, quint32(2 * h));
    put_u16(out, 1);   // planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, 0);   // BI_RGB
    put_u32(out, 0);   // image size: may be 0 for BI_RGB
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            put_u8(out, quint8(qBlue(row[x])));
            put_u8(out, quint8(qGreen(row[x])));
            put_u8(out, quint8(qRed(row[x])));
            put_u8(out, quint8(qAlpha(row[x])));
        }
    }
    // One bit per pixel, rounded up to whole 4-byte units: width 16 takes 4 bytes, width 48 takes
    // 8.
    const int mask_row_bytes = ((w + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray mask(mask_row_bytes, '\0');
        for (int x = 0; x < w; ++x) {
            // A set bit marks a fully transparent pixel; partly transparent ones stay clear. The
            // leftmost pixel is the highest bit, so x = 10 sets 0x20 in byte 1.
            if (qAlpha(row[x]) == 0)
                mask[x / 8] = char(quint8(mask[x / 8]) | (0x80 >> (x % 8)));
        }
        out.append(mask);
    }
    return out;
}

} // namespace

QByteArray ico_file(const QList<QImage>& images)
{
    QList<QByteArray> payloads;
    for (const QImage& image : images)
        payloads.append(image.width() >= 256 ? png_payload(image) : dib_payload(image));

    QByteArray out;
    put_u16(out, 0);  // reserved
    put_u16(out, 1);  // type: icon
    put_u16(out, quint16(images.size()));
    // The data starts after the 6-byte header and one 16-byte entry per image: with six images the
    // first payload is at 102.
    quint32 offset = quint32(6 + 16 * images.size());
    for (int i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        // The field is a single byte, so 256 does not fit.
        put_u8(out, quint8(image.width() >= 256 ? 0 : image.width()));  // 0 means 256
        put_u8(out, quint8(image.height() >= 256 ? 0 : image.height()));
        put_u8(out, 0);   // no palette
        put_u8(out, 0);   // reserved
        put_u16(out, 1);  // planes
        put_u16(out, 32); // bits per pixel
        put_u32(out, quint32(payloads[i].size()));
        put_u32(out, offset);
        offset += quint32(payloads[i].size());
    }
    for (const QByteArray& payload : payloads)
        out.append(payload);
    return out;
}
