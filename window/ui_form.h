#pragma once
// The one window of the program, built the way generated window code builds it: setupUi places the
// widgets, retranslateUi sets their texts, and the two commands sit beside them.

#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;

class Ui_Form {
public:
    QPushButton* pushButton = nullptr;    // 确定: runs the merge
    QPushButton* pushButton_1 = nullptr;  // 选择文件: opens the file dialog
    QLineEdit* lineEdit = nullptr;        // shows the chosen path; never read
    QLabel* label = nullptr;              // the picture
    // The path from the last file choice; empty after a cancelled dialog, no value before any choice.
    std::optional<QString> filename;

    void setupUi(QMainWindow* Form);
    void fun();
    void retranslateUi(QMainWindow* Form);
    void get_filename();
};
