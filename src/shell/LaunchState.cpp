#include "shell/LaunchState.h"

LaunchStateRecord& LaunchState() {
    static LaunchStateRecord state;
    return state;
}

void ResetLaunchState() { LaunchState() = LaunchStateRecord(); }
