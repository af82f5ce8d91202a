/*
 * Builds a window tree on the X server and reads the composed pixels back from its top window. The
 * factory opens a connection of its own and passes it to the scene, which closes it at the end.
 * The top sits at index 0 of the window list and children follow in creation order, so a list
 * index is also the window's number. One graphics context serves the drawing, and Read waits for
 * the server before it fetches the picture.
 */
#include "WindowScene.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace {

class XvfbWindowScene : public WindowScene {
public:
    explicit XvfbWindowScene(Display* dpy) : dpy_(dpy) {
        XSetWindowAttributes a{};
        // Keeps a window manager from intercepting the map or moving the window.
        a.override_redirect = True;
        // Black as the scene's root starts: a window without a background starts from what the
        // screen showed there, which is other tests' windows.
        a.background_pixel = 0;
        ::Window top = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, Width, Height, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        // Kept off-screen: other tests' windows on the same server cannot spoil its contents.
        XCompositeRedirectWindow(dpy_, top, CompositeRedirectManual);
        XMapWindow(dpy_, top);
        windows_.push_back(top);
        gc_ = XCreateGC(dpy_, top, 0, nullptr);
    }
    ~XvfbWindowScene() override {
        XFreeGC(dpy_, gc_);
        // Destroying the top takes its whole subtree with it, so the children need no calls.
        XDestroyWindow(dpy_, windows_[0]);
        XCloseDisplay(dpy_);
    }
    int Window(int parent, int x, int y, int width, int height, int borderWidth, uint32_t borderPixel) override {
        XSetWindowAttributes a{};
        a.border_pixel = borderPixel;
        ::Window w = XCreateWindow(dpy_, windows_[size_t(parent)], x, y, unsigned(width), unsigned(height),
                                   unsigned(borderWidth), CopyFromParent, InputOutput, CopyFromParent, CWBorderPixel,
                                   &a);
        XMapWindow(dpy_, w);
        windows_.push_back(w);
        return int(windows_.size()) - 1;
    }
    void Redirect(int window) override {
        XCompositeRedirectWindow(dpy_, windows_[size_t(window)], CompositeRedirectAutomatic);
    }
    void Fill(int window, uint32_t pixel, int x, int y, int width, int height) override {
        // Sharing one context works because each window copies its depth from its parent, down
        // from the top the context was made for.
        XSetForeground(dpy_, gc_, pixel);
        XFillRectangle(dpy_, windows_[size_t(window)], gc_, x, y, unsigned(width), unsigned(height));
    }
    std::vector<uint32_t> Read() override {
        XSync(dpy_, False);
        std::vector<uint32_t> out;
        XImage* image = XGetImage(dpy_, windows_[0], 0, 0, Width, Height, AllPlanes, ZPixmap);
        // A failed fetch gives an empty vector; success gives 320 * 200 = 64000 entries.
        if (!image) return out;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) out.push_back(uint32_t(XGetPixel(image, x, y)) & 0xffffff);
        XDestroyImage(image);
        return out;
    }

private:
    Display* dpy_;
    GC gc_;
    std::vector<::Window> windows_;
};

}  // namespace

std::unique_ptr<WindowScene> NewXvfbWindowScene(std::string* error) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        *error = "cannot open the display";
        return nullptr;
    }
    int event = 0, failure = 0, major = 0, minor = 4;
    if (!XCompositeQueryExtension(dpy, &event, &failure) || !XCompositeQueryVersion(dpy, &major, &minor)) {
        *error = "no composite extension";
        XCloseDisplay(dpy);
        return nullptr;
    }
    return std::make_unique<XvfbWindowScene>(dpy);
}
