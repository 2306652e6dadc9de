#include "app_settings.h"

namespace {

const QString kName = QStringLiteral("flumbarra");
const QString kOlderName = QStringLiteral("Flumbarra");   // the output device was kept here once

void TakeOverOlderSettings() {
    QSettings settings(kName, kName);
    QSettings older(kOlderName, kOlderName);
    if (older.fileName() == settings.fileName()) return;   // a file system that ignores case
    const QStringList keys = older.allKeys();
    if (keys.isEmpty()) return;
    for (const QString& key : keys)
        if (!settings.contains(key)) settings.setValue(key, older.value(key));
    settings.sync();
    if (settings.status() == QSettings::NoError) older.clear();   // kept where it could not be moved
}

}  // namespace

QSettings AppSettings() {
    static bool tookOver = false;
    if (!tookOver) {
        tookOver = true;
        TakeOverOlderSettings();
    }
    return QSettings(kName, kName);
}
