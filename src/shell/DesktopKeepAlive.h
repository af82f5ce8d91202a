// The desktop's calls into the network layer: the UDP keep-alive (the 2-byte datagram 0x27 0x00
// through the DTLS session of the datagram channel), the session socket's traffic class and the
// keep-alive clock. Neutral header; portable. Called on the GUI thread; takes the DTLS lock
// that the datagram read thread also takes.
#pragma once

#include <cstdint>

class WQPTransport;
class ZelUdpSocket;

// Writes the datagram. A write that wants to read or write again, or that finds the socket busy
// or out of buffers, is retried a bounded number of times. Throws LibraryException (code 5) by
// pointer when the socket fails, the DTLS session fails or the retries run out; does nothing on a
// channel that is not usable.
void WriteUdpKeepAlive(ZelUdpSocket* socket);

// Marks the session socket's packets with a QoS traffic type (1 to 5); nothing for another
// transport.
void SetSessionTrafficClass(WQPTransport* transport, int32_t trafficType);
// Tells the network layer that a keep-alive went out now, on the clock its disconnect-reason
// guess reads the time with.
void NoteKeepAlive();
