/*
 * Holds the hook tables for the spooler, the printer driver and XPS printing, one seam apiece.
 * Each setter takes a whole table: to change one member, get the table, alter it and set it again.
 */
#include "platform/PrintSpooler.h"

#include "foundation/util/Seam.h"

namespace {
Seam<PrintSpoolerHooks> g_spooler;
Seam<PrintDriverHooks> g_driver;
Seam<XpsPrintHooks> g_xps;
}  // namespace

void SetPrintSpoolerHooks(const PrintSpoolerHooks& hooks) { g_spooler.set(hooks); }
PrintSpoolerHooks GetPrintSpoolerHooks() { return g_spooler.get(); }
void SetPrintDriverHooks(const PrintDriverHooks& hooks) { g_driver.set(hooks); }
PrintDriverHooks GetPrintDriverHooks() { return g_driver.get(); }
void SetXpsPrintHooks(const XpsPrintHooks& hooks) { g_xps.set(hooks); }
XpsPrintHooks GetXpsPrintHooks() { return g_xps.get(); }
