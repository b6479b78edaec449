#include "window/ui_form.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    // At 150 % display scaling the fixed-size window grows with its texts, by 1.5 and not
    // rounded to 2.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QMainWindow MainWindow;
    Ui_Form ui;
    ui.setupUi(&MainWindow);
    MainWindow.show();
    return app.exec();
}
