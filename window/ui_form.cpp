#include "window/ui_form.h"

#include "merge/desktop.h"
#include "merge/merge_excl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <exception>
#include <iostream>

namespace {

// Every box gets a parent of its own that is never shown, so no box is tied to the main window.
void show_message(const QString& title, const QString& text)
{
    QMainWindow parent;
    QMessageBox::about(&parent, title, text);
}

void report_failure(const QString& cause)
{
    std::cerr << "合并失败：" << cause.toStdString() << std::endl;
    show_message(QStringLiteral("合并失败"), cause);
}

// The dialog opens in the desktop folder, written with forward slashes and no trailing slash. When
// the desktop cannot be determined the dialog opens wherever Qt falls back to.
QString desktop_start_folder()
{
    try {
        const QString folder = QString::fromStdString(merge::path_to_utf8(merge::desktop_folder()));
        return QDir::cleanPath(QDir::fromNativeSeparators(folder));
    } catch (const std::exception&) {
        return QString();
    }
}

} // namespace

void Ui_Form::setupUi(QMainWindow* Form)
{
    if (Form->objectName().isEmpty())
        Form->setObjectName(QString::fromUtf8("Form"));
    Form->resize(680, 480);
    Form->setMinimumSize(QSize(680, 480));
    Form->setMaximumSize(QSize(680, 480));
    QIcon icon;
    icon.addFile(QString::fromUtf8("icon.ico"), QSize(), QIcon::Normal, QIcon::Off);
    Form->setWindowIcon(icon);

    pushButton = new QPushButton(Form);
    pushButton->setObjectName(QString::fromUtf8("pushButton"));
    pushButton->setGeometry(QRect(510, 410, 101, 41));

    pushButton_1 = new QPushButton(Form);
    pushButton_1->setObjectName(QString::fromUtf8("pushButton_1"));
    pushButton_1->setGeometry(QRect(380, 410, 101, 41));
    QObject::connect(pushButton_1, &QPushButton::clicked, Form, [this] { get_filename(); });

    lineEdit = new QLineEdit(Form);
    lineEdit->setObjectName(QString::fromUtf8("lineEdit"));
    lineEdit->setGeometry(QRect(70, 410, 271, 41));
    lineEdit->setPlaceholderText(QString::fromUtf8("只支持excl文件"));
    // It shows what is merged; the file dialog is the one way to choose.
    lineEdit->setReadOnly(true);

    QFont font;
    font.setPointSize(11);
    Form->setFont(font);
    pushButton->setFont(font);

    label = new QLabel(Form);
    label->setObjectName(QString::fromUtf8("label"));
    label->setGeometry(QRect(110, 50, 441, 331));
    label->setPixmap(QPixmap(QString::fromUtf8("P1000775.JPG")));
    label->setScaledContents(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    label->setWordWrap(false);

    retranslateUi(Form);

    QObject::connect(pushButton, &QPushButton::clicked, Form, [this] { fun(); });
}

void Ui_Form::fun()
{
    show_message(QStringLiteral("开始合并"), QStringLiteral("即将开始,请耐心等待"));
    // Nothing may escape into Qt's event loop: a failed merge is told to the user, and the window
    // stays as it was.
    try {
        if (!filename)
            throw merge::Error(merge::ErrorKind::InvalidArgument, "请先选择文件");
        // The dialog returns forward slashes; messages name paths as the system writes them.
        merge::merge_excl(QDir::toNativeSeparators(*filename).toStdString());
    } catch (const std::exception& e) {  // merge::Error, with its message, among them
        report_failure(QString::fromUtf8(e.what()));
        return;
    }
    show_message(QStringLiteral("合并已完成"),
                 QStringLiteral("合并后的文件已保存至桌面的修改后.xls\n                            "));
}

void Ui_Form::retranslateUi(QMainWindow* Form)
{
    Form->setWindowTitle(QCoreApplication::translate("Form", "期货结算单合并工具"));
    pushButton->setText(QCoreApplication::translate("Form", "确定"));
    pushButton_1->setText(QCoreApplication::translate("Form", "选择文件"));
    label->setText(QString());
}

void Ui_Form::get_filename()
{
    filename = QFileDialog::getOpenFileName(nullptr, QStringLiteral("QFileDialog.getOpenFileName()"),
                                            desktop_start_folder(), QStringLiteral("EXCL文件 (*.xls)"));
    lineEdit->setText(*filename);
}
