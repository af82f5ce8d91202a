// The printer device: the user's local printers as RDPDR printer devices, printing what the server
// writes to them, on the channel road (one device, queue and worker thread per printer) and the
// tunnelled road (requests run on the receiving thread). RAW mode hands each write to the spooler;
// XPS mode (AppliedSettings.printXps) collects the package and submits it at the close. The system
// is reached through the printing seams (platform/PrintSpooler.h). Functions return Win32 error
// numbers. Portable. A printer and its job belong to the thread that runs the printer's requests;
// the backend's id sequence is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/RdpdrCore.h"
#include "devices/RdpdrRecords.h"

struct local_printer;

struct print_job {
    uint32_t id = 0;
    local_printer* printer = nullptr;
    uint32_t documentId = 0;        // RAW mode
    void* xpsJob = nullptr;         // XPS mode: the started job
    std::vector<uint8_t> document;  // XPS mode: the bytes written so far
};

struct local_printer {
    uint32_t id = 0;
    std::string name;
    std::string driverName;
    bool isDefault = false;
    void* spooler = nullptr;  // open while a RAW job runs
    std::unique_ptr<print_job> job;
    ~local_printer();  // printer_release_printer: the current job is closed
};

// The backend's id sequence: the next printer id (from 1).
extern std::atomic<uint32_t> PrinterIdSequence;
// The spooler's printers that pass the printer filter, in its order.
std::vector<std::unique_ptr<local_printer>> printer_enum_printers();
// One printer by name (driver name empty: the spooler's); the default when the id sequence was 1.
std::unique_ptr<local_printer> printer_get_printer(const std::string& name, const std::string& driverName);
print_job* printer_create_print_job(local_printer* printer, uint32_t id);
print_job* printer_find_print_job(local_printer* printer, uint32_t id);
// save_xps_stream: 0 or 1359.
uint32_t printer_write_print_job(print_job* job, const uint8_t* bytes, uint32_t length);
// How long an XPS close waits for the spooler's completion of the job.
constexpr uint32_t kXpsCompletionTimeoutMs = 60000;
void printer_close_print_job(print_job* job);

// The device part of a printer's announcement: flags (0x02 default, 0x10 XPS), code page, the
// lengths, the driver name and the printer name in UTF-16LE with their nulls.
ChannelStream PrinterAnnounceData(const local_printer& printer, bool xps);

class XpsJobFinisher;

// A printer device of either road. On the tunnelled road requests run at once on the receiving
// thread, and a closed XPS job is finished (submitted, waited for) on the device's own finisher
// thread; a device of the channel road runs everything on its worker thread (ownThread).
struct printer_device : rdpdr_device {
    printer_device(const std::string& name, std::unique_ptr<local_printer> printer, bool ownThread = false);
    // Waits for the XPS job being finished; jobs still queued are released unsubmitted.
    ~printer_device() override;
    uint32_t IRPRequest(rdpdr_irp* irp) override;
    // Hands a closed XPS job to the finisher thread (started on first use).
    void finishLater(std::unique_ptr<print_job> job);
    std::unique_ptr<local_printer> printer;
    bool jobPending = false;
    const bool ownThread;
    std::unique_ptr<XpsJobFinisher> finisher;
};

// Processes and completes one request. 0 or the completion's error; 87 without device or request.
uint32_t printer_process_irp(printer_device* device, rdpdr_irp* irp);
// printer_register: a channel-road device "PRN<id>" with its worker thread, registered with the
// entry points' manager.
uint32_t printer_register(DeviceServiceEntryPoints& points, std::unique_ptr<local_printer> printer);
// The "printer" device service entry: the configured printer, else every printer.
uint32_t PrinterServiceEntry(DeviceServiceEntryPoints& points);
// Installs the "printer" row of the add-in table and the tunnelled road's printers.
void InstallPrinterService();
// The printer name behind a printer id: a tunnelled slot (0-39) in tunnel mode, else a printer
// device of the RDPDR plug-in; empty when there is none.
std::string get_printername_by_id(uint32_t id);
