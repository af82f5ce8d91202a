// Program entry: builds the launch information from the command line, starts the client's
// services, runs the launch and returns 0 after a session that ended normally, 1 otherwise.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include <exception>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelCmdLauncher.h"
#include "xserver/CompositeThreads.h"
#include "foundation/util/ZelException.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    kvlc::xserver::PrepareCompositeThreads();
    // GetCommandLineW keeps the whole Unicode line; WinMain's LPSTR is in the ANSI code page and
    // would lose characters outside it.
    const wchar_t* wide = GetCommandLineW();
    const std::string commandLine = WideToUtf8(wide, WideLen(wide));
    MorvLaunchingInfo info = BuildLaunchingInfo(CommandLineArguments(commandLine));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Stays 1 unless the run gets as far as the assignment below, so an exception caught here ends
    // in 1.
    int code = 1;
    try {
        ClientStartup(&info);
        ZelCmdLauncher launcher(instance, info);
        const bool ran = launcher.run();
        // A run that returned true still gives 1 when ConnectionLost is set.
        code = ran && !ConnectionLost.load() ? 0 : 1;
    } catch (const ZelException& e) {
        ShowLaunchMessage(e.message());
    } catch (LibraryException* e) {
        ReportLibraryException(e, nullptr);
    } catch (const std::exception& e) {
        ShowLaunchMessage(e.what());
    }
    // Reached after a caught exception too, and placed before CoUninitialize so that COM is still
    // up on this thread.
    ClientShutdown();
    CoUninitialize();
    return code;
}
