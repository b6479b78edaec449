#include "window/ui_form.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[])
{
#ifdef _WIN32
    // At 150 % display scaling the fixed-size window grows with its texts, by 1.5 and not rounded
    // to 2. Windows only: on X11 Qt would scale by the screen's physical size instead.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication app(argc, argv);
    QMainWindow MainWindow;
    Ui_Form ui;
    ui.setupUi(&MainWindow);
    MainWindow.show();
    return app.exec();
}
