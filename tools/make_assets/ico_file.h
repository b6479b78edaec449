#pragma once
// A Windows icon file holding several sizes of one picture.

#include <QByteArray>
#include <QImage>
#include <QList>

// Small sizes as 32-bit DIBs with an AND mask (read everywhere), 256 px as PNG (as Windows does).
QByteArray ico_file(const QList<QImage>& images);
