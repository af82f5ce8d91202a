// Putting a local file on a local printer as it is: a "RAW" (or "TEXT") spooler job, or, on
// printers that only make documents, its text printed through GDI. Files are read through the
// file system they were written with (the transfer's). Win32; the caller's thread
// (the GUI thread), which the waits block. Every job started is ended or aborted, and every
// printer handle opened here is closed.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <string>

class ZipFileSystem;

// The device name of a printer dialog's record (empty without device names).
std::string PrinterDeviceName(const PRINTDLGA* printer);

// Whether the printer's device context takes PostScript (pass-through escape, or a technology
// naming it).
bool IsPostScriptPrinter(HDC dc);

// Copies the file into one job of the open printer (binary for the data type "RAW", else with
// CR LF read as LF, as "RAW" when the spooler knows no other type) and closes the printer. False when the job could not be started or ended, the
// file could not be read, or the spooler stopped taking bytes (a write failing, or taking none for
// a bounded number of retries 100 ms apart): the job is then aborted.
bool WriteFileToPrinter(HANDLE printer, const DOC_INFO_1A& document, ZipFileSystem& files, const std::string& path);
// The retries of a write that takes no bytes (100 ms apart).
constexpr int kPrinterStallRetries = 50;

// Prints a text file through GDI (its CR LF and LF line ends alike); false when it cannot be read.
bool PrintTextFile(ZipFileSystem& files, const std::string& path, PRINTDLGA* printer);

// Sends a file as one spooler job to the chosen printer: data type "TEXT" for the letter 't', else
// "RAW". With `postScript`, on a printer that does not take PostScript and with `warnNonPostScript`,
// the user is asked first (owner `owner`); declining prints nothing and answers true. False when
// the printer cannot be opened or the job fails.
bool PrintFileRaw(ZipFileSystem& files, const std::string& path, PRINTDLGA* printer, char letter, bool postScript,
                  bool warnNonPostScript, HWND owner);
