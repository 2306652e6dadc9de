#include "render_picture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <cstdio>

#include "score_painter.h"
#include "startup.h"

namespace {

// The toolkit's notes about its own set-up (a missing runtime folder, say) are not the
// command's business; its warnings about drawing still are.
void QuietSetupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray category(context.category ? context.category : "");
    if (type == QtDebugMsg || type == QtInfoMsg || message.startsWith(QLatin1String("QStandardPaths:")) ||
        category.startsWith("qt.qpa"))
        return;
    std::fprintf(stderr, "flumbarra-render: %s\n", qPrintable(message));
}

}  // namespace

int WritePicture(const TRenderOptions& options) {
    // Fonts need a GUI application; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(QuietSetupMessages);
    int argc = 1;
    char name[] = "flumbarra-render";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    // The restarts compose from the generator in the same order as when the sound plays, so
    // the piece is the one heard after the last of them.
    auto synth = StartSynth(options.Seed, options.Settings);
    TComposerSettings settings = options.Settings;
    for (const TRestartRequest& restart : options.Restarts) {
        RestartPiece(*synth, restart.Settings);
        settings = restart.Settings;
    }
    const std::vector<TScoreNote> notes = ScoreNotes(synth->Piece);

    TScoreScene scene;
    scene.Notes = &notes;
    scene.FirstStep = 0;
    scene.LastStep = kStepCount;
    scene.Header = ScoreHeaderText(options.Seed, settings, -1, -1, -1);
    QImage image(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        PaintScore(painter, QRectF(image.rect()), scene);
    }

    QSaveFile file(QString::fromStdString(options.Picture));
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        std::fprintf(stderr, "flumbarra-render: cannot write the picture '%s': %s\n", options.Picture.c_str(),
                     qPrintable(file.errorString()));
        return 1;
    }
    return 0;
}
