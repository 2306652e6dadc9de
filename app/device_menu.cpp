#include "device_menu.h"

#include <QActionGroup>
#include <QMenu>
#include <QThread>
#include <cstdio>
#include <memory>

#include "app_settings.h"
#include "form1.h"

#ifdef FLUMBARRA_HAVE_AUDIO
#include "output_choice.h"
#endif

namespace {

const QString kDeviceKey = QStringLiteral("output/device");   // a sink's name; absent: the default

constexpr int kListingWaitMs = 5000;   // at the menu's end: a listing under way ends within its
                                       // own time-outs (1 s to connect, 1 s to list), well inside this

}  // namespace

#ifdef FLUMBARRA_HAVE_AUDIO

void ChooseStartupOutput() {
    const std::string remembered = AppSettings().value(kDeviceKey).toString().toStdString();
    std::string error;
    if (!remembered.empty() && !UseOutputDevice(remembered, error)) {
        std::fprintf(stderr, "flumbarra: the output device '%s' is not there; playing on the default output\n",
                     remembered.c_str());
    }
    if (remembered.empty() || !error.empty()) UseOutputDevice("", error);
}

namespace {

// The menu's entries for `outputs`, in place of what it shows.
void FillDeviceMenu(QMenu* devices, TForm1& form, const std::vector<TOutputDeviceInfo>& outputs) {
    devices->clear();
    auto* group = new QActionGroup(devices);
    const QString chosen = AppSettings().value(kDeviceKey).toString();
    const auto add = [&](const QString& text, const QString& name, bool moves) {
        QAction* action = devices->addAction(text);
        action->setCheckable(true);
        action->setChecked(name == chosen);
        action->setData(name);
        group->addAction(action);
        // The sound server's outputs take the running sound along; PortAudio's are used
        // from the next start.
        QObject::connect(action, &QAction::triggered, devices, [name, moves, &form] {
            QSettings settings = AppSettings();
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
    // Filled in while open: the keys go on from the first entry, as in a menu opened by a key.
    if (devices->isVisible() && !devices->activeAction()) devices->setActiveAction(devices->actions().front());
}

}  // namespace

void AddDeviceMenu(TForm1& form, QMenu& menu) {
    QMenu* devices = menu.addMenu(QStringLiteral("Устройство &вывода"));
    devices->setObjectName(QStringLiteral("DeviceMenu"));
    // Listed afresh each time it opens (outputs come and go), on a worker: a sound server that
    // is slow or does not answer costs the listing its time-outs, never the window. Meanwhile
    // the menu shows one inactive "…"; a listing still under way when the menu opens again
    // fills it in when it ends.
    auto* listing = new QObject(devices);   // present while a listing runs: its worker's owner
    listing->setObjectName(QStringLiteral("DeviceListingIdle"));
    QObject::connect(devices, &QMenu::aboutToShow, devices, [devices, listing, &form] {
        if (listing->objectName() == QStringLiteral("DeviceListing")) return;
        listing->setObjectName(QStringLiteral("DeviceListing"));
        devices->clear();
        devices->addAction(QStringLiteral("…"))->setEnabled(false);
        auto outputs = std::make_shared<std::vector<TOutputDeviceInfo>>();
        QThread* worker = QThread::create([outputs] {
            std::string error;   // no outputs: the menu holds the default alone
            *outputs = ListOutputDevices(error);
        });
        QObject::connect(worker, &QThread::finished, devices, [devices, listing, outputs, &form] {
            listing->setObjectName(QStringLiteral("DeviceListingIdle"));
            FillDeviceMenu(devices, form, *outputs);
        });
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // The menu goes with the window: a listing under way is waited for (within its time-outs)
        // so that its thread never outlives the program's audio layer.
        QObject::connect(listing, &QObject::destroyed, worker, [worker] {
            if (worker->wait(QDeadlineTimer(kListingWaitMs))) delete worker;
        });
        worker->start();
    });
}

#else

void ChooseStartupOutput() {}
void AddDeviceMenu(TForm1&, QMenu&) {}

#endif
