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
#include <memory>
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
    // What the documents of a package may unpack to together (an import
    // that brings the image library may unpack to the package size cap).
    static constexpr uint64_t kMaxUnpackedDocuments = 64ull << 20;

    CLoadAllParam();
    ~CLoadAllParam() override;

    // Loads m_loadZipFilePath through the directory m_loadDirPath.
    bool loadParam() override;
    // Loads the newest package of the package directory that passes every
    // check, makes it the working tree and numbers the next package above
    // every package present. False when none loads.
    bool powerOnLoadParam();
    void setImportMode(bool importMode) { m_importMode = importMode; }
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

    // Wakes the waiter when an OSD job (event type 10) finished.
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;

    // The saved packages of the package directory, in name order: the files
    // named "<time>_idx<N>.zip" with N at most kMaxPackageIdx. Other files
    // are no packages: never loaded, moved or pruned (logged).
    static std::vector<std::string> findSavedPackages();

private:
    bool checkAndLoad(bool& webImportDirMade);
    CSaveProcessorParamThread* saveThread() const;

    bool m_importMode = false;
    bool m_refused = false;
    CSaveProcessorParamThread* m_saveThread = nullptr;
};

// Waits (100 ms polls, 90 s at most) until the image library is ready.
bool waitImageLibReady();
