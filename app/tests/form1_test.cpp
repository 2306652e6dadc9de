// The main window's logic, with the seed prompt, the error box and the sound output replaced
// where a test needs to see or steer them. Runs on the offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_settings.h"
#include "dialogs.h"
#include "form1.h"
#include "seed_text.h"
#include "spin_edit.h"
#include "startup.h"

namespace {

// Stands in for the sound output: records what the window calls and plays fills on demand.
struct TFakeSound {
    // All state here is static because TSoundOutput holds plain function pointers, and a lambda
    // with captures cannot become one. The tests therefore share it, and init() clears it through
    // Reset() before each one.
    static inline std::vector<std::string> Calls;
    // Runs parallel to Calls: entry i is when Calls[i] was made, in milliseconds since Reset().
    static inline std::vector<qint64> CallTimesMs;
    static inline TSoundFillEvent Handler;
    // The window writes its frames through this pointer. Fill() aims it at the next part of its
    // own vector before each handler call, so it has a meaning only during a fill.
    static inline int16_t* Buffer = nullptr;
    // Runs inside the window's Start call, so a test can look at the window at that very moment;
    // empty means nothing extra happens.
    static inline std::function<void()> OnStart;
    static inline QElapsedTimer Clock;

    static void Record(const char* call) {
        Calls.push_back(call);
        CallTimesMs.push_back(Clock.elapsed());
    }
    static void Reset() {
        Calls.clear();
        CallTimesMs.clear();
        Handler = {};
        OnStart = nullptr;
        // Has to run before the first Record(), because elapsed() has no defined result on a timer
        // that was not started.
        Clock.start();
    }
    // Hold and TakeGap keep their null defaults, so the window is tested with an output that
    // offers neither.
    static TSoundOutput Output() {
        TSoundOutput out;
        out.Start = [] {
            Record("start");
            if (OnStart) OnStart();
        };
        out.Stop = [] { Record("stop"); };
        out.SetOnSoundFill = [](TSoundFillEvent handler) {
            // An empty handler is how the window clears the event, so the two uses of one function
            // get different names in Calls.
            Record(handler ? "set" : "clear");
            Handler = handler;
        };
        out.Buffer = &Buffer;
        return out;
    }
    // Plays `buffers` device buffers as the output service does: clear, then raise the event.
    static std::vector<int16_t> Fill(int buffers) {
        // A frame is two samples, left and right in turn, hence the factor 2. The handler is
        // called without a check, so Fill() may be used only after the window has set one, that is
        // after FormCreate() with a seed that converts.
        std::vector<int16_t> out(size_t{2} * kFillFrames * buffers, 0);
        for (int b = 0; b < buffers; ++b) {
            Buffer = out.data() + size_t{2} * kFillFrames * b;
            Handler(kFillFrames);
        }
        return out;
    }
};

// One call of the ShowError hook, kept so that a test can count the errors and compare their
// texts.
struct TErrorShown {
    QString Title, Message;
};

// Hooks with a fixed seed text (or the real prompt when `seedText` is null).
TForm1Hooks TestHooks(const char* seedText, std::vector<TErrorShown>* errors) {
    TForm1Hooks hooks;
    if (seedText)
        hooks.AskSeed = [text = QString::fromUtf8(seedText)] { return text; };
    else
        hooks.AskSeed = &AskSeedText;
    // Only the pointer is captured, so the vector must outlive the form; the tests declare it
    // first for that reason.
    hooks.ShowError = [errors](const QString& title, const QString& message) { errors->push_back({title, message}); };
    hooks.Sound = TFakeSound::Output();
    return hooks;
}

// Runs `act` on the next modal dialog once it is up. Should the dialog still be open 5 s after
// `act`, it is rejected, and a dialog that never comes is given up after 10 s, so no test
// waits for a person.
void WhenModal(std::function<void(QWidget*)> act) {
    // A modal dialog blocks its caller, so this must be called before the dialog is opened; the
    // timer then fires from the dialog's own event loop. Both objects live on the heap because
    // this function has returned by then, and the callback frees them on its last run.
    auto* timer = new QTimer;
    auto* waited = new QElapsedTimer;
    waited->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        const bool up = modal && modal->isVisible();
        // Keeps polling every 10 ms until a dialog is visible or the 10 s have passed.
        if (!up && waited->elapsed() < 10000) return;
        // The timer must stop before `act` runs: `act` may itself spin the event loop while it
        // waits, and another tick would then run it a second time and use the deleted `waited`.
        timer->stop();
        timer->deleteLater();
        delete waited;
        if (!up) return;
        // `act` usually closes the dialog, which may be destroyed long before the 5 s are over.
        // The QPointer turns null in that case, so the late check does not follow a dangling
        // pointer.
        QPointer<QWidget> guard(modal);
        act(modal);
        QTimer::singleShot(5000, [guard] {
            if (auto* dialog = qobject_cast<QDialog*>(guard.data()); dialog && dialog->isVisible()) dialog->reject();
        });
    });
    timer->start();
}

// The reference sound: a synth of its own, started with the seed and default settings and rendered
// without any window. It renders in pieces of kFillFrames, the same size that TFakeSound::Fill()
// asks for.
std::vector<int16_t> CoreRender(int32_t seed, int buffers) {
    auto synth = StartSynth(seed, {});
    std::vector<int16_t> out(size_t{2} * kFillFrames * buffers);
    for (int b = 0; b < buffers; ++b) synth->Engine.Render(out.data() + size_t{2} * kFillFrames * b, kFillFrames);
    return out;
}

// Compares the first Count cells only, since what lies behind them is not part of the piece. Order
// counts: the same cells in another order are a different piece.
bool SamePiece(const TPiece& a, const TPiece& b) {
    if (a.Count != b.Count) return false;
    for (int32_t i = 0; i < a.Count; ++i) {
        if (a.Cells[i].Track != b.Cells[i].Track || a.Cells[i].Step != b.Cells[i].Step ||
            a.Cells[i].Value != b.Cells[i].Value)
            return false;
    }
    return true;
}

// Every cell of the grid is the piece's or 0.
bool GridHoldsOnly(const TEasySequencer& sequencer, const TPiece& piece) {
    // The expected grid is built by writing the piece into a fresh sequencer. Comparing the whole
    // of Steps catches a cell left over from an earlier piece as well as a missing one.
    auto expected = std::make_unique<TEasySequencer>();
    WritePiece(*expected, piece);
    return std::memcmp(expected->Steps, sequencer.Steps, sizeof expected->Steps) == 0;
}

void TypeInto(TSpinEdit* edit, const QString& text) {
    // The form must be shown and active for the focus to arrive. Taking the focus also makes the
    // box that had it run its focusOutEvent(), which may rewrite that box's text.
    edit->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    // The old text is deleted explicitly, because with an empty `text` no key follows that would
    // replace the selection.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

}  // namespace

// Qt Test runs each private slot as a test, calling init() before it and again before each data
// row. A slot whose name ends in _data supplies the rows for the slot without that ending. Each
// window test builds its own form, so only TFakeSound's state and application-wide settings carry
// over between them.
class TForm1Test : public QObject {
    Q_OBJECT
private slots:
    void init() { TFakeSound::Reset(); }

    void controlTable() {
        std::vector<TErrorShown> errors;
        // FormCreate() is not called here, so everything checked below is set up by the
        // constructor alone, with no seed asked for.
        TForm1 form(TestHooks("1", &errors));
        QCOMPARE(form.objectName(), QString("Form1"));
        QCOMPARE(form.windowTitle(), QString("Флюмбарра"));
        QCOMPARE(form.pos(), QPoint(351, 206));
        QCOMPARE(form.size(), QSize(241, 298));   // no frame offscreen: outer size = client size
        QVERIFY(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(form.windowFlags().testFlag(Qt::WindowSystemMenuHint));
        QCOMPARE(form.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));   // resizable

        // The expected controls; the geometry is relative to the parent, so Label2 at (8, 18) is
        // measured from GroupBox1's corner and not from the window's.
        const struct {
            const char* name;
            QWidget* widget;
            QWidget* parent;
            QRect geometry;
            QString text;
            int fontPixels;
        } table[] = {
            {"GroupBox1", form.GroupBox1, &form, {8, 8, 217, 97}, "Максимальное количество гармоник:", 11},
            {"Label2", form.Label2, form.GroupBox1, {8, 18, 108, 13}, "На 1-м разветвлении", 11},
            {"SpinEdit1", form.SpinEdit1, form.GroupBox1, {128, 16, 49, 22}, "5", 11},
            {"Label3", form.Label3, form.GroupBox1, {8, 42, 108, 13}, "На 2-м разветвлении", 11},
            {"SpinEdit2", form.SpinEdit2, form.GroupBox1, {128, 40, 49, 22}, "3", 11},
            {"Label4", form.Label4, form.GroupBox1, {8, 66, 108, 13}, "На 3-м разветвлении", 11},
            {"SpinEdit3", form.SpinEdit3, form.GroupBox1, {128, 64, 49, 22}, "2", 11},
            {"Label5", form.Label5, &form, {8, 114, 106, 13}, "Хор, голосов на ноту", 11},
            {"SpinEdit4", form.SpinEdit4, &form, {136, 112, 49, 22}, "3", 11},
            {"Button1", form.Button1, &form, {80, 136, 75, 25}, "Рестарт", 11},
            {"Label1", form.Label1, &form, {88, 176, 50, 37}, "%))", 32},
        };
        for (const auto& c : table) {
            const QString where = QString::fromLatin1(c.name);
            // The lookup by object name must lead to the very widget the member points to, which
            // ties names and members together.
            QVERIFY2(form.findChild<QWidget*>(where) == c.widget, qPrintable(where));
            QVERIFY2(c.widget->parentWidget() == c.parent, qPrintable(where));
            // The type of the widget decides where its text is read from; exactly one of the four
            // casts below succeeds for each row.
            QString text;
            if (auto* label = qobject_cast<QLabel*>(c.widget)) text = label->text();
            if (auto* box = qobject_cast<QGroupBox*>(c.widget)) text = box->title();
            if (auto* button = qobject_cast<QPushButton*>(c.widget)) text = button->text();
            if (auto* edit = qobject_cast<TSpinEdit*>(c.widget)) text = edit->text();
            QVERIFY2(text == c.text, qPrintable(where + ": " + text));
            QVERIFY2(c.widget->font().pixelSize() == c.fontPixels, qPrintable(where));
            // Every letter has a glyph in the font actually used (no boxes for the Cyrillic).
            const QFontMetrics metrics(c.widget->font());
            for (const QChar ch : text) QVERIFY2(metrics.inFont(ch), qPrintable(where + ": " + ch));
            if (qobject_cast<QLabel*>(c.widget)) {
                // Labels stand where the table puts them and are at least as large as their text.
                QVERIFY2(c.widget->pos() == c.geometry.topLeft(), qPrintable(where));
                QVERIFY2(c.widget->width() >= std::max(c.geometry.width(), metrics.horizontalAdvance(text)),
                         qPrintable(where));
                QVERIFY2(c.widget->height() >= c.geometry.height(), qPrintable(where));
            } else {
                QVERIFY2(c.widget->geometry() == c.geometry, qPrintable(where));
            }
        }

        // Each setting is told apart by its label's text, for screen readers too.
        const std::pair<QLabel*, TSpinEdit*> labelled[] = {{form.Label2, form.SpinEdit1},
                                                           {form.Label3, form.SpinEdit2},
                                                           {form.Label4, form.SpinEdit3},
                                                           {form.Label5, form.SpinEdit4}};
        for (const auto& [label, edit] : labelled) {
            QCOMPARE(label->buddy(), edit);
            QCOMPARE(edit->accessibleName(), label->text());
        }
        QCOMPARE(form.Button1->accessibleName(), QString("Рестарт"));
        QCOMPARE(form.GroupBox1->accessibleName(), QString("Максимальное количество гармоник:"));
        QVERIFY(!form.Button1->isDefault() && !form.Button1->autoDefault());
        QVERIFY(form.Button1->shortcut().isEmpty());

        // Value() parses the displayed text, so the last column checks the default settings 5, 3,
        // 2 and 3 as the window would read them.
        const struct {
            TSpinEdit* edit;
            int32_t min, max, value;
        } limits[] = {{form.SpinEdit1, 1, 11, 5}, {form.SpinEdit2, 1, 11, 3}, {form.SpinEdit3, 1, 11, 2},
                      {form.SpinEdit4, 1, 4, 3}};
        for (const auto& l : limits) {
            QCOMPARE(l.edit->MinValue, l.min);
            QCOMPARE(l.edit->MaxValue, l.max);
            QCOMPARE(l.edit->Value(), l.value);
        }
    }

    void focusOrder() {
        std::vector<TErrorShown> errors;
        TForm1 form(TestHooks("1", &errors));
        form.show();
        // Without an active window QApplication::focusWidget() is null, and the key clicks below
        // would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // SpinEdit1 stands at both ends: it has the focus without any key pressed, and the fifth
        // Tab, from Button1, has to wrap round to it.
        QWidget* const order[] = {form.SpinEdit1, form.SpinEdit2, form.SpinEdit3, form.SpinEdit4, form.Button1,
                                  form.SpinEdit1};
        QCOMPARE(QApplication::focusWidget(), order[0]);
        for (size_t i = 1; i < std::size(order); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY2(QApplication::focusWidget() == order[i], qPrintable(QApplication::focusWidget()->objectName()));
        }
    }

    void spinEditRules() {
        std::vector<TErrorShown> errors;
        TForm1 form(TestHooks("abc", &errors));   // silent: a restart composes straight into the grid
        // Needed for the last part of this test, where the restart button composes into the synth
        // that is read through form.Synth().
        form.FormCreate();
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));

        // Up and Down step by 1 and stop at the limits.
        TSpinEdit* chorus = form.SpinEdit4;
        chorus->setFocus();
        // Starts from the default 3 with the limits 1 and 4: one Up gives 4, three more stay at 4,
        // two Downs give 2, five more stop at 1, and one Up gives 2.
        const struct {
            Qt::Key key;
            int times;
            int32_t expected;
        } steps[] = {{Qt::Key_Up, 1, 4}, {Qt::Key_Up, 3, 4}, {Qt::Key_Down, 2, 2}, {Qt::Key_Down, 5, 1},
                     {Qt::Key_Up, 1, 2}};
        for (const auto& s : steps) {
            for (int i = 0; i < s.times; ++i) QTest::keyClick(chorus, s.key);
            QCOMPARE(chorus->Value(), s.expected);
            QCOMPARE(chorus->text(), QString::number(s.expected));
        }

        // The arrows, clicked: the up arrow in the top right corner, the down arrow below it.
        TSpinEdit* level3 = form.SpinEdit3;
        // The points lie 6 pixels in from the right edge and 5 from the top or bottom, so they hit
        // the arrows and not the text field.
        const QPoint up(level3->width() - 6, 5), down(level3->width() - 6, level3->height() - 5);
        // Begins at the default 2, so the clicks give 3, 2 and 1. The last one lands on a down
        // arrow that is disabled at the minimum and must change nothing.
        const std::pair<QPoint, int32_t> clicks[] = {{up, 3}, {down, 2}, {down, 1}, {down, 1}};
        for (const auto& [where, expected] : clicks) {
            QTest::mouseClick(level3, Qt::LeftButton, {}, where);
            QCOMPARE(level3->Value(), expected);
        }

        // What can be typed, what it reads as, and what the box shows once it loses the focus.
        const struct {
            TSpinEdit* edit;
            const char* typed;
            const char* shown;       // the text that typing leaves
            int32_t value;           // read before the focus leaves
            const char* afterFocus;  // the text after the focus has left
        } cases[] = {
            {form.SpinEdit1, "a7b", "7", 7, "7"},
            {form.SpinEdit1, "99", "99", 99, "11"},
            {form.SpinEdit2, "-5", "-5", -5, "1"},
            {form.SpinEdit3, "0", "0", 0, "1"},
            {form.SpinEdit3, "+4", "+4", 4, "+4"},
            {form.SpinEdit4, "", "", 1, ""},
            {form.SpinEdit4, "1.5x", "1.5", 1, "1.5"},
            {form.SpinEdit4, "--", "--", 1, "--"},
            {form.SpinEdit1, "2147483648", "2147483648", 1, "2147483648"},
        };
        for (const auto& c : cases) {
            const QString where = c.edit->objectName() + " <- " + c.typed;
            // The keys arrive one at a time and validate() refuses each unfit one on its own, so
            // "a7b" leaves "7" instead of being rejected as a whole.
            TypeInto(c.edit, QString::fromUtf8(c.typed));
            QVERIFY2(c.edit->text() == QString::fromUtf8(c.shown), qPrintable(where + ": " + c.edit->text()));
            QVERIFY2(c.edit->Value() == c.value, qPrintable(where));
            // Moving the focus away runs the box's focusOutEvent(), the one place where a typed
            // number is brought back to its limit.
            form.Button1->setFocus(Qt::TabFocusReason);
            QVERIFY2(c.edit->text() == QString::fromUtf8(c.afterFocus), qPrintable(where + ": " + c.edit->text()));
        }

        // A click on the restart button takes the focus first: the composer reads 11, not 99.
        TypeInto(form.SpinEdit4, "4");
        // This takes the focus from SpinEdit4, whose 4 is within its limits and so keeps its text.
        TypeInto(form.SpinEdit1, "99");
        QVERIFY(form.SpinEdit1->hasFocus());
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QVERIFY(form.Button1->hasFocus());
        QCOMPARE(form.SpinEdit4->text(), QString("4"));
        QCOMPARE(form.SpinEdit1->text(), QString("11"));
        QCOMPARE(form.Synth()->Composer.Settings.Harmonics[0], 11);
        // Four voices per note give 28 * 4 = 112; the default three give the 84 expected in
        // restartWhilePlaying().
        QCOMPARE(form.Synth()->Composer.TrackCursor, 28 * 4);
        // The seed text "abc" does not convert, so neither the start nor the restart may reach the
        // sound output.
        QVERIFY(TFakeSound::Calls.empty());
    }

    // Leaving the dialog without OK or Enter yields "0" even though "5" was typed. An empty
    // `typed` leaves the preset "0" in place.
    void seedPrompt_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result");
        QTest::newRow("OK after typing") << "ok" << "42" << "42";
        QTest::newRow("Enter") << "enter" << "-7" << "-7";
        QTest::newRow("OK untouched") << "ok" << "" << "0";
        QTest::newRow("Cancel") << "cancel" << "5" << "0";
        QTest::newRow("Escape") << "escape" << "5" << "0";
        QTest::newRow("closed") << "close" << "5" << "0";
        // The first key replaces the selected "0"; once 255 characters stand in the field, the
        // remaining 45 keys are refused.
        QTest::newRow("at most 255 characters") << "enter" << QString(300, u'9') << QString(255, u'9');
    }

    void seedPrompt() {
        QFETCH(QString, action);
        QFETCH(QString, typed);
        QFETCH(QString, result);
        bool checked = false;
        // Set up before AskSeedText(), which does not return until the dialog is closed. A failed
        // check leaves only this lambda, so the dialog then stays open until WhenModal() rejects
        // it after 5 s.
        WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            QVERIFY(dialog);
            auto* field = dialog->findChild<QLineEdit*>();
            QVERIFY(field);
            QCOMPARE(dialog->windowTitle(), QString());
            QCOMPARE(dialog->labelText(), QString::fromUtf16(kSeedPromptText));
            QCOMPARE(field->text(), QString("0"));
            QCOMPARE(field->selectedText(), QString("0"));
            QCOMPARE(field->maxLength(), 255);
            // The focus arrives with the dialog's activation, which a busy machine may delay.
            QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 10000);
            const QPoint screenCentre = dialog->screen()->availableGeometry().center();
            // Allows two pixels in all, horizontal and vertical together, because the centre of a
            // rectangle is rounded to whole pixels.
            QVERIFY((dialog->frameGeometry().center() - screenCentre).manhattanLength() <= 2);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), QString("OK"));
            QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QString("Cancel"));
            QTest::keyClicks(field, typed);   // replaces the selected "0"
            // Set only after the checks above have passed; without it a dialog that never came
            // would go unnoticed.
            checked = true;
            // Exactly one of the five actions matches in each row, and each must close the dialog,
            // or AskSeedText() keeps waiting.
            if (action == "ok") QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            if (action == "cancel") QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            if (action == "enter") QTest::keyClick(field, Qt::Key_Return);
            if (action == "escape") QTest::keyClick(field, Qt::Key_Escape);
            if (action == "close") dialog->close();
        });
        const QString answer = AskSeedText();
        QVERIFY(checked);
        QCOMPARE(answer, result);
    }

    void errorBox() {
        // The tags make plain and rich text tell apart: a box that took the message for markup
        // would show a bold 7 and lose them.
        const QString message = QString::fromStdString(NotAWholeNumberMessage("<b>7</b>"));
        bool checked = false;
        WhenModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box->windowTitle(), QString("flumbarra"));
            QCOMPARE(box->text(), QString("'<b>7</b>' is not a valid integer value."));
            QCOMPARE(box->textFormat(), Qt::PlainText);   // shown as typed, not as markup
            // Ctrl+C copies the message, so a person (or a test outside the process) can read it.
            QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
            // Uses contains() because Qt also copies the box's title and button texts along with
            // the message.
            QVERIFY(QGuiApplication::clipboard()->text().contains(message));
            checked = true;
            // Closes the box, so that ShowErrorBox() below can return.
            QTest::keyClick(box, Qt::Key_Return);
        });
        ShowErrorBox("flumbarra", message);
        QVERIFY(checked);
    }

    void applicationTitle() {
        // The title ends at the first dot, so "Flum.Barra.exe" gives "Flum" and ".hidden" gives
        // nothing. A name all in capitals keeps only its first one, with É handled like an ASCII
        // letter, while a name in small letters is not given a capital.
        const std::pair<const char*, const char*> cases[] = {
            {"flumbarra", "flumbarra"}, {"FLUMBARRA.EXE", "Flumbarra"}, {"Flum.Barra.exe", "Flum"},
            {"ÉCOLE", "École"},        {".hidden", ""},               {"app_tests", "app_tests"},
        };
        for (const auto& [file, title] : cases) QCOMPARE(ApplicationTitle(QString::fromUtf8(file)), QString::fromUtf8(title));
    }

    // Start-up with the real prompt: the window then plays what the core renders for the seed,
    // and Cancel is seed 0.
    void startupPlaysTheSeedsPiece_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<int>("seed");
        // 0x2A is 2 * 16 + 10 = 42, and the spaces before it do not spoil the conversion.
        QTest::newRow("hex seed with leading spaces") << "  0x2A" << false << 42;
        QTest::newRow("negative") << "-2147483648" << false << INT32_MIN;
        // The typed 77 must be dropped: leaving with Escape gives the seed 0.
        QTest::newRow("Cancel") << "77" << true << 0;
    }

    void startupPlaysTheSeedsPiece() {
        QFETCH(QString, typed);
        QFETCH(bool, cancel);
        QFETCH(int, seed);
        std::vector<TErrorShown> errors;
        TForm1 form(TestHooks(nullptr, &errors));
        bool nativeBeforeStart = false;
        // Start is called from within FormCreate(), when the native window must already exist but
        // not yet be shown. The lambda refers to locals of this test; init() removes it before the
        // next one.
        TFakeSound::OnStart = [&] { nativeBeforeStart = form.testAttribute(Qt::WA_WState_Created) && !form.isVisible(); };
        WhenModal([&](QWidget* modal) {
            auto* field = modal->findChild<QLineEdit*>();
            QVERIFY(field);
            QTest::keyClicks(field, typed);
            QTest::keyClick(field, cancel ? Qt::Key_Escape : Qt::Key_Return);
        });
        form.FormCreate();
        QVERIFY(errors.empty());
        // The handler has to be set before the start, because the real Start already renders and
        // queues the first buffers.
        QCOMPARE(TFakeSound::Calls, (std::vector<std::string>{"set", "start"}));
        QVERIFY(nativeBeforeStart);
        QVERIFY(form.Playing());
        const int buffers = 6;
        // The fake Start renders nothing, so the first Fill() here begins at the first frame of
        // the piece, as CoreRender() does. The comparison covers every sample of the six buffers.
        QVERIFY(TFakeSound::Fill(buffers) == CoreRender(seed, buffers));
    }

    void silentRunAfterATextThatDoesNotConvert() {
        std::vector<TErrorShown> errors;
        // Held by a pointer so that the window can be destroyed before the last check.
        auto form = std::make_unique<TForm1>(TestHooks("4 2", &errors));
        form->FormCreate();
        QCOMPARE(errors.size(), size_t{1});
        QCOMPARE(errors[0].Title, ApplicationTitle());
        QCOMPARE(errors[0].Message, QString("'4 2' is not a valid integer value."));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(!form->Playing());

        // No seed was assigned: the generator stands where the pan draws left it, and a restart
        // composes from there into the grid.
        TFractalComposer composer;
        composer.Generator = CreateSynth()->Composer.Generator;   // after any synth's pan draws
        // Compared before the click, because the restart composes onward from this state.
        QCOMPARE(form->Synth()->Composer.Generator.GeneratorSeed, composer.Generator.GeneratorSeed);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        auto piece = std::make_unique<TPiece>();
        // The local composer starts from the same generator state and the default settings, which
        // match the window's untouched boxes, so it must arrive at the same piece.
        ComposePiece(composer, {}, *piece);
        // With nothing playing there is no fill to wait for: the new piece is current as soon as
        // the click returns, unlike in restartWhilePlaying().
        QVERIFY(SamePiece(form->Exchange().Current(), *piece));
        QVERIFY(GridHoldsOnly(form->Synth()->Sequencer, *piece));

        QVERIFY(form->close());
        // Destroying the form first makes the check below cover the destructor's calls as well.
        form.reset();
        QVERIFY(TFakeSound::Calls.empty());   // nothing of the audio output, not even SoundStop
    }

    void restartWhilePlaying() {
        std::vector<TErrorShown> errors;
        TForm1 form(TestHooks("42", &errors));
        form.FormCreate();
        TFakeSound::Fill(3);
        // Copied, because Current() will show the second piece once that has been taken up.
        auto first = std::make_unique<TPiece>(form.Exchange().Current());
        QVERIFY(SamePiece(*first, form.Synth()->Piece));

        form.Button1Click();   // unchanged settings
        // While sound plays, the restart only hands the new piece over; it waits here until a fill
        // reaches the next tick, so the playing grid is not changed by the click itself.
        QVERIFY(form.Exchange().Pending());
        QCOMPARE(form.Synth()->Composer.TrackCursor, 84);
        TFakeSound::Fill(2);   // 2048 frames: the next tick takes the piece up
        QVERIFY(!form.Exchange().Pending());
        const TPiece& second = form.Exchange().Current();
        QCOMPARE(second.Count, 8064);
        // The same settings must still give another piece; equal pieces would mean that the
        // restart had repeated the first.
        QVERIFY(!SamePiece(second, *first));
        // Begins above every valid track number, so a piece without cells would fail the check. A
        // minimum of 0 shows that the second piece uses the tracks from the start again and does
        // not go on behind the first one's.
        int minTrack = kTrackCount;
        for (int32_t i = 0; i < second.Count; ++i) minTrack = std::min<int>(minTrack, second.Cells[i].Track);
        QCOMPARE(minTrack, 0);
        QVERIFY(GridHoldsOnly(form.Synth()->Sequencer, second));
        // The new piece plays from its beginning: only the few ticks within the two buffers can
        // have moved the position.
        QVERIFY(form.Synth()->Sequencer.Position <= 2);
    }

    // One settings file for the window; what an older build kept under "Flumbarra" (the output
    // device) is taken over at the first read, once, and a key already set here wins.
    void settingsOfTheOlderNameAreTakenOverOnce() {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // Sends the settings to a temporary directory, so the test leaves the user's own alone.
        // setPath() affects only QSettings objects created after it, so it has to come before the
        // first one below.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config.path());
        {
            // The inner block destroys both objects before AppSettings() is called, so their
            // values are handed over for writing first.
            QSettings older(QStringLiteral("Flumbarra"), QStringLiteral("Flumbarra"));
            older.setValue(QStringLiteral("output/device"), QStringLiteral("sink_a"));
            older.setValue(QStringLiteral("score/span"), 512);
            QSettings now(QStringLiteral("flumbarra"), QStringLiteral("flumbarra"));
            // This key exists under both names, with 512 in the older settings and 1024 here; the
            // takeover must leave the 1024.
            now.setValue(QStringLiteral("score/span"), 1024);
        }
        QSettings settings = AppSettings();
        QCOMPARE(settings.fileName(), config.path() + QStringLiteral("/flumbarra/flumbarra.conf"));
        QCOMPARE(settings.value(QStringLiteral("output/device")).toString(), QStringLiteral("sink_a"));
        QCOMPARE(settings.value(QStringLiteral("score/span")).toInt(), 1024);
        QSettings older(QStringLiteral("Flumbarra"), QStringLiteral("Flumbarra"));
        // The older settings are emptied by the takeover, so nothing is left there to be taken
        // over again.
        QVERIFY(older.allKeys().isEmpty());
        // A value that turns up later under the older name must not replace "sink_a", which is
        // already set.
        older.setValue(QStringLiteral("output/device"), QStringLiteral("sink_b"));
        older.sync();
        QCOMPARE(AppSettings().value(QStringLiteral("output/device")).toString(), QStringLiteral("sink_a"));
    }

    void closeStopsTheSoundInOrder() {
        std::vector<TErrorShown> errors;
        TForm1 form(TestHooks("1", &errors));
        form.FormCreate();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.close();
        form.close();   // a second close request stops nothing twice
        // The close returns at once, the window hidden and the fill handler gone; the output
        // drains 500 ms while the event loop goes on (a timer of no delay runs first).
        QCOMPARE(TFakeSound::Calls, (std::vector<std::string>{"set", "start", "clear"}));
        QVERIFY(!form.isVisible());
        QVERIFY(!TFakeSound::Handler);
        bool loopRan = false;
        // Counts the calls from inside the event loop: 3 means that the loop ran while the output
        // was still draining, before the stop.
        QTimer::singleShot(0, [&] { loopRan = TFakeSound::Calls.size() == 3; });
        // Processes events while it waits, which the delayed stop needs in order to run at all.
        QTRY_COMPARE_WITH_TIMEOUT(TFakeSound::Calls.size(), size_t{4}, 10000);
        QVERIFY(loopRan);
        QCOMPARE(TFakeSound::Calls.back(), std::string("stop"));
        // Index 2 is "clear" and index 3 is "stop", so this is the length of the drain.
        QVERIFY(TFakeSound::CallTimesMs[3] - TFakeSound::CallTimesMs[2] >= 500);
        QVERIFY(!form.Playing());
        // A close after the drain is accepted at once and must add no fifth call.
        QVERIFY(form.close());
        QCOMPARE(TFakeSound::Calls.size(), size_t{4});
    }
};

// The moc file has to be included below because the Q_OBJECT class is defined in this .cpp file
// and not in a header.
QTEST_MAIN(TForm1Test)
#include "form1_test.moc"
