#include "window/ui_form.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow MainWindow;
    Ui_Form ui;
    ui.setupUi(&MainWindow);
    MainWindow.show();
    return app.exec();
}
