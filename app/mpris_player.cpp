/*
 * Answers the desktop's media controls over D-Bus. Two adaptors owned by TMprisPlayer turn bus
 * calls and property reads into calls on it, and it passes them on to the pause control and the
 * form. Playback state, seed and settings are read from those two at each request; the player
 * itself counts only the restarts. In the other direction, the pause control's signals and the
 * restart button lead to PropertiesChanged messages, which are dropped until Register has
 * succeeded.
 */
#include "mpris_player.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPushButton>
#include <unistd.h>

#include "form1.h"
#include "pause_control.h"
#include "startup.h"

namespace {

// The interface name sent in PropertiesChanged; it has to equal the D-Bus Interface class info of
// TMprisPlayerAdaptor, or clients cannot match a change to its property.
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kDesktopEntry = "org.flumbarra.Flumbarra";   // the installed .desktop file's name

// org.mpris.MediaPlayer2: who the player is.
class TMprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ NoTypes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ NoTypes)
public:
    explicit TMprisRootAdaptor(TMprisPlayer* player) : QDBusAbstractAdaptor(player), Player(player) {}
    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const { return QStringLiteral("Flumbarra"); }
    QString DesktopEntry() const { return QString::fromLatin1(kDesktopEntry); }
    QStringList NoTypes() const { return {}; }
public slots:
    void Raise() { Player->Raise(); }
    void Quit() { Player->Quit(); }

private:
    TMprisPlayer* Player;
};

// org.mpris.MediaPlayer2.Player: the transport. Stop pauses: the program plays on from there.
class TMprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ One WRITE Ignore)
    Q_PROPERTY(double MinimumRate READ One)
    Q_PROPERTY(double MaximumRate READ One)
    Q_PROPERTY(double Volume READ One WRITE Ignore)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(bool CanGoNext READ No)
    Q_PROPERTY(bool CanGoPrevious READ No)
    Q_PROPERTY(bool CanSeek READ No)
    Q_PROPERTY(bool CanPlay READ CanPlay)
    Q_PROPERTY(bool CanPause READ CanPlay)
    Q_PROPERTY(bool CanControl READ Yes)
public:
    explicit TMprisPlayerAdaptor(TMprisPlayer* player) : QDBusAbstractAdaptor(player), Player(player) {}
    QString PlaybackStatus() const { return Player->PlaybackStatus(); }
    QVariantMap Metadata() const { return Player->Metadata(); }
    qlonglong Position() const { return Player->PositionMicroseconds(); }
    bool CanPlay() const { return Player->CanPlay(); }
    double One() const { return 1.0; }
    // A write to Rate or Volume is accepted without an error and dropped; both go on reading 1.0.
    void Ignore(double) {}
    bool No() const { return false; }
    bool Yes() const { return true; }
public slots:
    void Play() { Player->Play(); }
    void Pause() { Player->Pause(); }
    // "Stopped" takes the Play branch like "Paused", and Play does nothing without active sound.
    void PlayPause() { Player->PlaybackStatus() == QLatin1String("Playing") ? Player->Pause() : Player->Play(); }
    void Stop() { Player->Pause(); }
    // The empty slots from here to OpenUri keep the interface complete: a client that calls one
    // gets a plain reply instead of an unknown-method error.
    void Next() {}
    void Previous() {}
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath&, qlonglong) {}
    void OpenUri(const QString&) {}
signals:
    void Seeked(qlonglong position);

private:
    TMprisPlayer* Player;
};

}  // namespace

TMprisPlayer::TMprisPlayer(TForm1& form, TPauseControl* pause, QObject* parent)
    : QObject(parent), Form(form), PauseControl(pause) {
    // Neither pointer is kept: the parent passed to each adaptor owns it, and exporting that
    // parent with ExportAdaptors is what puts both interfaces on the bus.
    new TMprisRootAdaptor(this);
    new TMprisPlayerAdaptor(this);
    if (PauseControl) {
        connect(PauseControl, &TPauseControl::PausedChanged, this,
                [this] { NotifyChanged({{QStringLiteral("PlaybackStatus"), PlaybackStatus()}}); });
        // Sound can start late with an opened session, which also sets the spin edits, so the
        // metadata goes out again along with the state.
        connect(PauseControl, &TPauseControl::ActiveChanged, this, [this] {
            NotifyChanged({{QStringLiteral("PlaybackStatus"), PlaybackStatus()},
                           {QStringLiteral("CanPlay"), CanPlay()},
                           {QStringLiteral("CanPause"), CanPlay()},
                           {QStringLiteral("Metadata"), Metadata()}});
        });
    }
    // The window's own slot runs first (it was connected first): the restart is composed and
    // the settings it read are the spin edits' values now.
    connect(Form.Button1, &QPushButton::clicked, this, &TMprisPlayer::PieceChanged);
}

// The object is exported before the name is claimed, so a client that sees the name appear already
// finds the object behind it. If the plain name is taken, process 4242 tries the same name ending
// in ".instance4242"; if that fails too, the export is withdrawn.
bool TMprisPlayer::Register() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(QString::fromLatin1(kMprisPath), this, QDBusConnection::ExportAdaptors)) return false;
    QString name = QString::fromLatin1(kMprisServiceName);
    if (!bus.registerService(name)) {
        name += QStringLiteral(".instance%1").arg(::getpid());
        if (!bus.registerService(name)) {
            bus.unregisterObject(QString::fromLatin1(kMprisPath));
            return false;
        }
    }
    Registered = true;
    return true;
}

// Also the null check for PauseControl: the methods below dereference it only after this returned
// true.
bool TMprisPlayer::CanPlay() const { return PauseControl && PauseControl->Active(); }

QString TMprisPlayer::PlaybackStatus() const {
    if (!CanPlay()) return QStringLiteral("Stopped");
    return PauseControl->Paused() ? QStringLiteral("Paused") : QStringLiteral("Playing");
}

QVariantMap TMprisPlayer::Metadata() const {
    const std::optional<int32_t> seed = Form.Seed();
    // Without a seed there is no piece to describe, so the map holds nothing but the MPRIS path
    // for "no track".
    if (!seed) return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(
                           QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")))}};
    const TComposerSettings settings = Form.Settings();
    const QList<int> harmonics{settings.Harmonics[0], settings.Harmonics[1], settings.Harmonics[2]};
    // The track id ends in the restart count: Piece/0 for the first piece, Piece/2 after two
    // restarts. Artist and comment are one-element lists because MPRIS defines them as lists of
    // strings.
    return {
        {QStringLiteral("mpris:trackid"),
         QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/flumbarra/Piece/%1").arg(PieceNumber)))},
        {QStringLiteral("xesam:title"), QStringLiteral("Число %1").arg(*seed)},
        {QStringLiteral("xesam:artist"), QStringList{QStringLiteral("Флюмбарра")}},
        {QStringLiteral("xesam:comment"),
         QStringList{QStringLiteral("Гармоники: %1, %2, %3; хор: %4")
                         .arg(harmonics[0]).arg(harmonics[1]).arg(harmonics[2]).arg(settings.Chorus)}},
        {QStringLiteral("flumbarra:seed"), *seed},
        {QStringLiteral("flumbarra:harmonics"), QVariant::fromValue(harmonics)},
        {QStringLiteral("flumbarra:chorus"), settings.Chorus},
        {QStringLiteral("flumbarra:restarts"), PieceNumber},
    };
}

// Counts on across restarts and stands still during a pause, as the rendered frames do.
// Multiplying first keeps the fractions of a second: at a rate of 44100, 1024 frames give 23219
// microseconds.
qint64 TMprisPlayer::PositionMicroseconds() const {
    if (!CanPlay()) return 0;
    return PauseControl->FramesRendered() * 1'000'000 / kAppSampleRate;
}

// SetPaused polls before it returns, so a real change is announced on the bus within this call;
// when already playing, nothing is sent.
void TMprisPlayer::Play() {
    if (CanPlay()) PauseControl->SetPaused(false);
}

void TMprisPlayer::Pause() {
    if (CanPlay()) PauseControl->SetPaused(true);
}

void TMprisPlayer::Raise() {
    Form.showNormal();
    Form.raise();
    Form.activateWindow();
}

// Closing the window, rather than ending the event loop, lets the form stop its sound first.
void TMprisPlayer::Quit() { Form.close(); }

// The count goes up before Metadata is read, so the message carries the new track id, by which
// clients tell a new piece from the old one.
void TMprisPlayer::PieceChanged() {
    if (!Form.Seed()) return;
    ++PieceNumber;
    NotifyChanged({{QStringLiteral("Metadata"), Metadata()}});
}

// QtDBus does not announce adaptor property changes by itself, so the standard signal is built by
// hand. The last argument, the list of invalidated names, is empty because each changed property
// is sent with its value.
void TMprisPlayer::NotifyChanged(const QVariantMap& changed) {
    if (!Registered) return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kMprisPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(kPlayerInterface) << changed << QStringList{};
    QDBusConnection::sessionBus().send(signal);
}

// The form is the parent and deletes the player. Register's result is ignored: without a bus the
// player remains, and its notifications go nowhere.
TMprisPlayer* InstallMprisPlayer(TForm1& form, TPauseControl* pause) {
    auto* player = new TMprisPlayer(form, pause, &form);
    player->Register();
    return player;
}

#include "mpris_player.moc"
