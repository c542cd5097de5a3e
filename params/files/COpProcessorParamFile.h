#pragma once
// Base of every parameter loader and saver: the layout of a parameter tree.
// It builds the path of each file and directory of a tree, finds files by a
// text their name contains (a file's final name carries its CRC-32, the
// profile's also the tree's MD5), removes files, reads the numbers written in
// names and computes the CRC-32 of a file and the MD5 of a tree.
//
// No state and no lock; nothing here throws. Directory getters marked
// "created" make the directory (with its parents) when it is missing.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class COpProcessorParamFile {
public:
    virtual ~COpProcessorParamFile() = default;

    // Bare names; a saved file adds "_crc" + CRC + ".json" (the profile
    // "_md5" + MD5 before that).
    static std::string boardBareName(uint16_t slot, uint8_t boardType);  // "s3b16param"

    // Path builders.
    static std::string getProfilePath(const std::string& tree);
    static std::string getImageLibDir(const std::string& tree);   // created
    static std::string getImageLibPath(const std::string& tree);  // not created
    static std::string getBasicParamPath(const std::string& tree);
    static std::string getSecureParamPath(const std::string& tree);
    static std::string getMonitorParamPath(const std::string& tree);
    static std::string getPreviewBoardDir(const std::string& tree);  // created
    static std::string getPreviewBoardParamPath(const std::string& tree);
    static std::string getInputBoardDir(const std::string& tree);  // created
    static std::string getInputBoardParamPath(uint16_t slot, uint8_t boardType, const std::string& tree);
    static std::string getOutputBoardDir(const std::string& tree);  // created
    static std::string getOutputBoardParamPath(uint16_t slot, uint8_t boardType, const std::string& tree);
    static std::string getOutputGroupDir(const std::string& tree);  // created
    // <outputGroup>/og<group>_pos<position>, created.
    static std::string getOutputGroupItemDir(uint8_t position, uint8_t groupIdx, const std::string& tree);
    static std::string getOgParamPath(uint8_t position, uint8_t groupIdx, const std::string& tree);
    static std::string getPresetParamPath(uint8_t position, uint8_t groupIdx, const std::string& tree);

    // Finders: the first file (by name order) whose name contains the bare
    // name and "json"; empty when none.
    static std::string findProfileFile(const std::string& tree);
    static std::string findBasicParamFile(const std::string& tree);
    static std::string findSecureParamFile(const std::string& tree);
    static std::string findMonitorParamFile(const std::string& tree);
    static std::string findPreviewBoardParamFile(const std::string& tree);
    static std::string findInputBoardParamFile(uint16_t slot, uint8_t boardType, const std::string& tree);
    static std::string findOutputBoardParamFile(uint16_t slot, uint8_t boardType, const std::string& tree);
    static std::string findOgParamFile(uint8_t groupIdx, const std::string& tree);
    static std::string findPresetParamFile(uint8_t groupIdx, const std::string& tree);

    // Regular files whose own name contains both texts (an empty text matches
    // all), in name order; with `recurse` also those one directory level down.
    static std::vector<std::string> findFiles(const std::string& text1, const std::string& text2,
                                              const std::string& dir, bool recurse);
    static std::vector<std::string> findAllJsonFiles(const std::string& dir);
    // The input (or output) board documents of a tree, one per board: for
    // each (slot, type), in name order, the first that `take` takes (false:
    // it could not use it, the board's next one is offered), as a load finds
    // it. A board `modelled` names is passed over: its document is written
    // from the model. The folder is not made when missing.
    static void forEachStoredBoardDocument(
        const std::string& tree, bool input, const std::function<bool(uint16_t slot, uint8_t boardType)>& modelled,
        const std::function<bool(const std::string& path, uint16_t slot, uint8_t boardType)>& take);
    // (group index, path) of every "ogParam" file one level below the output
    // group directory; directories whose name holds no group index are skipped.
    static std::vector<std::pair<uint8_t, std::string>> findAllOgParamFiles(const std::string& tree);
    // Group index -> "presetParam" path; a later directory of a group wins.
    static std::map<uint8_t, std::string> findAllPresetParamFiles(const std::string& tree);

    // Removers; a missing file or directory is no error.
    static void removeProfileFiles(const std::string& tree);
    static void removeBasicParamFiles(const std::string& tree);
    static void removeSecureParamFiles(const std::string& tree);
    static void removeMonitorParamFiles(const std::string& tree);
    static void removePreviewBoardParamFiles(const std::string& tree);
    static void removeInputBoardParamFiles(uint16_t slot, uint8_t boardType, const std::string& tree);
    static void removeOutputBoardParamFiles(uint16_t slot, uint8_t boardType, const std::string& tree);
    static void removePresetParamFiles(uint8_t groupIdx, const std::string& tree);
    // Every directory of the group, whatever its position number.
    static void removeOutputGroupItemDirs(uint8_t groupIdx, const std::string& tree);
    // Every directory of the tree whose name contains "outputGroup".
    static void removeOutputGroupDir(const std::string& tree);

    // Numbers written in names. Each reads only the name the savers wrote
    // (the file's own name, or its group directory's), takes the whole text
    // between its two markers as an unsigned decimal number and gives false
    // when a marker is missing or the text is not such a number of its width.
    // "<name>_crc<N>.json"
    static bool getCrcFromFileName(const std::string& path, uint32_t& crc);
    // The text between "md5" and the "_crc" after it; empty when absent.
    static std::string getMd5FromFileName(const std::string& path);
    // A package or backup "<...>_idx<N>.zip" with N at most kMaxPackageIdx;
    // false means "not a package".
    static bool getIdxFromFileName(const std::string& path, uint32_t& idx);
    // The highest package number: a save every 3 s reaches it in 200 years,
    // and it fits a signed 32-bit number wherever one is handled. The count
    // never passes it (the save thread numbers the packages anew instead).
    static constexpr uint32_t kMaxPackageIdx = 0x7FFFFFFF;
    // The board of a file "s<slot>b<type>param...".
    static bool getBoardFromFileName(const std::string& path, uint16_t& slot, uint8_t& boardType);
    // The group of a file in "og<group>_pos<position>".
    static bool getGroupIdxFromPath(const std::string& path, uint8_t& groupIdx);
    // The position of the same: the group's place among the screens when
    // it was saved. False when the name carries no decimal position.
    static bool getGroupPositionFromPath(const std::string& path, uint32_t& position);

    // CRC-32 (zlib) of a file; 0 when it cannot be read.
    static uint32_t calcFileCrc32(const std::string& path);
    // MD5 of the contents of every regular file below the directory, taken in
    // byte order of their paths relative to it; 32 lower-case hex digits.
    static std::string calcDirMd5(const std::string& dir);

private:
    // The first directory below the output group directory named
    // "og<group>_pos...", empty when none.
    static std::string findOutputGroupItemDir(uint8_t groupIdx, const std::string& tree);
    static std::string findFirst(const std::string& bareName, const std::string& dir);
    static void removeFiles(const std::string& bareName, const std::string& dir);
};
