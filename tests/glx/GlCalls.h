// GL calls written as lines "Name arg ..." (the names of tools/testserver/glx.py's GL_CALLS and
// GL_SINGLES), made straight through opengl32: the reference side of the GLX session test and of
// the GLX benchmark. Win32 side (the thread whose WGL context is current); neutral header.
#pragma once

#include <string>
#include <vector>

namespace glcalls {

struct Call {
    int kind = 0;  // index into the player's table
    double args[6] = {};
};

// Parses the lines (blank ones skipped); false with the unknown name in *unknown.
bool Parse(const std::string& text, std::vector<Call>* out, std::string* unknown);
// Makes the calls on the current WGL context; false when opengl32 lacks an entry they need.
bool Play(const std::vector<Call>& calls);

}  // namespace glcalls
