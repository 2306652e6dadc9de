#include "device_menu.h"

#include <QActionGroup>
#include <QMenu>
#include <QSettings>
#include <cstdio>

#include "form1.h"

#ifdef FLUMBARRA_HAVE_AUDIO
#include "output_choice.h"
#endif

namespace {

const QString kDeviceKey = QStringLiteral("output/device");   // a sink's name; absent: the default

QSettings Settings() { return QSettings(QStringLiteral("Flumbarra"), QStringLiteral("Flumbarra")); }

}  // namespace

#ifdef FLUMBARRA_HAVE_AUDIO

void ChooseStartupOutput() {
    const std::string remembered = Settings().value(kDeviceKey).toString().toStdString();
    std::string error;
    if (!remembered.empty() && !UseOutputDevice(remembered, error)) {
        std::fprintf(stderr, "flumbarra: the output device '%s' is not there; playing on the default output\n",
                     remembered.c_str());
    }
    if (remembered.empty() || !error.empty()) UseOutputDevice("", error);
}

void AddDeviceMenu(TForm1& form, QMenu& menu) {
    QMenu* devices = menu.addMenu(QStringLiteral("Устройство &вывода"));
    devices->setObjectName(QStringLiteral("DeviceMenu"));
    // Listed afresh each time it opens: outputs come and go.
    QObject::connect(devices, &QMenu::aboutToShow, devices, [devices, &form] {
        devices->clear();
        auto* group = new QActionGroup(devices);
        const QString chosen = Settings().value(kDeviceKey).toString();
        std::string error;
        const std::vector<TOutputDeviceInfo> outputs = ListOutputDevices(error);
        const auto add = [&](const QString& text, const QString& name, bool moves) {
            QAction* action = devices->addAction(text);
            action->setCheckable(true);
            action->setChecked(name == chosen);
            action->setData(name);
            group->addAction(action);
            // The sound server's outputs take the running sound along; PortAudio's are used
            // from the next start.
            QObject::connect(action, &QAction::triggered, devices, [name, moves, &form] {
                QSettings settings = Settings();
                if (name.isEmpty()) settings.remove(kDeviceKey);
                else settings.setValue(kDeviceKey, name);
                if (moves && form.Playing()) SwitchOutputDevice(name.toStdString());
            });
        };
        add(QStringLiteral("По умолчанию"), QString(), true);
        for (const TOutputDeviceInfo& output : outputs) {
            const QString name = QString::fromStdString(output.Name);
            const QString description = QString::fromStdString(output.Description);
            const QString api = QString::fromStdString(output.HostApi);
            const QString shown = description.isEmpty() || description == name
                                      ? name
                                      : description + QStringLiteral(" (") + name + QStringLiteral(")");
            add(output.HostApi == kPulseHostApi ? shown : shown + QStringLiteral(", ") + api, name,
                output.HostApi == kPulseHostApi);
        }
    });
}

#else

void ChooseStartupOutput() {}
void AddDeviceMenu(TForm1&, QMenu&) {}

#endif
