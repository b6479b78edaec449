#pragma once
// The two pictures of the window, drawn from code so that they can be remade at any size.

#include <QImage>

// The window icon: three candlesticks on a rounded dark tile, size x size pixels.
QImage draw_icon(int size);

// The picture in the window: a stylised daily candlestick chart with its moving average and
// volume bars (red rises, green falls, as Chinese trading screens show them).
QImage draw_chart(int width, int height);
