// Win32: the XDMCP chooser (dialog 119 on a thread of its own, fed host lines by the session) and
// the XDMCP query dialog (10014, modeless on the thread that opens it). The session reaches them
// through XdmcpChooserHostList, OpenXdmcpQueryDialog and CloseXdmcpDialogs (SessionServices.h).
// Neutral header.
#pragma once

class ZelDispatcher;

// The chooser's owner operations; any thread. closeXdmcpChooser: further host lists are ignored
// and the server is told (code 2). queryXdmcpHost: the next host list opens a new chooser; the
// server queries `host` (null: the whole list again). postEndSession: the main window is asked to
// end the session. A request goes out only while the dispatcher has a request writer.
void closeXdmcpChooser(ZelDispatcher* dispatcher);
void queryXdmcpHost(ZelDispatcher* dispatcher, const char* host);
void postEndSession(ZelDispatcher* dispatcher);
