// make_assets <folder>: writes icon.ico and P1000775.JPG, the images the window reads from its
// working directory.

#include "drawings.h"
#include "ico_file.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

// Returns 0 when both files are written, 1 when one cannot be, and 2 for a wrong argument count.
// An icon already written stays in place if the picture then fails.
int main(int argc, char* argv[])
{
    // Must come before the QGuiApplication constructor, which reads it. Offscreen lets the tool
    // run without a display; a value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after construction because Qt removes the options it recognises from argc.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_assets <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));

    QList<QImage> icons;
    for (int size : {16, 24, 32, 48, 64, 256})
        icons.append(draw_icon(size));
    QFile icon(folder.filePath(QStringLiteral("icon.ico")));
    if (!icon.open(QIODevice::WriteOnly) || icon.write(ico_file(icons)) < 0) {
        std::fprintf(stderr, "make_assets: cannot write %s\n", qPrintable(icon.fileName()));
        return 1;
    }
    icon.close();

    const QString picture = folder.filePath(QStringLiteral("P1000775.JPG"));
    if (!draw_chart(882, 662).save(picture, "JPEG", 90)) {
        std::fprintf(stderr, "make_assets: cannot write %s\n", qPrintable(picture));
        return 1;
    }
    return 0;
}
