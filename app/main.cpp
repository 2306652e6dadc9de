// flumbarra: asks for a seed, composes a fractal piece from it and plays it live in a loop.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "device_menu.h"
#include "form1.h"
#include "screen_fit.h"
#include "window_menu.h"
#include "window_options.h"

namespace {

// While the toolkit connects to the display, its platform messages are held back: when no
// display can be opened, the person sees one line saying so instead of a page about plugins
// and an abort.
QString FirstPlatformMessage;

void StartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool platform = context.category && QByteArray(context.category).startsWith("qt.qpa");
    if (type != QtFatalMsg) {
        if (platform) {
            if (FirstPlatformMessage.isEmpty()) FirstPlatformMessage = message.trimmed();
            return;
        }
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    const QString reason = FirstPlatformMessage.isEmpty() ? message.section(u'\n', 0, 0) : FirstPlatformMessage;
    std::fprintf(stderr, "flumbarra: cannot open the window: %s (is a desktop session running? "
                         "flumbarra-render --play plays without one)\n", qPrintable(reason));
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const TWindowCommand command = ParseWindowCommand(argc, argv);
    if (!command.Run) {
        std::fprintf(command.ExitCode == 0 ? stdout : stderr, "%s\n", command.Message.c_str());
        return command.ExitCode;
    }
    const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);

    TForm1Hooks hooks = LiveForm1Hooks();
    if (command.Options.SeedText) {
        // The seed given on the command line is the prompt's answer: same rules, same error box.
        hooks.AskSeed = [text = QString::fromStdString(*command.Options.SeedText)] { return text; };
    }
    TForm1 form(std::move(hooks));
    KeepOnScreen(form);
    ChooseStartupOutput();
    form.FormCreate();   // the whole start-up, the seed prompt included, before the window shows
    InstallWindowMenu(form);
    form.show();
    return app.exec();
}
