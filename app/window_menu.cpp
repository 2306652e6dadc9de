#include "window_menu.h"

#include <QMenu>

#include "form1.h"
#include "playback_controls.h"
#include "score_view.h"
#include "session_menu.h"

QMenu* InstallWindowMenu(TForm1& form) {
    auto* menu = new QMenu(&form);
    menu->setObjectName(QStringLiteral("WindowMenu"));
    form.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(&form, &QWidget::customContextMenuRequested, menu,
                     [&form, menu](const QPoint& at) { menu->popup(form.mapToGlobal(at)); });

    // Each capability adds its actions here, in the order they appear in the menu.
    InstallPlaybackControls(form, *menu);
    AddScoreViewActions(form, *menu);
    AddSessionActions(form, *menu);

    return menu;
}
