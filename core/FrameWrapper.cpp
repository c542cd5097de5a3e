/*
 * Creates, fills, measures, frees and prints the heap records that carry frames. makeFrameWrapper
 * ties a new record to releaseFrameWrapper, so the last shared pointer to go frees it through that
 * function. In between, allocData sizes the buffer and keeps data and bufferSize in agreement;
 * assignData builds on it, and both bytes() overloads read the pair. The other functions only read
 * a record or an enumeration value, giving a key for the sender, an estimate of memory or a text
 * for logs.
 */
#include "core/FrameWrapper.h"

#include <cstdio>

#include "core/Uuid.h"

_stFrameWrapper::_stFrameWrapper(bool withId) {
    if (withId) id = zelvo::uuidToString(zelvo::generateUuid(), "-", true);
}

// The old buffer is freed before the copy, so `src` must not point into this wrapper's own data. A
// null `src` with a size above 0 leaves that many zero bytes; size 0 leaves no buffer at all.
void _stFrameWrapper::assignData(const void* src, size_t size) {
    allocData(size);
    if (size > 0 && src) std::memcpy(data.get(), src, size);
}

void _stFrameWrapper::allocData(size_t size) {
    // The new block is allocated before reset frees the old one, so a failed allocation throws
    // with data and bufferSize still matching. The trailing () zeroes the bytes.
    data.reset(size > 0 ? new uint8_t[size]() : nullptr);
    bufferSize = static_cast<int64_t>(size);
}

// Bytes 0-7 hold the descriptor and bytes 8-23 the peer field, which fills the 24-byte array
// exactly. Both are raw memory copies, good for comparing but not for reading as text or numbers.
// Equal senders give equal keys only if unused peer bytes match too, which setPeer ensures by
// zeroing the field first.
FrameSourceKey frameSourceKey(const _stFrameWrapper& wrapper) {
    FrameSourceKey key{};
    std::memcpy(key.data(), &wrapper.descriptor, sizeof wrapper.descriptor);
    std::memcpy(key.data() + sizeof wrapper.descriptor, wrapper.peer, sizeof wrapper.peer);
    return key;
}

std::span<const uint8_t> _stFrameWrapper::bytes() const {
    // The sign test must come before the cast: a negative bufferSize turned into size_t would give
    // a huge span. The span borrows the buffer and dangles once allocData, assignData or the
    // deleter replaces or frees it.
    if (!data || bufferSize <= 0) return {};
    return {data.get(), static_cast<size_t>(bufferSize)};
}

std::span<uint8_t> _stFrameWrapper::bytes() {
    if (!data || bufferSize <= 0) return {};
    return {data.get(), static_cast<size_t>(bufferSize)};
}

// An estimate, not an exact count. Strings count by capacity because that is what they reserve,
// even when short or cleared. A 100-byte frame comes to the record's size + 512 + 100 + the two
// capacities.
std::size_t wrapperFootprint(const _stFrameWrapper& wrapper) {
    // About what the records around a queued wrapper take: its output frame
    // (raw frame, composite, list nodes), the shared counts and the heap
    // blocks' own headers.
    constexpr std::size_t kRecords = 512;
    const std::size_t data = wrapper.bufferSize > 0 ? static_cast<std::size_t>(wrapper.bufferSize) : 0;
    return sizeof wrapper + kRecords + data + wrapper.id.capacity() + wrapper.debug.capacity();
}

// Deletes the record itself, so it must not be called on a wrapper that a shared pointer still
// owns, or the record would be deleted twice. The charge is given back while the rest of the
// record is still intact. Null is ignored.
void releaseFrameWrapper(_stFrameWrapper* wrapper) {
    if (!wrapper) return;
    wrapper->charge.release();
    wrapper->data.reset();
    wrapper->bufferSize = 0;
    wrapper->id.clear();
    wrapper->debug.clear();
    delete wrapper;
}

FrameWrapperPtr makeFrameWrapper(bool withId) {
    // make_shared takes no deleter, hence the separate new. If allocating the shared counts
    // throws, shared_ptr runs the deleter on the record, so nothing leaks.
    return FrameWrapperPtr(new _stFrameWrapper(withId), releaseFrameWrapper);
}

std::string frameWrapperToString(const _stFrameWrapper& w) {
    char buffer[1024];
    // The casts to long make each integer match its %ld, as a variadic call does not convert them.
    // The temporary strings behind c_str() live until the call ends. snprintf cuts a long id at
    // the buffer's end and still terminates the text, so its result needs no check.
    std::snprintf(buffer, sizeof buffer,
                  "info : %s bufferSize %ld channelType %s controlType %s tm %ld time %ld  interval %ld boardType %s "
                  "slot %ld chipIdx %ld",
                  w.id.c_str(), static_cast<long>(w.bufferSize), frameChannelTypeEnumToString(w.channelType).c_str(),
                  frameControlTypeEnumToString(w.controlType).c_str(), static_cast<long>(w.tm),
                  static_cast<long>(w.time), static_cast<long>(w.interval), boardTypeEnumToString(w.boardType).c_str(),
                  static_cast<long>(w.slot), static_cast<long>(w.chipIdx));
    std::string text(buffer);
    // Appended outside the fixed buffer, so a long debug text is not cut.
    text += " debug: ";
    text += w.debug;
    return text;
}

std::string frameWrapperToString(const FrameWrapperPtr& wrapper) {
    if (!wrapper) return "info : null";
    return frameWrapperToString(*wrapper);
}

std::string frameChannelTypeEnumToString(int32_t value) {
    // The switch is on a plain integer, so the compiler does not point out a missing enumerator: a
    // new channel type needs its own case here or it prints as the default text, which does not
    // show the number.
    switch (value) {
        case FrameChannelType_FTA_SPI: return "FrameChannelType_FTA_SPI";
        case FrameChannelType_HTA_LAN: return "FrameChannelType_HTA_LAN";
        case FrameChannelType_HTA_USB: return "FrameChannelType_HTA_USB";
        case FrameChannelType_HTA_RS232: return "FrameChannelType_HTA_RS232";
        case FrameChannelType_PowerTA_UART: return "FrameChannelType_PowerTA_UART";
        case FrameChannelType_FATA_RS232: return "FrameChannelType_FATA_RS232";
        case FrameChannelType_FTA_LAN: return "FrameChannelType_FTA_LAN";
        case FrameChannelType_MMCTA_UART: return "FrameChannelType_MMCTA_UART";
        case FrameChannelType_MMVTA_UART: return "FrameChannelType_MMVTA_UART";
        case FrameChannelType_FMTA_UART: return "FrameChannelType_FMTA_UART";
        case FrameChannelType_ATF_SPI: return "FrameChannelType_ATF_SPI";
        case FrameChannelType_ATF_LAN: return "FrameChannelType_ATF_LAN";
        case FrameChannelType_ATH_LAN: return "FrameChannelType_ATH_LAN";
        case FrameChannelType_ATH_USB: return "FrameChannelType_ATH_USB";
        case FrameChannelType_ATH_RS232: return "FrameChannelType_ATH_RS232";
        case FrameChannelType_ATPower_UART: return "FrameChannelType_ATPower_UART";
        case FrameChannelType_ATFA_RS232: return "FrameChannelType_ATFA_RS232";
        case FrameChannelType_ATMMC_UART: return "FrameChannelType_ATMMC_UART";
        case FrameChannelType_ATMMV_UART: return "FrameChannelType_ATMMV_UART";
        case FrameChannelType_ATFM_UART: return "FrameChannelType_ATFM_UART";
        case FrameChannelType_COMPOSITE: return "FrameChannelType_COMPOSITE";
        case FrameChannelType_UNKNOW: return "FrameChannelType_UNKNOW";
        default: return "channelType_XXXXXXXXXXXXXXXX";
    }
}

std::string frameControlTypeEnumToString(int32_t value) {
    switch (value) {
        case FrameControlType_UPGRADE_ATFA_RS232: return "FrameControlType_UPGRADE_ATFA_RS232";
        case FrameControlType_UPGRADE_ATPower_UART: return "FrameControlType_UPGRADE_ATPower_UART";
        case FrameControlType_DETECTRCV_AUTOMATIC: return "FrameControlType_DETECTRCV_AUTOMATIC";
        case FrameControlType_TRANSPARENT_RCV: return "FrameControlType_TRANSPARENT_RCV";
        case FrameControlType_INTERRUPT_RCV: return "FrameControlType_INTERRUPT_RCV";
        case FrameControlType_UNKNOWN: return "FrameControlType_UNKNOWN";
        default: return "FrameControlType_XXXXX";
    }
}

std::string boardTypeEnumToString(int32_t value) {
    // Higher bits are dropped before the lookup, so 0x0112 is looked up as 0x12 and -1 as 0xFF.
    switch (static_cast<uint8_t>(value & 0xFF)) {
        case Board_Invalid: return "Board_Invalid";
        case Board_DVIx4In: return "Board_DVIx4In";
        case Board_HDMIx4In: return "Board_HDMIx4In";
        case Board_3IN1In: return "Board_3IN1In";
        case Board_12GSDIx4In: return "Board_12GSDIx4In";
        case Board_HDMI2p1: return "Board_HDMI2p1";
        case Board_DP1p4x4In: return "Board_DP1p4x4In";
        case Board_3GSDIx4In: return "Board_3GSDIx4In";
        case Board_DP1p4x2In: return "Board_DP1p4x2In";
        case Board_MixVideoBoardIn: return "Board_MixVideoBoardIn";
        case Board_HDMIx2In: return "Board_HDMIx2In";
        case Board_12GSDIx2In: return "Board_12GSDIx2In";
        case EBoard_12GSDIx1In: return "EBoard_12GSDIx1In";
        // Shares its text with Board_12GSDIx2In, so a log line does not tell the two values apart.
        case Board_12GSDIx2In_B: return "Board_12GSDIx2In";
        case EBoard_DP1p2In: return "EBoard_DP1p2In";
        case EBoard_VGAx4In: return "EBoard_VGAx4In";
        case EBoard_VGAx2_CVBSx2In: return "EBoard_VGAx2_CVBSx2In";
        case EBoard_CVBSx4In: return "EBoard_CVBSx4In";
        case EBoard_2IN1_AIn: return "EBoard_2IN1_AIn";
        case EBoard_IPx2In: return "EBoard_IPx2In";
        case EBoard_HDMI2p0_AIn: return "EBoard_HDMI2.0_AIn";
        case EBoard_DP1p2_AIn: return "EBoard_DP1.2_AIn";
        case Board_10GFiber: return "Board_10GFiber";
        case Board_RJ45x10Netport: return "Board_RJ45x10Netport";
        case Board_RJ45x8Netport: return "Board_RJ45x8Netport";
        case Board_5GNetport: return "Board_5GNetport";
        case Board_RJ45x20Netport: return "Board_RJ45x20Netport";
        case Board_5GFiberx4: return "Board_5GFiberx4";
        case Board_10GFiberToNetx8Orx4: return "Board_10GFiberToNetx8Orx4";
        case Board_10GFiberx4: return "Board_10GFiberx4";
        case Board_FIBERx6_2x1GOUT: return "Board_FIBERx6_2x1GOUT";
        case Board_DVIx4Out: return "Board_DVIx4Out";
        case Board_HDMIx4Out: return "Board_HDMIx4Out";
        case Board_HDMI2p0Out: return "Board_HDMI2p0Out";
        case Board_PreViewOut: return "Board_PreViewOut";
        case Board_Main: return "Board_Main";
        case Board_Back: return "Board_Back";
        case Board_FrontPanel: return "Board_FrontPanel";
        case Board_broadcast: return "Board_broadcast";
        default: return "boardType_XXXXXXXXXXXXXXXX";
    }
}
