// The window as the user meets it: its construction, then both commands driven through the real
// file dialog and message boxes, merging a workbook that xlwt wrote.

#include "modal_driver.h"
#include "window/ui_form.h"

#include "merge/desktop.h"
#include "merge/merge_excl.h"

#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Builds the merge window in this process and checks its layout, its focus order and both of its
// commands. The setup comes first: it points the user's home at a temporary folder, finds the
// desktop there, makes the assets folder current and creates the one ModalDriver that the command
// tests share. Such a test plans its answers, clicks, and then takes the record of what the
// dialogs showed; planning must come first because the click returns only when the command is
// over. Tests that would write to the desktop are skipped when it lies outside the temporary home.
const QString start_title = QStringLiteral("开始合并");
const QString start_text = QStringLiteral("即将开始,请耐心等待");
const QString done_title = QStringLiteral("合并已完成");
// The 28 trailing spaces belong to the expected text: 20 characters, the line feed and the padding
// make the 49 checked further down.
const QString done_text = QStringLiteral("合并后的文件已保存至桌面的修改后.xls\n") + QString(28, QLatin1Char(' '));
const QString failure_title = QStringLiteral("合并失败");

QString fixture(const char* name)
{
    return QStringLiteral(SM_SOURCE_DIR "/tests/fixtures/window/") + QString::fromLatin1(name);
}

QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a comparison means something only after the
    // copy that made the file has been verified.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What merge_excl itself says about a path, so that the failure box can be held to it.
QString merge_failure(const QString& path)
{
    try {
        // This runs the real merge. If it succeeds the function returns an empty string, which the
        // caller refuses as an expected cause.
        merge::merge_excl(path.toStdString());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The main window exactly as the program's entry point builds it.
struct Window {
    // Declared before the constructor's work needs it: setupUi places its widgets on a form that
    // already exists.
    QMainWindow form;
    Ui_Form ui;
    Window() { ui.setupUi(&form); }
};

// Captures what is written to std::cerr while it lives.
class ErrorStream {
public:
    // rdbuf() installs the new buffer and returns the previous one. captured_ is declared first,
    // so it exists by the time its buffer is handed out.
    ErrorStream() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
    // Runs before the members are destroyed, so std::cerr never points at a dead buffer.
    ~ErrorStream() { std::cerr.rdbuf(old_); }
    QString text() const { return QString::fromStdString(captured_.str()); }

private:
    std::ostringstream captured_;
    std::streambuf* old_;
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before the test functions, which then run in the order declared here. A
    // slot ending in _data supplies the rows for the slot of the same name without the ending.
    void initTestCase();
    void window_is_built_as_laid_out();
    void widgets_are_placed_in_creation_order_data();
    void widgets_are_placed_in_creation_order();
    void picture_fills_the_label();
    void keyboard_focus_follows_creation_order();
    void missing_images_leave_the_window_whole();
    void chosen_workbook_is_merged_again_on_each_click();
    void chosen_result_on_the_desktop_is_never_written();
    void failure_is_reported_and_window_stays_usable_data();
    void failure_is_reported_and_window_stays_usable();

private:
    void click_and_answer(QPushButton* button);
    QString output_path() const { return desktop_ + QStringLiteral("/修改后.xls"); }

    QTemporaryDir home_;
    QString desktop_;
    // Stays false until the setup has found the desktop inside the temporary home; while false,
    // the tests that drive commands skip themselves.
    bool desktop_is_temporary_ = false;
    QString assets_ = QStringLiteral(SM_SOURCE_DIR "/assets");
    std::unique_ptr<ModalDriver> driver_;
};

void WindowTest::initTestCase()
{
    QVERIFY(home_.isValid());
    // The merge writes to the running user's desktop: make the running user's home a temporary one.
    const QString home = home_.path();
    // The environment must be changed before the desktop folder is asked for below, or the answer
    // would be the real user's.
    qputenv("HOME", home.toUtf8());
    qputenv("USERPROFILE", QDir::toNativeSeparators(home).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    // With an inherited value gone, the user-dirs.dirs written below is what names the desktop.
    qunsetenv("XDG_DESKTOP_DIR");
    QVERIFY(QDir(home).mkpath(QStringLiteral(".config")));
    QFile dirs(home + QStringLiteral("/.config/user-dirs.dirs"));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    // $HOME is written literally, for whoever reads the file to expand; the escapes are the UTF-8
    // bytes of the folder's name.
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/\xE6\xA1\x8C\xE9\x9D\xA2\"\n");  // $HOME/桌面, as a Chinese desktop names it
    // Closing flushes the text to disk before the desktop lookup that may read it.
    dirs.close();

    // Asks the merge code itself, so the tests look for the result in the folder it will be
    // written to.
    desktop_ = QDir::cleanPath(
        QDir::fromNativeSeparators(QString::fromStdString(merge::path_to_utf8(merge::desktop_folder()))));
    // Where the desktop does not follow the home folder (Windows' known folder), the commands are
    // not driven: they would write to the real desktop.
    desktop_is_temporary_ = desktop_.startsWith(QDir::cleanPath(home));
    // The folder is created only inside the temporary home; a real desktop is left alone.
    if (desktop_is_temporary_)
        QVERIFY(QDir().mkpath(desktop_));
    // The window loads its images by relative name, so the current folder decides whether it finds
    // them.
    QVERIFY(QDir::setCurrent(assets_));
    driver_ = std::make_unique<ModalDriver>();
}

void WindowTest::click_and_answer(QPushButton* button)
{
    // The click is delivered synchronously and the command's dialogs run their own event loops
    // inside it. The driver answers them from there, so when this line returns the command has
    // finished.
    QTest::mouseClick(button, Qt::LeftButton);
    // A failure here returns from this helper only; the calling test goes on, with the failure
    // already recorded.
    QVERIFY2(driver_->plan_done(), "a planned dialog or box did not appear");
}

void WindowTest::window_is_built_as_laid_out()
{
    Window w;
    QCOMPARE(w.form.objectName(), QStringLiteral("Form"));
    QCOMPARE(w.form.size(), QSize(680, 480));
    QCOMPARE(w.form.minimumSize(), QSize(680, 480));
    // Minimum and maximum equal to the size mean the user cannot resize the window.
    QCOMPARE(w.form.maximumSize(), QSize(680, 480));
    QCOMPARE(w.form.windowTitle(), QStringLiteral("期货结算单合并工具"));
    QVERIFY(!w.form.windowIcon().isNull());
    QVERIFY2(w.form.windowIcon().availableSizes().size() >= 3, "icon.ico holds several sizes");
    QCOMPARE(w.form.font().pointSize(), 11);
    // Only the point size departs from the application's default font.
    QCOMPARE(w.form.font().family(), QFont().family());

    QVERIFY(!w.form.centralWidget());
    QVERIFY(w.form.findChildren<QMenuBar*>().isEmpty());
    QVERIFY(w.form.findChildren<QToolBar*>().isEmpty());
    QVERIFY(w.form.findChildren<QStatusBar*>().isEmpty());
    QVERIFY(w.form.findChildren<QDockWidget*>().isEmpty());

    // Qt keeps direct children in the order they were created, as long as none is raised or
    // lowered, so comparing the lists checks the creation order and that there is no further child
    // widget.
    const QList<QWidget*> children = w.form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const QList<QWidget*> expected = {w.ui.pushButton, w.ui.pushButton_1, w.ui.lineEdit, w.ui.label};
    QCOMPARE(children, expected);

    QVERIFY(!w.ui.filename.has_value());
    QVERIFY(w.ui.lineEdit->text().isEmpty());
    QCOMPARE(w.ui.lineEdit->placeholderText(), QStringLiteral("只支持excl文件"));
    QVERIFY(w.ui.lineEdit->isReadOnly());

    QVERIFY(!w.ui.label->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(w.ui.label->hasScaledContents());
    QCOMPARE(w.ui.label->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    QVERIFY(!w.ui.label->wordWrap());
    QVERIFY(w.ui.label->text().isEmpty());

    // The 11-point font is set on the OK button itself; the others have it from the window.
    QVERIFY(w.ui.pushButton->testAttribute(Qt::WA_SetFont));
    QVERIFY(!w.ui.pushButton_1->testAttribute(Qt::WA_SetFont));
    QVERIFY(!w.ui.lineEdit->testAttribute(Qt::WA_SetFont));
    QVERIFY(!w.ui.label->testAttribute(Qt::WA_SetFont));
}

void WindowTest::widgets_are_placed_in_creation_order_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("class_name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    // The first value is an index into the widgets array of the test below; rows and array must
    // keep the same order.
    QTest::newRow("OK button") << 0 << "pushButton" << "QPushButton" << QRect(510, 410, 101, 41) << "确定";
    QTest::newRow("choose-file button") << 1 << "pushButton_1" << "QPushButton" << QRect(380, 410, 101, 41) << "选择文件";
    QTest::newRow("path field") << 2 << "lineEdit" << "QLineEdit" << QRect(70, 410, 271, 41) << "";
    QTest::newRow("picture label") << 3 << "label" << "QLabel" << QRect(110, 50, 441, 331) << "";
}

void WindowTest::widgets_are_placed_in_creation_order()
{
    QFETCH(int, index);
    QFETCH(QString, object_name);
    QFETCH(QString, class_name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    Window w;
    QWidget* const widgets[] = {w.ui.pushButton, w.ui.pushButton_1, w.ui.lineEdit, w.ui.label};
    QWidget* widget = widgets[index];
    QCOMPARE(widget->parentWidget(), &w.form);
    QCOMPARE(widget->objectName(), object_name);
    // The meta-object gives the exact class, so a subclass with its own Q_OBJECT would fail here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), class_name);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->font().pointSize(), 11);
    // Button, line edit and label each have a "text" property, so one check serves all three
    // without a cast.
    QCOMPARE(widget->property("text").toString(), text);
}

void WindowTest::picture_fills_the_label()
{
    Window w;
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    const QImage shown = w.ui.label->grab().toImage();
    // Scaling without an aspect mode stretches the picture to the given size, as a label with
    // scaled contents does.
    const QImage picture = QImage(QStringLiteral("P1000775.JPG")).scaled(shown.size());
    // Checked before the sampling, because the fixed points below assume this size. On a display
    // scaled to 2 the grab would have twice as many pixels each way and fail here.
    QCOMPARE(shown.size(), QSize(441, 331));
    // Corners and centre of the label show the corners and centre of the stretched picture.
    for (const QPoint& at : {QPoint(2, 2), QPoint(438, 2), QPoint(2, 328), QPoint(438, 328), QPoint(220, 165)}) {
        const QColor a = shown.pixelColor(at);
        const QColor b = picture.pixelColor(at);
        // The three channel differences are summed, to allow for different scaling filters: 19 in
        // each gives 57 and passes, 20 in each gives 60 and fails.
        QVERIFY2(qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) < 60,
                 qPrintable(QStringLiteral("at %1,%2").arg(at.x()).arg(at.y())));
    }
}

void WindowTest::keyboard_focus_follows_creation_order()
{
    Window w;
    w.form.show();
    // Focus belongs to the active window; without activation focusWidget() could be null and the
    // key presses would have no target.
    QApplication::setActiveWindow(&w.form);
    QVERIFY(QTest::qWaitForWindowActive(&w.form));
    w.ui.pushButton->setFocus(Qt::OtherFocusReason);
    QCOMPARE(QApplication::focusWidget(), w.ui.pushButton);
    // The third Tab wraps round to the first button, which shows that the label takes no part in
    // the chain.
    const QList<QWidget*> order = {w.ui.pushButton_1, w.ui.lineEdit, w.ui.pushButton};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    QCOMPARE(w.ui.label->focusPolicy(), Qt::NoFocus);
}

void WindowTest::missing_images_leave_the_window_whole()
{
    QTemporaryDir empty;
    QVERIFY(QDir::setCurrent(empty.path()));
    Window w;
    // The images are looked up while the window is being built, so the assets folder can be
    // restored at once; later tests rely on it.
    QVERIFY(QDir::setCurrent(assets_));
    QVERIFY(w.form.windowIcon().availableSizes().isEmpty());
    QVERIFY(w.ui.label->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(w.form.windowTitle(), QStringLiteral("期货结算单合并工具"));
    QCOMPARE(w.ui.pushButton->text(), QStringLiteral("确定"));
    QCOMPARE(w.ui.pushButton_1->text(), QStringLiteral("选择文件"));
    QCOMPARE(w.ui.label->geometry(), QRect(110, 50, 441, 331));
}

void WindowTest::chosen_workbook_is_merged_again_on_each_click()
{
    if (!desktop_is_temporary_)
        QSKIP("the desktop folder is not the test's own");
    // A folder and a file name in Chinese, with spaces.
    QTemporaryDir work;
    const QString folder = work.path() + QStringLiteral("/交易 结算单");
    QVERIFY(QDir().mkpath(folder));
    const QString chosen = folder + QStringLiteral("/结算单 2026年7月.xls");
    QVERIFY(QFile::copy(fixture("statement.xls"), chosen));
    const QByteArray chosen_bytes = file_bytes(chosen);
    // An older result would make the existence checks below pass without a merge.
    QFile::remove(output_path());

    Window w;
    w.form.show();

    driver_->choose_file(chosen);
    click_and_answer(w.ui.pushButton_1);
    QList<SeenModal> seen = driver_->take_seen();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].kind, QStringLiteral("file dialog"));
    QCOMPARE(seen[0].title, QStringLiteral("QFileDialog.getOpenFileName()"));
    QCOMPARE(seen[0].directory, desktop_);
    QCOMPARE(seen[0].name_filters, QStringList{QStringLiteral("EXCL文件 (*.xls)")});
    QCOMPARE(seen[0].options, 0);
    QCOMPARE(seen[0].file_mode, int(QFileDialog::ExistingFile));
    QCOMPARE(w.ui.lineEdit->text(), chosen);
    QVERIFY(w.ui.filename.has_value());
    QCOMPARE(*w.ui.filename, chosen);

    // Typing into the field changes neither it nor what gets merged.
    w.ui.lineEdit->setFocus(Qt::OtherFocusReason);
    // Select all, delete, then type: each would change an editable field.
    QTest::keyClick(w.ui.lineEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w.ui.lineEdit, Qt::Key_Backspace);
    QTest::keyClicks(w.ui.lineEdit, QStringLiteral("/nowhere/other.xls"));
    QCOMPARE(w.ui.lineEdit->text(), chosen);

    for (int run = 0; run < 2; ++run) {
        // Removed in each round, so the second click has to write the file anew.
        QFile::remove(output_path());
        if (run == 0)
            driver_->press_button();
        else
            driver_->close_title_bar();  // closing the start message any way goes on with the merge
        // The second planned answer is for the closing message, which appears within the same
        // click.
        driver_->press_button();
        click_and_answer(w.ui.pushButton);
        seen = driver_->take_seen();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].kind, QStringLiteral("message box"));
        QCOMPARE(seen[0].title, start_title);
        QCOMPARE(seen[0].text, start_text);
        QCOMPARE(seen[1].kind, QStringLiteral("message box"));
        QCOMPARE(seen[1].title, done_title);
        QCOMPARE(seen[1].text, done_text);
        QCOMPARE(seen[1].text.size(), 49);
        QVERIFY2(QFile::exists(output_path()), qPrintable(QStringLiteral("run %1").arg(run)));
    }
    QCOMPARE(w.ui.lineEdit->text(), chosen);
    QCOMPARE(*w.ui.filename, chosen);
    // The merge only reads the chosen workbook; its bytes must be the same after two runs.
    QCOMPARE(file_bytes(chosen), chosen_bytes);

#ifdef SM_SYSTEM_PYTHON
    // Read the result back with xlrd: the two fills of rb2610 are one row now.
    QProcess xlrd;
    xlrd.start(QStringLiteral(SM_SYSTEM_PYTHON),
               {QStringLiteral("-c"),
                QStringLiteral("import sys, xlrd\n"
                               "s = xlrd.open_workbook(sys.argv[1]).sheet_by_name('成交明细')\n"
                               "print(s.cell_value(10, 3), s.cell_value(10, 7), s.cell_value(11, 3))"),
                output_path()});
    QVERIFY(xlrd.waitForFinished(60000));
    QCOMPARE(xlrd.exitCode(), 0);
    // xlrd counts from 0, so these are D11, H11 and D12. Numbers come back as floats, hence 3.0,
    // and i2609 directly below shows that no second rb2610 row remains.
    QCOMPARE(QString::fromUtf8(xlrd.readAllStandardOutput()).trimmed(), QStringLiteral("rb2610 3.0 i2609"));
#endif
}

// 修改后.xls edited by hand and chosen again: the merge would write over what it reads.
void WindowTest::chosen_result_on_the_desktop_is_never_written()
{
    if (!desktop_is_temporary_)
        QSKIP("the desktop folder is not the test's own");
    QFile::remove(output_path());
    // QFile::copy does not overwrite, so the line above has to clear the way.
    QVERIFY(QFile::copy(fixture("statement.xls"), output_path()));
    const QByteArray chosen_bytes = file_bytes(output_path());
    // Hidden and system entries are listed too, so a temporary file left behind by the refused
    // merge would show up.
    const QStringList desktop_before = QDir(desktop_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

    Window w;
    w.form.show();
    driver_->choose_file(output_path());
    click_and_answer(w.ui.pushButton_1);
    // Drops the file dialog from the record, so that the two entries counted below are the message
    // boxes alone.
    driver_->take_seen();
    driver_->press_button();
    driver_->press_button();
    click_and_answer(w.ui.pushButton);
    const QList<SeenModal> seen = driver_->take_seen();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].title, failure_title);
    // The message names the result by its full path and the input by its file name, though here
    // they are the same file.
    QCOMPARE(seen[1].text, QStringLiteral("结果“%1”会改写输入的工作簿“修改后.xls”").arg(output_path()));
    QCOMPARE(file_bytes(output_path()), chosen_bytes);
    QCOMPARE(QDir(desktop_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), desktop_before);
    QFile::remove(output_path());
}

void WindowTest::failure_is_reported_and_window_stays_usable_data()
{
    // "none": no file choice; "cancel": dialog cancelled; "no desktop": the statement chosen while the
    // desktop folder is missing; else the fixture chosen
    QTest::addColumn<QString>("choice");
    QTest::newRow("no file chosen") << "none";
    QTest::newRow("dialog cancelled after a choice") << "cancel";
    QTest::newRow("workbook without 成交明细") << "no_trade_details.xls";
    QTest::newRow("desktop folder missing") << "no desktop";
}

void WindowTest::failure_is_reported_and_window_stays_usable()
{
    QFETCH(QString, choice);
    if (!desktop_is_temporary_)
        QSKIP("the desktop folder is not the test's own");
    Window w;
    w.form.show();
    struct DesktopBack {  // whatever the outcome, the next case has its desktop
        QString folder;
        // A failed QVERIFY returns from the test early; the destructor still runs then and puts
        // the folder back.
        ~DesktopBack() { QDir().mkpath(folder); }
    } desktop_back{desktop_};
    // Holds for "none" alone: with no choice made the window gives its own message, so the merge
    // is not asked. The other cases replace it.
    QString expected_cause = QStringLiteral("请先选择文件");
    if (choice == QStringLiteral("no desktop")) {
        QVERIFY(QDir(desktop_).removeRecursively());
        driver_->choose_file(fixture("statement.xls"));  // the dialog opens wherever Qt falls back to
        click_and_answer(w.ui.pushButton_1);
        QCOMPARE(*w.ui.filename, fixture("statement.xls"));
        // Asked while the desktop is still missing; once the folder is back, the same statement
        // merges without an error.
        expected_cause = merge_failure(fixture("statement.xls"));
    } else if (choice == QStringLiteral("cancel")) {
        driver_->choose_file(fixture("statement.xls"));
        click_and_answer(w.ui.pushButton_1);
        driver_->cancel_dialog();
        click_and_answer(w.ui.pushButton_1);
        // Cancelling leaves an empty path, not an absent one, so this case fails inside the merge
        // and differs from "none", where no value was ever set.
        QVERIFY(w.ui.filename.has_value());
        QVERIFY(w.ui.filename->isEmpty());
        QVERIFY(w.ui.lineEdit->text().isEmpty());
        expected_cause = merge_failure(QString());
    } else if (choice != QStringLiteral("none")) {
        driver_->choose_file(fixture(choice.toLatin1().constData()));
        click_and_answer(w.ui.pushButton_1);
        expected_cause = merge_failure(fixture(choice.toLatin1().constData()));
    }
    // An empty cause would mean that the merge succeeded, and contains() below would then accept
    // whatever was printed.
    QVERIFY(!expected_cause.isEmpty());
    // Discards the dialogs of the preparation, so the failing click is judged by its own two
    // boxes.
    driver_->take_seen();
    const std::optional<QString> before = w.ui.filename;
    QFile::remove(output_path());

    {
        // The scope limits the capture to the failing click; std::cerr has its own buffer back
        // before the checks that follow.
        ErrorStream errors;
        driver_->press_button();
        driver_->press_button();
        click_and_answer(w.ui.pushButton);
        QVERIFY2(errors.text().contains(expected_cause), qPrintable(errors.text()));
    }
    const QList<SeenModal> seen = driver_->take_seen();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].title, start_title);
    QCOMPARE(seen[1].kind, QStringLiteral("message box"));
    QCOMPARE(seen[1].title, failure_title);
    QCOMPARE(seen[1].text, expected_cause);
    QVERIFY(seen[1].expected);
    QVERIFY(!QFile::exists(output_path()));
    // A failed merge must leave the choice as it was, whether absent, empty or a path.
    QCOMPARE(w.ui.filename, before);

    // The window is still usable: choosing the statement now and merging works.
    QVERIFY(QDir().mkpath(desktop_));
    driver_->choose_file(fixture("statement.xls"));
    click_and_answer(w.ui.pushButton_1);
    driver_->press_button();
    driver_->press_button();
    click_and_answer(w.ui.pushButton);
    const QList<SeenModal> after = driver_->take_seen();
    // The record was not taken between the two clicks: file dialog, start message and closing
    // message make three.
    QCOMPARE(after.size(), 3);
    QCOMPARE(after[2].title, done_title);
    QVERIFY(QFile::exists(output_path()));
}

// Supplies main() with a QApplication. The moc output is included after it because the Q_OBJECT
// class is defined in a .cpp and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
