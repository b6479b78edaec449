/*
 * Answers modal dialogs from a queue of planned steps while the test that opened them is blocked.
 * A modal dialog runs its own event loop, in which the timer still fires, so poll() gets its turn
 * there: it notes what the widget shows, has answer() carry out the next step, and then adds the
 * note to the record. Steps must therefore be queued before the click that opens the dialog. A
 * widget that finds the queue empty is dismissed and marked as not expected.
 */
#include "modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

ModalDriver::ModalDriver()
{
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::poll);
    timer_.start(10);
}

QList<SeenModal> ModalDriver::take_seen()
{
    QList<SeenModal> seen;
    seen.swap(seen_);
    return seen;
}

void ModalDriver::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    // A QPointer turns null when its widget is destroyed, so a new dialog that happens to get the
    // same address is not taken for an answered one.
    for (const QPointer<QWidget>& done : answered_) {
        if (done == modal)
            return;  // answered, still closing
    }
    // Entered before answering, so that a poll during the answer does not use up a second step on
    // the same widget.
    answered_.append(modal);

    SeenModal seen;
    seen.title = modal->windowTitle();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        seen.kind = QStringLiteral("file dialog");
        seen.directory = dialog->directory().absolutePath();
        seen.name_filters = dialog->nameFilters();
        seen.options = int(dialog->options());
        seen.file_mode = int(dialog->fileMode());
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.kind = QStringLiteral("message box");
        seen.text = box->text();
    } else {
        seen.kind = QString::fromLatin1(modal->metaObject()->className());
    }
    answer(modal, seen);
    seen_.append(seen);
}

void ModalDriver::answer(QWidget* modal, SeenModal& seen)
{
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (plan_.isEmpty()) {
        // Nothing planned: dismiss it so that the test fails on the record instead of hanging.
        seen.expected = false;
        if (auto* d = qobject_cast<QDialog*>(modal))
            d->reject();
        else
            modal->close();
        return;
    }
    // The step is used up even if the widget is of the wrong kind; the widget is then closed, so
    // the test goes on and finds expected false.
    const Step step = plan_.takeFirst();
    switch (step.action) {
    case Action::ChooseFile:
        seen.expected = dialog != nullptr;
        if (dialog) {
            // Typed into the file-name field, as a user would: selectFile() leaves that field alone
            // while it has the focus.
            dialog->selectFile(step.path);
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(step.path);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept checks the file, as its Open button does
        } else {
            modal->close();
        }
        return;
    case Action::CancelDialog:
        seen.expected = dialog != nullptr;
        if (dialog)
            dialog->reject();
        else
            modal->close();
        return;
    case Action::PressButton:
        // A box with several buttons counts as unexpected, because the step does not say which one
        // to press.
        seen.expected = box != nullptr && box->buttons().size() == 1;
        if (seen.expected)
            box->buttons().first()->click();
        else
            modal->close();
        return;
    case Action::CloseTitleBar:
        seen.expected = box != nullptr;
        modal->close();  // what the title bar's close control sends
        return;
    }
}
