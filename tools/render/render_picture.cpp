#include "render_picture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <cstdio>

#include "score_painter.h"
#include "render_session.h"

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

    // The piece heard after the last restart, composed as the render composes it.
    const TRenderSession session(options.Seed, options.Settings, options.Restarts);
    const TComposerSettings settings = options.Restarts.empty() ? options.Settings : options.Restarts.back().Settings;
    const std::vector<TScoreNote> notes = ScoreNotes(session.LastPiece());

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
