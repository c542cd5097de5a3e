#pragma once
// Mapper of one output group's "ogParam" document: canvas and port joint,
// output-port areas, name, EDID, layers, colour and image quality, split
// lines, precise colour, HDR, the timing and effect sections, and the side
// records: subtitle and logo OSDs, backgrounds and the quick file. A load
// applies every section to a temporary group first and then assigns that
// group to the live one whole, so a document with a type error never reaches
// the live group (nor the working folders).
//
// Side folders: the pictures of the OSDs and backgrounds and the group's
// quick file are files as well as settings. The writers copy them from their
// working folders into folders beside the document (the side-file directory
// D: "osd", "logo", "bkg", "quickfile"); a load copies them back. Only the
// working folders the media jobs use are ever copied from or replaced: an
// OSD's item folder under the OSD directory, the background folders and the
// quick-file folder under the temporary directory. A mapper without a side
// directory writes and reads settings only.
//
// Whether the group drives the output ports is written too ("OGPortBinding"):
// a load binds the ports to the group that drove them. A document without it
// (older packages) binds them to every LED group in turn, the last one
// keeping them, as loads always did.
//
// Runs under the model mutex like every mapper; the quick-file steps also take
// the quick-file lock and the file's gate (media/CQuickFile.h).
#include <memory>
#include <string>

#include "params/store/CBaseStoreParam.h"

class COutputGroup;

class CStoreOutputGroupParam : public CBaseStoreParam {
public:
    CStoreOutputGroupParam(int32_t groupIdx, std::string sideDir)
        : m_groupIdx(static_cast<uint8_t>(groupIdx)), m_sideDir(std::move(sideDir)) {}
    void saveParam(Json& document) override;
    // The same document with the scene groups written as text from a copy
    // (taken here, under the model mutex) when the text is written.
    void saveParam(SDocumentText& document);
    // The scene groups read one at a time while the document is parsed
    // (before stageParam); stageParam then applies what they held.
    SStreamedSection streamedSceneGroups();
    // The apply returns false for a null document or "outputGroupInfo";
    // true once applied (the group made when missing).
    Apply stageParam(Json& document) override;

    uint8_t getGroupIdx() const { return m_groupIdx; }
    const std::string& getSideDir() const { return m_sideDir; }

    // D/"osd"/"id"N, D/"logo"/"id"N, D/"bkg"/"imageId"N, D/"quickfile"/"id"N.
    std::string getOsdSideDir(uint8_t id) const;
    std::string getLogoSideDir(uint8_t id) const;
    std::string getBackgroundSideDir(uint8_t id) const;
    std::string getQuickFileSideDir(uint8_t groupIdx) const;

    // Writers of the side records: "og_imageInfo", "og_osd" (subtitles),
    // "og_logo_info" (logos), each filling its section and copying the
    // folders; the quick file's folder only (its key stays null).
    void SaveOGImageInfo(Json& value, const COutputGroup& group) const;
    void SaveOGOsdInfo(Json& value, const COutputGroup& group) const;
    void SaveOGLogoInfo(Json& value, const COutputGroup& group) const;
    void SaveOGQuickFile(const COutputGroup& group) const;

    // Readers into the temporary group of a load: the background list with
    // its master switch, and the OSD list ("og_osd" then "og_logo_info").
    // A null section leaves its list as it is; both lists come back as
    // written, empty slots included.
    void LoadOGImageInfo(Json& value, COutputGroup& group) const;
    void LoadOGOsdInfo(Json& info, COutputGroup& group) const;
    // Once the document is applied: the OSD and background folders back to
    // their working folders (a slot whose folder is missing keeps its
    // settings), and the quick file back to its folder and into the table.
    void LoadOGSideFolders(const COutputGroup& group) const;
    void LoadOGQuickFile(const COutputGroup& group) const;

private:
    // The loaded group made live, then its side folders and quick file; the
    // output ports bound to it when `bindPorts`.
    bool applyGroup(const COutputGroup& loaded, uint8_t screenType, uint8_t canvasType, bool bindPorts) const;

    uint8_t m_groupIdx;
    std::string m_sideDir;
    // The scene groups streamed in; the list ended at an element without id.
    struct SStreamedSceneGroups;
    std::shared_ptr<SStreamedSceneGroups> m_streamed;
};
