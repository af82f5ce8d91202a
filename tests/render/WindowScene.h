// A window tree drawn through the core or through the reference X server, behind a small interface
// so that no X header meets the core's names. Windows are numbered from 1 in creation order; 0 is
// the tree's top (the core's root, a 320 x 200 window of its own on the reference).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WindowScene {
public:
    static constexpr int Width = 320, Height = 200;
    virtual ~WindowScene() = default;
    // Creates and maps a depth-24 window with a border of that pixel; returns its number.
    virtual int Window(int parent, int x, int y, int width, int height, int borderWidth, uint32_t borderPixel) = 0;
    // Automatic redirection of a window.
    virtual void Redirect(int window) = 0;
    virtual void Fill(int window, uint32_t pixel, int x, int y, int width, int height) = 0;
    // The top's pixels with its inferiors, as the presenter reads them; 24 bits each, row by row.
    virtual std::vector<uint32_t> Read() = 0;
};

// The reference X server's side (needs its composite extension); null with a message without it.
std::unique_ptr<WindowScene> NewXvfbWindowScene(std::string* error);
