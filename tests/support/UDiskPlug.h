#pragma once
// A folder plugged into a running service as a U disk, the way a PC data
// root takes one: the folder is "<root>/mnt/media_rw/<label>", its line in
// "<root>/proc/mounts" says it is mounted, and the kernel's hot-plug texts
// go as datagrams to "<root>/platform/uevent.sock". Not thread-safe.
#include <string>

namespace zelvotest {

class UDiskPlug {
public:
    explicit UDiskPlug(std::string root, std::string label = "DISK");

    // The folder that is the disk (made by the constructor).
    const std::string& folder() const { return m_folder; }
    // The mount point as the service's mount table names it.
    std::string mountPoint() const { return "/mnt/media_rw/" + m_label; }

    // The disk's line in the mount table, added or taken out.
    void mount();
    void unmount();
    // One hot-plug message ("add@/devices/platform/usb/block/sda" and the
    // like; key=value fields follow it as the kernel sends them).
    bool sendUevent(const std::string& header) const;
    // Mounted, then the whole disk's message and (withPartition) its first
    // partition's; pull(): unmounted, then the removal message.
    bool plug(bool withPartition = true);
    bool pull();

    static constexpr const char* kDiskPath = "/devices/platform/usb/1-1/host0/block/sda";

private:
    // The mount table without this disk's line; each change replaces the
    // table whole, as the service may be reading it.
    std::string otherMounts() const;

    std::string m_root;
    std::string m_label;
    std::string m_folder;
};

}  // namespace zelvotest
