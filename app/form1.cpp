#include "form1.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QEventLoopLocker>
#include <QTimer>

#include "dialogs.h"
#include "seed_text.h"
#include "spin_edit.h"

namespace {

// Sizes in pixels at 96 dpi. The window's outer size includes the frame a window manager adds.
constexpr int kFormLeft = 351, kFormTop = 206, kFormOuterWidth = 241, kFormOuterHeight = 298;
constexpr int kFontPixels = 11;          // character height of the window's font
constexpr int kLargeFontPixels = 32;     // character height of the "%))" label
constexpr int kFontStretch = 90;         // percent: the system's sans-serif is wider than the
                                         // design font the positions were laid out for
constexpr int kCloseWaitMs = 500;        // lets a fill under way end before the output stops

static_assert(kFillFrames == 1024, "the fill handler writes the sound output's 1024 frames a buffer");

QFont SansSerif(int pixels) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setStretch(kFontStretch);
    return font;
}

template <class T>
T* Control(T* control, const char* name, QRect geometry) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

// A label is as large as its text needs (at least its place in the table), so no font clips it.
QLabel* FittedLabel(QLabel* label) {
    label->resize(label->size().expandedTo(label->sizeHint()));
    return label;
}

QLabel* LabelFor(QWidget* parent, const char* name, const char16_t* text, QRect geometry, QWidget* buddy) {
    QLabel* label = FittedLabel(Control(new QLabel(QString::fromUtf16(text), parent), name, geometry));
    label->setBuddy(buddy);
    label->lower();   // under the edit box it labels, should the two ever meet
    buddy->setAccessibleName(label->text());
    return label;
}

}  // namespace

TForm1Hooks LiveForm1Hooks() {
    return {&AskSeedText, &ShowErrorBox, LiveSoundOutput()};
}

TForm1::TForm1(TForm1Hooks hooks)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      Hooks(std::move(hooks)),
      ExchangePtr(std::make_unique<TPieceExchange>()),
      PublisherPtr(std::make_unique<TPlaySnapshotPublisher>()),
      FillHandler(TSoundFillEvent::Bind<&TForm1::SoundFill>(this)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Флюмбарра"));
    setFont(SansSerif(kFontPixels));
    move(kFormLeft, kFormTop);
    resize(kFormOuterWidth, kFormOuterHeight);   // without a frame the outer size is the client size

    GroupBox1 = Control(new QGroupBox(QStringLiteral("Максимальное количество гармоник:"), this), "GroupBox1",
                        {8, 8, 217, 97});
    GroupBox1->setAccessibleName(GroupBox1->title());
    SpinEdit1 = Control(new TSpinEdit(GroupBox1, kMinHarmonics, kMaxHarmonics, 5), "SpinEdit1", {128, 16, 49, 22});
    SpinEdit2 = Control(new TSpinEdit(GroupBox1, kMinHarmonics, kMaxHarmonics, 3), "SpinEdit2", {128, 40, 49, 22});
    SpinEdit3 = Control(new TSpinEdit(GroupBox1, kMinHarmonics, kMaxHarmonics, 2), "SpinEdit3", {128, 64, 49, 22});
    Label2 = LabelFor(GroupBox1, "Label2", u"На 1-м разветвлении", {8, 18, 108, 13}, SpinEdit1);
    Label3 = LabelFor(GroupBox1, "Label3", u"На 2-м разветвлении", {8, 42, 108, 13}, SpinEdit2);
    Label4 = LabelFor(GroupBox1, "Label4", u"На 3-м разветвлении", {8, 66, 108, 13}, SpinEdit3);

    SpinEdit4 = Control(new TSpinEdit(this, kMinChorus, kMaxChorus, 3), "SpinEdit4", {136, 112, 49, 22});
    Label5 = LabelFor(this, "Label5", u"Хор, голосов на ноту", {8, 114, 106, 13}, SpinEdit4);

    Button1 = Control(new QPushButton(QStringLiteral("Рестарт"), this), "Button1", {80, 136, 75, 25});
    Button1->setAccessibleName(Button1->text());
    Button1->setFocusPolicy(Qt::StrongFocus);   // a click takes the focus first: the spin edits settle
    Button1->setAutoDefault(false);
    Button1->setDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    Label1 = Control(new QLabel(QStringLiteral("%))"), this), "Label1", {88, 176, 50, 37});
    Label1->setFont(SansSerif(kLargeFontPixels));
    FittedLabel(Label1);

    setTabOrder(SpinEdit1, SpinEdit2);
    setTabOrder(SpinEdit2, SpinEdit3);
    setTabOrder(SpinEdit3, SpinEdit4);
    setTabOrder(SpinEdit4, Button1);
}

TForm1::~TForm1() {
    // A window destroyed without being closed still stops its sound before the synth goes.
    if (Playing()) {
        Hooks.Sound.SetOnSoundFill(TSoundFillEvent{});
        Hooks.Sound.Stop();
    }
}

TComposerSettings TForm1::Settings() const {
    return {{SpinEdit1->Value(), SpinEdit2->Value(), SpinEdit3->Value()}, SpinEdit4->Value()};
}

void TForm1::FormCreate() {
    // Engine and sequencer linked, tempo and gain set, the patch on voices 0..127 with pans.
    SynthPtr = CreateSynth();
    const QString text = Hooks.AskSeed();   // the seed prompt
    const std::optional<int32_t> seed = ParseWholeNumber(text.toStdString());
    SeedTyped = text;
    SeedValue = seed;
    SoundStartSettings = Settings();
    // The seed into the generator, then the piece composed into the grid.
    if (seed) ComposeStartPiece(*SynthPtr, *seed, Settings());
    ExchangePtr->Attach(*SynthPtr);         // restarts go through the exchange
    if (!seed) {
        // The window opens and works, without sound.
        Hooks.ShowError(ApplicationTitle(), QString::fromStdString(NotAWholeNumberMessage(text.toStdString())));
        return;
    }
    PublisherPtr->Attach(*SynthPtr, ExchangePtr.get());   // each tick's snapshot, for the score view
    Hooks.Sound.SetOnSoundFill(FillHandler);   // the fill handler
    winId();   // the native window is created now, before the window is shown
    SoundStarted = true;
    Hooks.Sound.Start();   // renders and queues the first four buffers here
}

void TForm1::SoundFill(int32_t frames) {
    TSessionEventRing* gapEvents = FillEvents.load(std::memory_order_acquire);
    for (TSoundGap gap; gapEvents && Hooks.Sound.TakeGap && Hooks.Sound.TakeGap(gap);)
        gapEvents->Push(GapEvent(SynthPtr->Engine.PlayPos, gap.FramesBack, gap.SkippedFrames, gap.SilentSeconds));
    SynthPtr->Engine.Render(*Hooks.Sound.Buffer, frames);
    if (TSessionEventRing* events = FillEvents.load(std::memory_order_acquire)) {
        TSessionEvent handed;
        handed.Frames = SynthPtr->Engine.PlayPos;
        events->Push(handed);
    }
}

void TForm1::SetFillHandler(TSoundFillEvent fill) {
    FillHandler = fill;
    if (Playing()) Hooks.Sound.SetOnSoundFill(fill);
}

void TForm1::PlaySession(const TSessionRecord& record) {
    if (Playing()) {
        Hooks.Sound.SetOnSoundFill(TSoundFillEvent{});   // from here on the old synth is not rendered
        Hooks.Sound.Stop();
    }
    ReportFillsTo(nullptr);
    SpinEdit1->SetValue(record.Settings.Harmonics[0]);
    SpinEdit2->SetValue(record.Settings.Harmonics[1]);
    SpinEdit3->SetValue(record.Settings.Harmonics[2]);
    SpinEdit4->SetValue(record.Settings.Chorus);
    SeedTyped = QString::fromStdString(record.SeedText);
    SeedValue = record.Seed;
    SoundStartSettings = record.Settings;
    SynthPtr = CreateSynth();
    ComposeStartPiece(*SynthPtr, record.Seed, record.Settings);
    ExchangePtr = std::make_unique<TPieceExchange>();
    ExchangePtr->Attach(*SynthPtr);
    ExchangePtr->Schedule(record.Restarts);
    PublisherPtr->Attach(*SynthPtr, ExchangePtr.get());
    Hooks.Sound.SetOnSoundFill(FillHandler);
    SoundStarted = true;
    SoundStopped = false;
    Hooks.Sound.Start();
}

void TForm1::Button1Click() {
    if (!SynthPtr) return;
    ExchangePtr->ComposeRestart(Settings());
    // Without sound nothing ticks: put the piece into the grid here, as nothing else touches it.
    if (!Playing()) ExchangePtr->ApplyPending();
}

void TForm1::FormClose() {
    if (!Playing() || CloseLock) return;
    Hooks.Sound.SetOnSoundFill(TSoundFillEvent{});
    // The wait runs on the event loop, not in it: the window stays responsive (it is hidden by
    // then), and the program does not quit before the output is stopped.
    CloseLock = std::make_unique<QEventLoopLocker>();
    QTimer::singleShot(kCloseWaitMs, this, [this] {
        Hooks.Sound.Stop();
        SoundStopped = true;
        if (CloseHeld) close();   // the close asked for, now that nothing plays
        CloseLock.reset();
    });
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    if (CloseLock) {
        // Draining: the window goes from the screen now and closes when the output has stopped
        // (closing at once would take its native window, which still answers the desktop).
        CloseHeld = true;
        hide();
        event->ignore();
        return;
    }
    event->accept();
}

void TForm1::moveEvent(QMoveEvent* event) {
    // Once a window manager has framed the window, shrink the client area so that the outer
    // size is the window's; done once, the user may resize freely afterwards.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (!OuterSizeFitted && isVisible() && (frame.width() > 0 || frame.height() > 0)) {
        OuterSizeFitted = true;
        resize(kFormOuterWidth - frame.width(), kFormOuterHeight - frame.height());
    }
    QWidget::moveEvent(event);
}
