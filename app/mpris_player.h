// The window as a media player on the session bus (MPRIS 2, through QtDBus): media keys and the
// desktop's media controls pause and resume it; the seed and the settings are its track's
// metadata. Without a session bus nothing is registered and nothing is said.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class TForm1;
class TPauseControl;

// Object path and the well-known name every MPRIS player takes (with ".instance<pid>" added
// when a second Flumbarra runs).
inline constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kMprisServiceName = "org.mpris.MediaPlayer2.flumbarra";

class TMprisPlayer : public QObject {
    Q_OBJECT
public:
    // `pause` may be nullptr (a build without sound): the player then reports "Stopped".
    TMprisPlayer(TForm1& form, TPauseControl* pause, QObject* parent);

    // Registers on the session bus; false (silently) when there is none.
    bool Register();

    QString PlaybackStatus() const;   // "Playing", "Paused" or "Stopped" (no sound at all)
    QVariantMap Metadata() const;
    bool CanPlay() const;
    void Play();
    void Pause();
    void Raise();
    void Quit();
    qint64 PositionMicroseconds() const;

private:
    void NotifyChanged(const QVariantMap& changed);
    void PieceChanged();   // a restart: new settings, a new track id

    TForm1& Form;
    TPauseControl* PauseControl;
    int PieceNumber = 0;   // restarts so far: the track id
    bool Registered = false;
};

// Creates the player over the window and registers it when a session bus exists.
TMprisPlayer* InstallMprisPlayer(TForm1& form, TPauseControl* pause);
