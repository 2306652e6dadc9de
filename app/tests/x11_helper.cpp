// A small X client for the window's end-to-end test, for what xdotool cannot do:
//   x11-helper close WINDOW    asks the window to close, as a window manager does: the
//                              WM_DELETE_WINDOW client message of the WM_PROTOCOLS protocol
//   x11-helper clipboard       prints the CLIPBOARD selection as UTF-8 text
// Exits 0 on success, 1 with a one-line message otherwise; waits at most 5 s for an answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Fail(const char* message) {
    std::fprintf(stderr, "x11-helper: %s\n", message);
    return 1;
}

int Close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &event)) return Fail("could not send the close request");
    XSync(display, False);
    return 0;
}

int PrintClipboard(Display* display) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "X11_HELPER_SELECTION", False);
    const Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    if (XGetSelectionOwner(display, clipboard) == None) return Fail("the clipboard is empty");
    XConvertSelection(display, clipboard, utf8, property, own, CurrentTime);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        if (!XCheckTypedWindowEvent(display, own, SelectionNotify, &event)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (event.xselection.property == None) return Fail("the clipboard holds no text");
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, own, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                           &remaining, &data);
        if (data) {
            std::fwrite(data, 1, items, stdout);
            std::fputc('\n', stdout);
            XFree(data);
        }
        return 0;
    }
    return Fail("no answer from the clipboard's owner within 5 s");
}

}  // namespace

int main(int argc, char** argv) {
    const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
    const bool clipboard = argc == 2 && std::strcmp(argv[1], "clipboard") == 0;
    if (!close && !clipboard) return Fail("usage: x11-helper close WINDOW | x11-helper clipboard");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return Fail("cannot open the display named by DISPLAY");
    int status;
    if (close) {
        char* end = nullptr;
        const unsigned long window = std::strtoul(argv[2], &end, 0);
        status = (end && *end == '\0' && window != 0) ? Close(display, window) : Fail("not a window id");
    } else {
        status = PrintClipboard(display);
    }
    XCloseDisplay(display);
    return status;
}
