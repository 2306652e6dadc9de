// flumbarra: asks for a seed, composes a fractal piece from it and plays it live in a loop.
#include <QApplication>

#include "form1.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TForm1 form;
    form.FormCreate();   // the whole start-up, the seed prompt included, before the window shows
    form.show();
    return app.exec();
}
