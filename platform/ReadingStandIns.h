#pragma once
// The kernel's reading files that the service's monitors read every few
// seconds (the chip's thermal zone, "/proc/meminfo", "/proc/stat"): a PC data
// root has none of them, and every pass would log the failure. On a PC root
// each one missing is placed there as a plain file with a device's figures
// (45 °C, 4 GiB of which about 3 GiB available, idle CPU counters that do not
// move); a file already there (a test's, a user's) is kept. Plain files, not
// links to the machine's own: a copy of the root copies them as they are.
namespace platform {

// Places the missing stand-ins under the data root; nothing on the device.
void placeReadingStandIns();

}  // namespace platform
