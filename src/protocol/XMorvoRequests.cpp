/*
 * Turns each kind of client request into bytes. A constructor runs in the sending thread, takes
 * its own copy of the arguments (or adopts a data block), because the bytes are written later by
 * the Write thread, and works out `length` in units of 4 bytes, header included. The write methods
 * then emit the header, the fixed fields in wire order and the variable bytes, zero-filled to a
 * multiple of 4. `length` and the bytes written must agree, so a change to a field list has to be
 * made in the constructor and in write alike.
 */
#include "protocol/XMorvoRequests.h"

#include <algorithm>
#include <cstring>

#include "foundation/streams/ZelDataOutputStream.h"

namespace {

// The largest length a 16-bit field holds, counted in 4-byte units: 262140 bytes with the header.
constexpr uint32_t k16BitLimit = 65535;

// Length in units of a header and `fixed` further bytes plus `n` bytes padded to 4.
int32_t Units(uint64_t fixed, uint64_t n) {
    // The leading 1 is the 4-byte header. `fixed` has to be a multiple of 4, since its division
    // drops a remainder, while `n` is rounded up: 4 fixed bytes and 5 of text give 1 + 1 + 2 = 4
    // units. The 64-bit sum cannot wrap for 32-bit sizes.
    uint64_t units = 1 + fixed / 4 + (n + 3) / 4;
    // Clamping keeps the signed length from turning negative; the clamped value is still far above
    // the 16-bit limit, so Header16 refuses it.
    return units > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(units);
}

// Header of a class that only knows the 16-bit length field. Checked before anything is
// written, so an oversized request leaves the stream intact.
void Header16(ZelDataOutputStream* out, const WQPClientRequest& r) {
    if (r.length < 0 || uint32_t(r.length) > k16BitLimit)
        throw WQPRequestTooLong("request too long for its 16-bit length");
    // The header is 4 bytes: two opcodes, then the length, which the check above lets the cast
    // narrow without loss.
    out->writeByte(r.majorOpcode);
    out->writeByte(r.minorOpcode);
    out->writeShort(uint16_t(r.length));
}

void Bytes(ZelDataOutputStream* out, const void* data, uint64_t n) {
    // Nothing is written for zero bytes, so the null pointer an empty vector may return is not
    // passed to the stream.
    if (n) out->write(data, uint32_t(n));
}

// n bytes, then zero bytes up to a multiple of 4.
void Padded(ZelDataOutputStream* out, const void* data, uint64_t n) {
    // The zeros follow from the true byte count, which the caller has sent or can derive: 5 bytes
    // are followed by 3 zeros, 8 by none.
    Bytes(out, data, n);
    WQPWriteZeros(out, WQPPad(n));
}

// Texts with a 16-bit count field carry at most 65535 bytes.
std::string Text16(const void* text, size_t n) {
    // A std::string must not be built from a null pointer, so null counts as empty text whatever
    // `n` says.
    if (!text) return std::string();
    return std::string(static_cast<const char*>(text), std::min<size_t>(n, 0xFFFF));
}
// Cutting in the constructor, before the length is computed, keeps three things in step: 70000
// bytes are stored as 65535, `length` is worked out from 65535, and the 16-bit count written is
// 65535 too.
std::string Text16(const std::string& text) { return Text16(text.data(), text.size()); }

// Null data gives an empty vector even with a nonzero `n`. Callers therefore compute the length
// from the vector's size and not from the size they were passed.
std::vector<uint8_t> Copy(const void* data, size_t n) {
    if (!data || !n) return {};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + n);
}

}  // namespace

// ---- fixed bodies ---------------------------------------------------------------------------

XMorvoMouseMove::XMorvoMouseMove(uint8_t major, int32_t x, int32_t y)
    : WQPClientRequest(major, kMinor, 2), xs{x}, ys{y} {}

XMorvoMouseMove::XMorvoMouseMove(uint8_t major, const std::vector<int32_t>& xs_, const std::vector<int32_t>& ys_)
    : WQPClientRequest(major, kMinor) {
    // Points are pairs, so the shorter list decides and surplus coordinates are dropped. The third
    // bound keeps the number within the 16-bit `count`.
    size_t n = std::min({xs_.size(), ys_.size(), size_t(0xFFFF)});
    count = uint16_t(n);
    xs.assign(xs_.begin(), xs_.begin() + n);
    ys.assign(ys_.begin(), ys_.begin() + n);
    // Each point takes one unit, two 16-bit halves, so 3 points give a length of 4.
    length = 1 + count;
}

void XMorvoMouseMove::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    for (uint16_t i = 0; i < count; ++i) {
        // Only the low 16 bits are sent, in two's complement: -1 goes out as 65535.
        out->writeShort(uint16_t(xs[i]));
        out->writeShort(uint16_t(ys[i]));
    }
}

// The button is part of the minor opcode: presses of buttons 1 to 5 become 19 to 23, and releases
// 24 to 28. The two ranges stay apart only for those five, as a press of button 6 would share 24
// with the release of button 1.
XMorvoButtonPress::XMorvoButtonPress(uint8_t major, uint8_t button, int16_t x, int16_t y)
    : WQPClientRequest(major, uint8_t(18 + button), 2), x(x), y(y) {}

void XMorvoButtonPress::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(uint16_t(x));
    out->writeShort(uint16_t(y));
}

// Same body as a press; only the opcode base of 23 tells the two apart, so button 1 is released
// with 24.
XMorvoButtonRelease::XMorvoButtonRelease(uint8_t major, uint8_t button, int16_t x, int16_t y)
    : WQPClientRequest(major, uint8_t(23 + button), 2), x(x), y(y) {}

void XMorvoButtonRelease::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(uint16_t(x));
    out->writeShort(uint16_t(y));
}

XMorvoXDMCP::XMorvoXDMCP(uint8_t major, uint16_t code_, const char* name_)
    : WQPClientRequest(major, kMinor, 2), code(code_) {
    // Only codes 1, 3 and 4 carry a name. For other codes `name_` is ignored and the text stays
    // empty, so the request keeps its two units.
    bool named = code == 1 || code == 3 || code == 4;
    if (named && name_ && *name_)
        name = Text16(name_, strlen(name_));
    else if (named)
        code = 1;
    // The length of 2 set above already covers an empty name: header, code and a zero count. A
    // 5-byte name makes it 1 + 1 + 2 = 4.
    if (!name.empty()) length = Units(4, name.size());
}

void XMorvoXDMCP::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(code);
    out->writeShort(uint16_t(name.size()));
    Padded(out, name.data(), name.size());
}

XMorvoStartClients::XMorvoStartClients(uint8_t major, uint16_t value, bool flag)
    : WQPClientRequest(major, kMinor, 2), value(value), flag(flag) {}

void XMorvoStartClients::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(value);
    out->writeByte(flag ? 1 : 0);
    // Fill byte: value, flag and this zero make up the second of the two units.
    out->writeByte(0);
}

XMorvoReq::XMorvoReq(uint8_t major, uint16_t subCode, uint16_t value)
    : WQPClientRequest(major, kMinor, 2), subCode(subCode), value(value) {}

void XMorvoReq::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(subCode);
    out->writeShort(value);
}

XMorvoConfigureNotify::XMorvoConfigureNotify(uint8_t major, uint32_t window, uint32_t value, int16_t x, int16_t y,
                                             uint16_t width, uint16_t height, const uint16_t geometry_[4],
                                             uint32_t flags)
    : WQPClientRequest(major, kMinor, 8), window(window), value(value), x(x), y(y), width(width), height(height),
      flags(flags) {
    // Null geometry is sent as four zeros and not left out, because the length is fixed at 8
    // units.
    for (int i = 0; i < 4; ++i) geometry[i] = geometry_ ? geometry_[i] : 0;
}

void XMorvoConfigureNotify::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeInt(window);
    out->writeInt(value);
    out->writeShort(uint16_t(x));
    out->writeShort(uint16_t(y));
    out->writeShort(width);
    out->writeShort(height);
    for (uint16_t g : geometry) out->writeShort(g);
    out->writeInt(flags);
}

XMorvoKeyPress2::XMorvoKeyPress2(uint8_t major, uint16_t scanCode, uint16_t repeat, bool flag)
    : WQPClientRequest(major, kMinor, 3), scanCode(scanCode), repeat(repeat), flag(flag) {}

void XMorvoKeyPress2::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(scanCode);
    out->writeByte(flag ? 1 : 0);
    // Fill that keeps `repeat` on a 16-bit boundary; the zero short after it completes the 12
    // bytes that the length of 3 announces.
    out->writeByte(0);
    out->writeShort(repeat);
    out->writeShort(0);
}

XMorvoKeyRelease2::XMorvoKeyRelease2(uint8_t major, uint16_t scanCode)
    : WQPClientRequest(major, kMinor, 2), scanCode(scanCode) {}

void XMorvoKeyRelease2::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(scanCode);
    out->writeByte(0);
    out->writeByte(0);
}

XMorvoCloseWindowNotify::XMorvoCloseWindowNotify(uint8_t major, uint32_t window)
    : WQPClientRequest(major, kMinor, 2), window(window) {}

void XMorvoCloseWindowNotify::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeInt(window);
}

XMorvCopyXSel::XMorvCopyXSel(uint8_t major, uint8_t destination)
    : WQPClientRequest(major, kMinor, 2), destination(destination) {}

void XMorvCopyXSel::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeByte(destination);
    // One byte carries the destination; the three zero bytes after it fill the unit.
    out->writeByte(0);
    out->writeShort(0);
}

XMorvoWmNotify::XMorvoWmNotify(uint8_t major, uint16_t kind, uint32_t window)
    : WQPClientRequest(major, kMinor, 3), kind(kind), window(window) {}

void XMorvoWmNotify::write(ZelDataOutputStream* out) {
    // Set again just before the header goes out, so that it matches the fixed 12 bytes even if the
    // field was changed after construction.
    length = 3;
    WQPClientRequest::write(out);
    out->writeShort(kind);
    out->writeShort(0);
    out->writeInt(window);
}

XMorvoSBEvent::XMorvoSBEvent(uint8_t major, uint8_t kind, uint8_t second, uint16_t value, const int32_t axes_[6])
    : WQPClientRequest(major, kMinor, 8), kind(kind), second(second), value(value) {
    // Null axes are sent as zeros, since the body always has room for six: 4 bytes of header, 4 of
    // kind, second and value, and 24 of axes make the 8 units.
    for (int i = 0; i < 6; ++i) axes[i] = axes_ ? axes_[i] : 0;
}

void XMorvoSBEvent::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeByte(kind);
    out->writeByte(second);
    out->writeShort(value);
    for (int32_t a : axes) out->writeInt(uint32_t(a));
}

XMorvoTouchEvent::XMorvoTouchEvent(uint8_t major, uint32_t touchId, uint8_t kind, int16_t x, int16_t y)
    : WQPClientRequest(major, kMinor, 4), touchId(touchId), kind(kind), x(x), y(y) {}

void XMorvoTouchEvent::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeInt(touchId);
    out->writeByte(kind);
    out->writeByte(0);
    out->writeShort(uint16_t(x));
    out->writeShort(uint16_t(y));
    // Zero fill that brings the 14 bytes before it to the 16 of a length of 4.
    out->writeShort(0);
}

XMorvoGLXSync::XMorvoGLXSync(uint8_t major, uint16_t value) : WQPClientRequest(major, kMinor, 2), value(value) {}

void XMorvoGLXSync::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(value);
    out->writeShort(0);
}

XMorvoError::XMorvoError(uint8_t major, uint8_t opcode, uint8_t errorCode, uint64_t sequence, const uint8_t* message,
                         uint32_t messageLength)
    : WQPClientRequest(major, kMinor, 20) {
    // The whole block is sent however short the quote is, so the unused bytes must be zero and not
    // leftover memory.
    memset(block, 0, sizeof block);
    // At most 64 bytes are quoted, and none for a null message. The number kept goes into byte 7,
    // so the receiver can tell quoted bytes from the zeros after them.
    uint32_t copied = message ? std::min<uint32_t>(messageLength, 64) : 0;
    block[0] = major;
    block[1] = kMinor;
    // The header is laid out by hand: bytes 2 and 3 hold the length of 20 units, low byte first.
    // That is 80 bytes, 16 of fields and 64 of quote.
    block[2] = 20;
    block[3] = 0;
    block[4] = 0;
    block[5] = opcode;
    block[6] = errorCode;
    block[7] = uint8_t(copied);
    // The sequence number is stored low byte first in bytes 8 to 15: 0x0102 puts 0x02 in byte 8
    // and 0x01 in byte 9.
    for (int i = 0; i < 8; ++i) block[8 + i] = uint8_t(sequence >> (8 * i));
    if (copied) memcpy(block + 16, message, copied);
}

// The block already starts with its header, so the base class's write is not called; doing so
// would send a second one.
void XMorvoError::write(ZelDataOutputStream* out) { out->write(block, sizeof block); }

XMorvoDeviceRedirectCreate::XMorvoDeviceRedirectCreate(uint8_t major, uint32_t deviceId, uint32_t status)
    : WQPClientRequest(major, kMinor, 4), deviceId(deviceId), status(status) {}

void XMorvoDeviceRedirectCreate::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    // The first word tells the device redirect bodies apart: 1 here, 3 in
    // XMorvoDeviceRedirectData, 4 in XMorvoDeviceRedirectEvent, and a value given by the caller in
    // XMorvoDeviceRedirectDataRaw.
    out->writeInt(1);
    out->writeInt(deviceId);
    out->writeInt(status);
}

// ---- variable bodies ------------------------------------------------------------------------

XMorvo::XMorvo(uint8_t major, uint8_t minor, const void* bytes, uint32_t n)
    : WQPClientRequest(major, minor), data(Copy(bytes, n)) {
    // Taken from the copied bytes, so null data with a nonzero `n` gives a bare header of length
    // 1.
    length = Units(0, data.size());
}

void XMorvo::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    Padded(out, data.data(), data.size());
}

XMorvoExpose::XMorvoExpose(uint8_t major, uint32_t window, std::vector<XMorvoRect> rects_)
    : WQPClientRequest(major, kMinor), window(window), rects(std::move(rects_)) {
    // Reads the member because `rects_` has been moved from. A rectangle is 8 bytes, so 3 of them
    // give 1 + 1 + 6 = 8 units.
    length = Units(4, uint64_t(rects.size()) * 8);
}

void XMorvoExpose::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeInt(window);
    for (const XMorvoRect& r : rects) {
        out->writeShort(uint16_t(r.x));
        out->writeShort(uint16_t(r.y));
        out->writeShort(r.width);
        out->writeShort(r.height);
    }
}

XMorvoPaste::XMorvoPaste(uint8_t major, uint8_t kind, uint8_t flags, const void* bytes, uint16_t n)
    : WQPClientRequest(major, kMinor), kind(kind), flags(flags), data(Copy(bytes, n)) {
    // `n` is a 16-bit value, so the copied size always fits the count field that write sends.
    length = Units(4, data.size());
}

void XMorvoPaste::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeByte(kind);
    out->writeByte(flags);
    out->writeShort(uint16_t(data.size()));
    Padded(out, data.data(), data.size());
}

XMorvoTraceMark::XMorvoTraceMark(uint8_t major, uint16_t kind, const std::string& text_)
    : WQPClientRequest(major, kMinor), kind(kind), text(Text16(text_)) {
    // With the text cut to 65535 bytes the length is at most 1 + 1 + 16384 = 16386, so Header16
    // never refuses this request. The same holds for the other requests whose only variable part
    // is one such text after 4 fixed bytes.
    length = Units(4, text.size());
}

void XMorvoTraceMark::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeShort(kind);
    out->writeShort(uint16_t(text.size()));
    Padded(out, text.data(), text.size());
}

XMorvoStartupPrompt::XMorvoStartupPrompt(uint8_t major, const std::vector<uint32_t>& flags_,
                                         const std::vector<std::string>& strings_)
    : WQPClientRequest(major, kMinor), flags(flags_) {
    // A flag whose text is empty is cleared, so write sends neither a count nor bytes for it. This
    // has to come before the size is added up, since both the sum and write go by the flags.
    strings.reserve(strings_.size());
    for (const std::string& s : strings_) strings.push_back(Text16(s));
    if (flags.size() == strings.size())
        for (size_t i = 0; i < flags.size(); ++i)
            if (strings[i].empty()) flags[i] = 0;
    // One byte per flag, rounded up to 4, then a 2-byte count and unpadded text for each flag set.
    // Flags 1, 0, 1 with "ab", "x" and "cde" give 4 + 4 + 5 = 13 bytes, which Units rounds up to a
    // length of 5.
    uint64_t a = (uint64_t(flags.size()) + 3) / 4 * 4;
    if (flags.size() == strings.size())
        for (size_t i = 0; i < flags.size(); ++i)
            if (flags[i]) a += strings[i].size() + 2;
    length = Units(0, a);
}

void XMorvoStartupPrompt::write(ZelDataOutputStream* out) {
    // Without flags, or when the lists do not pair up, nothing at all is written. The test stands
    // before the header because a header without its body would make the receiver take the next
    // request for the rest of this one.
    if (flags.empty() || flags.size() != strings.size()) return;
    WQPClientRequest::write(out);
    uint64_t written = 0;
    for (uint32_t f : flags) out->writeByte(uint8_t(f));
    written += flags.size();
    WQPWriteZeros(out, WQPPad(written));
    // Counts the zeros just written, so that the final padding is worked out from the full body
    // size: 3 flags become 4 here.
    written += WQPPad(written);
    for (size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        out->writeShort(uint16_t(strings[i].size()));
        Bytes(out, strings[i].data(), strings[i].size());
        written += 2 + strings[i].size();
    }
    // The strings are packed without gaps, so one fill at the end completes the last unit; a body
    // of 13 bytes gets 3 zeros.
    WQPWriteZeros(out, WQPPad(written));
}

XMorvoReqData::XMorvoReqData(uint8_t major, uint16_t subCode, uint16_t value, uint32_t number)
    : WQPClientRequest(major, kMinor, 3), subCode(subCode), value(value), number(number) {}

XMorvoReqData::XMorvoReqData(uint8_t major, uint16_t subCode, uint16_t value, std::vector<uint32_t> words_)
    : WQPClientRequest(major, kMinor), subCode(subCode), value(value), hasData(true), words(std::move(words_)) {
    // The list form has no number of its own: 5 words give 1 + 1 + 5 = 7 units, and an empty list
    // gives 2.
    length = Units(4, uint64_t(words.size()) * 4);
}

void XMorvoReqData::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeShort(subCode);
    out->writeShort(value);
    // `hasData`, and not an empty list, selects the form. An empty list must send no word, while
    // the single-number form always sends one, even a zero.
    if (!hasData) {
        out->writeInt(number);
        return;
    }
    for (uint32_t w : words) out->writeInt(w);
}

XMorvoText::XMorvoText(uint8_t major, const void* text_, uint32_t n)
    : WQPClientRequest(major, kMinor), text(Text16(text_, n)) {
    length = Units(4, text.size());
}

void XMorvoText::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeByte(0);
    out->writeByte(0);
    out->writeShort(uint16_t(text.size()));
    Padded(out, text.data(), text.size());
}

XMorvoChangeProperty::XMorvoChangeProperty(uint8_t major, uint32_t window, uint32_t property, uint32_t type,
                                           uint8_t format, uint8_t mode, uint32_t count, const void* bytes)
    : WQPClientRequest(major, kMinor), window(window), property(property), type(type), format(format), mode(mode),
      count(count), data(Copy(bytes, size_t(format / 8) * count)) {
    // The count must describe the bytes that follow, and null data was copied as empty. `this->`
    // is needed because the parameter hides the member.
    if (!bytes) this->count = 0;
    // The size is items times whole bytes per item: format 32 and count 3 copy 12 bytes, for 1 + 5
    // + 3 = 9 units.
    length = Units(20, data.size());
}

void XMorvoChangeProperty::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    out->writeInt(window);
    out->writeInt(property);
    out->writeInt(type);
    out->writeByte(format);
    out->writeByte(mode);
    out->writeShort(0);
    out->writeInt(count);
    Padded(out, data.data(), data.size());
}

// The caller chooses the minor opcode, so the same layout can serve more than one request.
XMorvoCountedText::XMorvoCountedText(uint8_t major, uint8_t minor, const std::string& text_)
    : WQPClientRequest(major, minor), text(Text16(text_)) {
    length = Units(4, text.size());
}

void XMorvoCountedText::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeShort(uint16_t(text.size()));
    out->writeShort(0);
    Padded(out, text.data(), text.size());
}

// `n` is 16 bits wide, so longer text has to be split over several requests, with `lastChunk` set
// on the final one.
XMorvoIMEString::XMorvoIMEString(uint8_t major, bool lastChunk, uint32_t codePage, const void* text_, uint16_t n)
    : WQPClientRequest(major, kMinor), lastChunk(lastChunk), codePage(codePage), text(Text16(text_, n)) {
    length = Units(8, text.size());
}

void XMorvoIMEString::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeByte(0);
    out->writeByte(lastChunk ? 1 : 0);
    out->writeShort(uint16_t(text.size()));
    out->writeInt(codePage);
    Padded(out, text.data(), text.size());
}

XMorvoProxyFileRead::XMorvoProxyFileRead(uint8_t major, const std::string& path_, uint32_t number)
    : WQPClientRequest(major, kMinor), path(Text16(path_)), number(number) {
    length = Units(4, path.size());
}

void XMorvoProxyFileRead::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeShort(uint16_t(path.size()));
    // Only the low byte of the number travels, so values are told apart on the wire only from 0 to
    // 255.
    out->writeByte(uint8_t(number));
    out->writeByte(0);
    Padded(out, path.data(), path.size());
}

XMorvoProxyFileDelete::XMorvoProxyFileDelete(uint8_t major, const std::string& path_, uint32_t number)
    : WQPClientRequest(major, kMinor), path(Text16(path_)), number(number) {
    length = Units(4, path.size());
}

void XMorvoProxyFileDelete::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    // Here the number comes before the count and takes 16 bits, unlike in XMorvoProxyFileRead,
    // where the count comes first; the two bodies are not interchangeable.
    out->writeShort(uint16_t(number));
    out->writeShort(uint16_t(path.size()));
    Padded(out, path.data(), path.size());
}

XMorvoClientLog::XMorvoClientLog(uint8_t major, const char* text_)
    : WQPClientRequest(major, kMinor), text(text_ ? text_ : "") {
    length = Units(4, text.size());
}

void XMorvoClientLog::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    // This text is not cut to 65535 bytes, so its count needs 32 bits.
    out->writeInt(uint32_t(text.size()));
    Padded(out, text.data(), text.size());
}

XMorvoProxyJoinConfirm::XMorvoProxyJoinConfirm(uint8_t major, bool answer, const std::string& text_)
    : WQPClientRequest(major, kMinor), answer(answer), text(Text16(text_)) {
    length = Units(4, text.size());
}

void XMorvoProxyJoinConfirm::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeShort(uint16_t(text.size()));
    out->writeByte(answer ? 1 : 0);
    out->writeByte(0);
    Padded(out, text.data(), text.size());
}

XMorvoUpdateDevice::XMorvoUpdateDevice(uint8_t major, const std::string& json)
    : WQPClientRequest(major, kMinor), json(json) {
    // No byte count is sent with the text. The receiver has only the length in units, so up to 3
    // zero bytes may follow the JSON: 5 bytes are sent as 8.
    length = Units(0, json.size());
}

void XMorvoUpdateDevice::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    Padded(out, json.data(), json.size());
}

XMorvoProxyFileTransfer::XMorvoProxyFileTransfer(uint8_t major, uint8_t direction, uint8_t kind, uint8_t subKind,
                                                 uint8_t status, uint64_t value, const std::string& first_,
                                                 const std::string& second_, const void* bytes, uint32_t dataLength)
    : WQPClientRequest(major, kMinor), direction(direction), kind(kind), subKind(subKind), status(status), value(value),
      first(Text16(first_)), second(Text16(second_)), data(Copy(bytes, dataLength)) {
    // Names and data are rounded up together, not one by one: 3, 2 and 4 bytes make 9, which takes
    // 3 units, for a length of 1 + 5 + 3 = 9.
    length = Units(20, uint64_t(first.size()) + second.size() + data.size());
}

void XMorvoProxyFileTransfer::write(ZelDataOutputStream* out) {
    // The data is not cut, so this check can fail: names and data together may take up to 262116
    // bytes, and beyond that it throws with nothing written.
    Header16(out, *this);
    out->writeByte(direction);
    out->writeByte(kind);
    out->writeByte(subKind);
    out->writeByte(status);
    // The 64-bit value goes out as two words, the low half first.
    out->writeInt(uint32_t(value));
    out->writeInt(uint32_t(value >> 32));
    out->writeShort(uint16_t(first.size()));
    out->writeShort(uint16_t(second.size()));
    out->writeInt(uint32_t(data.size()));
    // The three parts follow each other without gaps and are separated by the counts above.
    // Padding each part would write more bytes than the length announces.
    Bytes(out, first.data(), first.size());
    Bytes(out, second.data(), second.size());
    Bytes(out, data.data(), data.size());
    WQPWriteZeros(out, WQPPad(uint64_t(first.size()) + second.size() + data.size()));
}

XMorvoProxyGetRdpdrData::XMorvoProxyGetRdpdrData(uint8_t major, uint32_t clientIndex, const void* bytes,
                                                 uint32_t dataLength, uint32_t value, const uint32_t numbers[3])
    : WQPClientRequest(major, kMinor), value(value), clientIndex(clientIndex) {
    // Room for the three 2-byte texts that always precede the data, also when the numbers are null
    // and count as zeros.
    payload.reserve(6 + size_t(bytes ? dataLength : 0));
    for (int i = 0; i < 3; ++i) {
        uint32_t v = numbers ? numbers[i] : 0;
        // Two bytes of decimal text: "d\0" below 10, "dd" up to 99; larger values keep their
        // first two digits (the field holds no more).
        while (v >= 100) v /= 10;
        // Each number must take exactly two bytes, or the data after them would shift: 7 becomes
        // '7' and a zero byte, 42 becomes '4' and '2', and 1234 is first reduced to 12.
        if (v < 10) {
            payload.push_back(uint8_t('0' + v));
            payload.push_back(0);
        } else {
            payload.push_back(uint8_t('0' + v / 10));
            payload.push_back(uint8_t('0' + v % 10));
        }
    }
    if (bytes && dataLength)
        payload.insert(payload.end(), static_cast<const uint8_t*>(bytes),
                       static_cast<const uint8_t*>(bytes) + dataLength);
    length = Units(12, payload.size());
}

void XMorvoProxyGetRdpdrData::write(ZelDataOutputStream* out) {
    WQPWriteHeader(out, majorOpcode, minorOpcode, uint32_t(length), kShortLimit);
    out->writeInt(value);
    // This count includes the 6 bytes of number text: with 5 bytes of data it is 11, and the
    // length is 1 + 3 + 3 = 7.
    out->writeInt(uint32_t(payload.size()));
    out->writeInt(clientIndex);
    Padded(out, payload.data(), payload.size());
}

XMorvoProxyRenameFile::XMorvoProxyRenameFile(uint8_t major, const std::string& oldName_, const std::string& newName_)
    : WQPClientRequest(major, kMinor), oldName(Text16(oldName_)), newName(Text16(newName_)) {
    // Both names are rounded up as one run: "ab" and "cde" take 5 bytes, so 2 units after the
    // header and the counts, and write adds 3 zeros once.
    length = Units(4, uint64_t(oldName.size()) + newName.size());
}

void XMorvoProxyRenameFile::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeShort(uint16_t(oldName.size()));
    out->writeShort(uint16_t(newName.size()));
    Bytes(out, oldName.data(), oldName.size());
    Bytes(out, newName.data(), newName.size());
    WQPWriteZeros(out, WQPPad(uint64_t(oldName.size()) + newName.size()));
}

XMorvoAuditCopyRect::XMorvoAuditCopyRect(uint8_t major, const void* bytes, uint32_t n)
    : WQPClientRequest(major, kMinor), data(Copy(bytes, n)) {
    // The 4 fixed bytes are the 32-bit byte count, which lets the receiver drop the padding.
    length = Units(4, data.size());
}

void XMorvoAuditCopyRect::write(ZelDataOutputStream* out) {
    WQPWriteHeader(out, majorOpcode, minorOpcode, uint32_t(length), 65535);
    out->writeInt(uint32_t(data.size()));
    Padded(out, data.data(), data.size());
}

namespace {
// Adopted data without bytes counts as empty.
uint32_t AdoptedLength(const WQPAdoptedBytes& data, uint32_t length) { return data ? length : 0; }
}  // namespace

XMorvoDeviceRedirectData::XMorvoDeviceRedirectData(uint8_t major, uint32_t deviceId, uint32_t requestId,
                                                   uint32_t controlCode, uint32_t status, uint32_t n,
                                                   WQPAdoptedBytes data_)
    : WQPClientRequest(major, kMinor), deviceId(deviceId), requestId(requestId), controlCode(controlCode),
      status(status), dataLength(AdoptedLength(data_, n)), data(std::move(data_)) {
    // 28 is the header and six words; adding 3 before dividing rounds up, so 5 bytes of data give
    // 36 / 4 = 9 units. `dataLength` has to be initialised before `data`, since AdoptedLength
    // tests `data_` and would find it empty once moved. That order follows the members'
    // declaration in the class.
    length = int32_t((28 + uint64_t(dataLength) + 3) / 4);
}

void XMorvoDeviceRedirectData::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeInt(3);
    out->writeInt(deviceId);
    out->writeInt(requestId);
    out->writeInt(controlCode);
    out->writeInt(status);
    out->writeInt(dataLength);
    Padded(out, data.get(), dataLength);
}

XMorvoDeviceRedirectDataRaw::XMorvoDeviceRedirectDataRaw(uint8_t major, uint32_t deviceId, uint32_t n,
                                                         WQPAdoptedBytes data_, uint32_t kind)
    : WQPClientRequest(major, kMinor), kind(kind), deviceId(deviceId), dataLength(AdoptedLength(data_, n)),
      data(std::move(data_)) {
    // 16 is the header and three words, so 8 bytes of data give 27 / 4 = 6 units.
    length = int32_t((16 + uint64_t(dataLength) + 3) / 4);
}

void XMorvoDeviceRedirectDataRaw::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeInt(kind);
    out->writeInt(deviceId);
    out->writeInt(dataLength);
    Padded(out, data.get(), dataLength);
}

XMorvoDeviceRedirectEvent::XMorvoDeviceRedirectEvent(uint8_t major, uint32_t deviceId, uint16_t first, uint16_t second,
                                                     uint32_t n, WQPAdoptedBytes data_)
    : WQPClientRequest(major, kMinor), deviceId(deviceId), first(first), second(second),
      dataLength(AdoptedLength(data_, n)), data(std::move(data_)) {
    // 20 is the header, two words, the two shorts that share a word, and the data length.
    length = int32_t((20 + uint64_t(dataLength) + 3) / 4);
}

void XMorvoDeviceRedirectEvent::write(ZelDataOutputStream* out) {
    Header16(out, *this);
    out->writeInt(4);
    out->writeInt(deviceId);
    out->writeShort(first);
    out->writeShort(second);
    out->writeInt(dataLength);
    Padded(out, data.get(), dataLength);
}

XMorvoStackSync::XMorvoStackSync(uint8_t major, std::vector<uint32_t> windows_)
    : WQPClientRequest(major, kMinor), windows(std::move(windows_)) {
    // Each window is one unit and no count is sent: the receiver finds the number as the length
    // less 1, so 3 windows give 4.
    length = Units(0, uint64_t(windows.size()) * 4);
}

void XMorvoStackSync::write(ZelDataOutputStream* out) {
    WQPClientRequest::write(out);
    for (uint32_t w : windows) out->writeInt(w);
}

XMorvoAudioStreamData::XMorvoAudioStreamData(uint8_t major, uint32_t streamId, uint32_t n, WQPAdoptedBytes data_)
    : WQPClientRequest(major, kMinor), streamId(streamId), dataLength(AdoptedLength(data_, n)), data(std::move(data_)) {
    // 12 is the header, the stream id and the data length; a single byte of data gives 16 / 4 = 4
    // units.
    length = int32_t((12 + uint64_t(dataLength) + 3) / 4);
}

void XMorvoAudioStreamData::write(ZelDataOutputStream* out) {
    // Up to 262128 bytes of data fit the 16-bit length; a larger block throws here, before the
    // stream is touched.
    Header16(out, *this);
    out->writeInt(streamId);
    out->writeInt(dataLength);
    Padded(out, data.get(), dataLength);
}
