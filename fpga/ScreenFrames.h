#pragma once
// Screen, output-port and layout frames to the main board: screens shown or
// blanked (0x81), net ports switched off (0x38), where each output port's area
// lies on its screen (0x21), which net ports run as backups (0x36), and the
// receiving-card layout each net port drives with its switch (0x8A).
// Builders (_ex) return wrappers and send nothing; call them with the model
// lock held. The senders take the lock themselves and never send under it
// for longer than the building takes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class CNetportSimulator;
class COutputGroup;

// Bits of the output-port bitmaps: port sequence numbers 0-79.
inline constexpr uint16_t kPortBitmapPorts = 80;
// The most layout bytes one frame carries (3456-byte payload less 28).
inline constexpr size_t kMaxLayoutBytes = 3428;
// Port index of setLayout_ex that names every net port.
inline constexpr uint16_t kAllPorts = 0xFFFF;

// Whether the layout frames (switch and data) address `group`: every screen
// but the preview canvas.
bool layoutTarget(const COutputGroup* group);
// Screen enable: one frame per group with its enable byte and black fade
// time (null entries give none).
std::vector<FrameWrapperPtr> enableScreen_ex(const std::vector<COutputGroup*>& groups);
// Screen disable with `value`, one frame per entry (a null entry addresses no group).
std::vector<FrameWrapperPtr> disableScreen_ex(const std::vector<COutputGroup*>& groups, uint8_t value);
// Batch start, screen enable, batch end and the disabled output ports of the
// groups still in the model, as one list.
void sendEnableScreen(const std::vector<COutputGroup*>& groups);

// One bitmap for the whole device, the bit of every net port set to `value`
// (0 or 1), once per LED output board type present.
std::vector<FrameWrapperPtr> disableNetport_ex(uint8_t value);
// One frame per usable output board: each port's disabled flag.
std::vector<FrameWrapperPtr> setDisableOutputPort_ex();
void sendDisableOutputPort();
// Sent at once, one frame per LED output board of the active kind.
void setOutputPortArea();
void setNetportBackup();

// Layout switch of each group (none for null entries and preview canvases):
// on when `value` is 1 and the group's layout is enabled.
std::vector<FrameWrapperPtr> enableLayout_ex(const std::vector<COutputGroup*>& groups, uint8_t value);
// Layout data of one net port (`port` 0-11 on the active LED board kind) or of
// every net port for every group (kAllPorts): the port's stored layout
// (`useStored`) or `data`. Refuses, with one log line, another port index,
// data longer than kMaxLayoutBytes or missing data.
std::vector<FrameWrapperPtr> setLayout_ex(const std::vector<COutputGroup*>& groups, uint16_t port, uint8_t value,
                                          const uint8_t* data, size_t length, bool useStored);
// Per group: layout off, the data, the group's own layout switch.
std::vector<FrameWrapperPtr> setLayoutSequence_ex(const std::vector<COutputGroup*>& groups, uint16_t port,
                                                  uint8_t value, const uint8_t* data, size_t length, bool useStored);
// Sends setLayoutSequence_ex as one serial output frame (nothing when empty).
void sendLayout(const std::vector<COutputGroup*>& groups, uint16_t port, uint8_t value, const uint8_t* data,
                size_t length, bool useStored);
// The stored layouts of `ports` for every screen, as a start writes them
// (each screen's layout switched off, rewritten, switched back): after a
// change of a port's layout, whichever screen holds the port.
void sendStoredLayouts(const std::vector<const CNetportSimulator*>& ports);
// Each group's layout switch, with the fixed receiving-card frame after a
// group whose layout is off.
std::vector<FrameWrapperPtr> refreshLayoutEnable_ex(const std::vector<COutputGroup*>& groups);
void sendLayoutEnable(const std::vector<COutputGroup*>& groups);
