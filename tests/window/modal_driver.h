#pragma once
// Plays the user in front of the dialogs and message boxes that a command opens: it watches for
// each new modal widget, writes down what it showed, and answers it with the next planned action.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QWidget;

struct SeenModal {
    QString kind;             // "file dialog", "message box" or the class name of anything else
    QString title;
    QString text;             // of a message box
    QString directory;        // of a file dialog
    QStringList name_filters; // of a file dialog
    int options = -1;         // of a file dialog: its QFileDialog::Options
    int file_mode = -1;       // of a file dialog
    bool expected = true;     // false: no action was planned for it, and it was dismissed
};

class ModalDriver : public QObject {
    Q_OBJECT
public:
    enum class Action { ChooseFile, CancelDialog, PressButton, CloseTitleBar };

    ModalDriver();
    void choose_file(const QString& path) { plan_.append({Action::ChooseFile, path}); }
    void cancel_dialog() { plan_.append({Action::CancelDialog, {}}); }
    void press_button() { plan_.append({Action::PressButton, {}}); }
    void close_title_bar() { plan_.append({Action::CloseTitleBar, {}}); }

    // What the modal widgets showed, in order; clears the record.
    QList<SeenModal> take_seen();
    bool plan_done() const { return plan_.isEmpty(); }

private:
    struct Step {
        Action action;
        QString path;
    };
    void poll();
    void answer(QWidget* modal, SeenModal& seen);

    QTimer timer_;
    QList<Step> plan_;
    QList<SeenModal> seen_;
    QList<QPointer<QWidget>> answered_;
};
