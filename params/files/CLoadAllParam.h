#pragma once
// Loads a whole saved parameter package into the device model: unpack
// (within size limits), check (profile MD5, file CRCs, profile), stage every
// document through its loader, then apply them in a fixed order, with the web
// database script around them in import mode. A package that fails a check
// or holds one document that cannot be staged is refused before anything is
// applied, so the model is never half loaded from it. Built on the caller's stack for one load; it is also
// the creator of the OSD jobs a load posts, and wakes its waiter when one of
// them finished.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CEventCreator.h"
#include "params/files/CBaseLoadParam.h"

class CSaveProcessorParamThread;

class CLoadAllParam : public CBaseLoadParam, public CEventCreator {
public:
    // Folder of the package directory that refused packages are moved to.
    static constexpr const char* kRejectedDir = "rejected";
    static constexpr size_t kKeptRejected = 2;
    // Image-library readiness: polls of 100 ms.
    static constexpr int kImageLibReadyPolls = 900;

    CLoadAllParam();
    ~CLoadAllParam() override;

    // Loads m_loadZipFilePath through the directory m_loadDirPath.
    bool loadParam() override;
    // Loads the newest package of the package directory that passes every
    // check, makes it the working tree and numbers the next package above
    // every package present. False when none loads.
    bool powerOnLoadParam();
    void setImportMode(bool importMode) { m_importMode = importMode; }
    // The dual-device backup switch a backup import brings: set in the model
    // only once its package is applied. Without it the model's switch counts.
    void setDualDeviceBackup(uint8_t flag) { m_dualDeviceBackup = flag & 1; }
    void setPackage(std::string zipPath, std::string dirPath) {
        m_loadZipFilePath = std::move(zipPath);
        m_loadDirPath = std::move(dirPath);
    }
    // The save thread told of the load (the service's own when not set).
    void setSaveThread(CSaveProcessorParamThread* thread) { m_saveThread = thread; }
    // True after loadParam when a check refused the package.
    bool wasRefused() const { return m_refused; }

    // Every JSON file of the tree and of its immediate subdirectories carries
    // its own CRC in its name.
    static bool checkIsImport(const std::string& tree);

    // A restore or import: loads packageDir/fileName through
    // loadBaseDir/<name without extension>, the model reset to factory
    // defaults once the whole package passed its checks, then pushes every
    // parameter to the FPGA, re-initialises the OSDs and sends the
    // backgrounds again. A refused package leaves the model as it was, saved
    // or not; one that fails after the reset falls back to the power-on load
    // (without the image library). Either pushes nothing. No save batch
    // runs meanwhile: the caller saves everything after it. With the
    // dual-device backup switch set, the running receiving-card layouts are
    // kept over the reset and the package, and not pushed.
    bool backUpLoadParam(const std::string& fileName, const std::string& loadBaseDir, const std::string& packageDir);
    // Posts the OSD re-initialisation of every group and waits for it, 20 s
    // at most; returns at once when the job already ended.
    void initOsd();
    static constexpr int kInitOsdWaitSeconds = 20;

    // Wakes the waiter when an OSD job (event type 10) finished.
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;

    // The saved packages of the package directory, in name order: the files
    // named "<time>_idx<N>.zip" with N at most kMaxPackageIdx. Other files
    // are no packages: never loaded, moved or pruned (logged).
    static std::vector<std::string> findSavedPackages();

private:
    bool checkAndLoad(bool& webImportDirMade);
    // `apply`, with the model's receiving-card layouts (net ports' card
    // tables, screens' layout switches) kept over it while
    // m_keepRcvCardLayouts: under the model lock throughout, so a host's
    // layout set during the load is kept as well.
    ApplyLoad keepingRcvCardLayouts(ApplyLoad apply) const;
    CSaveProcessorParamThread* saveThread() const;
    // A restore or import: the package's documents of boards the model holds
    // none of (out since the start) replace theirs in the working tree, for
    // the plug and the next start, unless another board type holds the slot.
    void writeOutBoardDocuments() const;

    bool m_importMode = false;
    bool m_refused = false;
    // Runs once every check passed, before anything of the package applies.
    std::function<void()> m_beforeApply;
    bool m_restoring = false;  // writeOutBoardDocuments once applied
    bool m_keepRcvCardLayouts = false;  // a restore with the dual-device backup switch set
    std::optional<uint8_t> m_dualDeviceBackup;  // an import's own switch
    bool m_osdDone = false;  // guarded by m_mutex
    CSaveProcessorParamThread* m_saveThread = nullptr;
};

class COutputGroup;
// Sends the background pictures of the groups again after a restore: the
// parameters hidden, each picture background of the first group to all of
// them, then each group's shown background.
void resendBackgroundImages(const std::vector<COutputGroup*>& groups);

// Waits (100 ms polls, 90 s at most) until the image library is ready.
bool waitImageLibReady();
