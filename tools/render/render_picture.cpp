#include "render_picture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QBuffer>
#include <cstdio>

#include "output_target.h"
#include "render_session.h"
#include "score_painter.h"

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

    // The path is taken as -o takes it, and refused the same way before anything is drawn.
    std::string error;
    const std::unique_ptr<TOutputTarget> target = TOutputTarget::Open(options.Picture, false, error);
    if (!target) {
        std::fprintf(stderr, "flumbarra-render: %s\n", error.c_str());
        return 2;
    }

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

    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        std::fprintf(stderr, "flumbarra-render: cannot make the picture '%s': %s\n", options.Picture.c_str(),
                     qPrintable(buffer.errorString()));
        return 1;
    }
    error = WriteWholeFile(*target, std::string_view(png.constData(), static_cast<size_t>(png.size())));
    if (!error.empty()) {
        std::fprintf(stderr, "flumbarra-render: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
