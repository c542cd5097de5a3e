#pragma once
// Base of the mappers between one part of the device model and its JSON
// parameter document. saveParam fills a document from the model; stageParam
// reads one into values of its own without touching the model and gives what
// applies them, so that a whole package can be read before any of it is
// applied; loadParam does both. Mappers hold only their construction
// parameters and take no lock: their callers (savers and loaders) hold the
// model mutex around a call and around an apply. A document of the wrong
// shape makes stageParam (and loadParam) throw the JSON library's type errors
// (302 wrong value type, 305 wrong container kind); loaders catch them.
//
// Byte text: every byte array and fixed-width text of a document is three
// characters a byte (0x30 | high nibble, 0x30 | low nibble, a space), so the
// bytes AF 00 5A read ":? 00 5: ".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

struct tagSOGEDIDInfo;

class CBaseStoreParam {
public:
    using Json = nlohmann::json;

    // Applies a staged document to the model: true when applied.
    using Apply = std::function<bool()>;

    // Where a document's text goes as it is written.
    using TextOutput = nlohmann::detail::output_adapter_t<char>;

    // A document whose largest section is written as text straight into the
    // file, so that its tree is never built: the tree holds null at the
    // section's place, named by object keys from the top.
    struct SDocumentText {
        Json tree;
        std::vector<std::string> sectionPath;
        std::function<void(const TextOutput&)> writeSection;
    };
    // The text of the document: the compact text of the tree, the section's
    // text in its place.
    static void writeDocument(const SDocumentText& document, const TextOutput& out);
    // The compact text of one value.
    static void writeValue(const Json& value, const TextOutput& out);

    // A section of a document read one element of its array at a time: the
    // document's tree holds an empty array there, and `element` is given
    // each element as it is parsed (it may throw the type errors) and returns
    // the bytes it keeps of it. A key of the path met again calls `restart`,
    // which drops what the earlier value gave: the last value counts, as it
    // does in the tree.
    struct SStreamedSection {
        std::vector<std::string> path;
        std::function<size_t(Json& element)> element;
        std::function<void()> restart;
    };

    virtual ~CBaseStoreParam() = default;
    virtual void saveParam(Json& document) = 0;
    // Reads the document; the apply it gives returns false (changing nothing)
    // for a document the mapper does not apply (null, its top key absent).
    virtual Apply stageParam(Json& document) = 0;
    // True when the document was applied.
    bool loadParam(Json& document) { return stageParam(document)(); }
    // What the state stageParam read costs in a package (storagebudget), for
    // the documents whose cost the model's lists make; 0 for the others.
    uint64_t getStagedBytes() const { return m_stagedBytes; }

    // The apply of a document that is not applied.
    static Apply notApplied() {
        return [] { return false; };
    }

    // Replaces `text` by the byte text of `count` bytes; no source leaves it.
    static void bytesToText(const void* source, uint32_t count, std::string& text);
    // Decodes at most `length` bytes (and at most a third of the text's
    // characters) into the buffer; bytes after them are not touched. The
    // third character of a group and the characters' ranges are not checked.
    static void textToBytes(void* destination, uint32_t length, const std::string& text);
    static std::string stringToText(const std::string& bytes);
    // The bytes of a byte text of any length (its inverse).
    static std::string textToString(const std::string& text);

    // Reading members (documents of every mapper follow these rules).
    //
    // The member `key` of an object when present and not null, else none. The
    // lookup may add a null member; an array or a scalar in place of the
    // object throws type error 305.
    static Json* member(Json& object, const char* key);
    // An integer field: any number or a boolean. Integers keep their low bits
    // (300 gives 44 in 8 bits, -1 gives 255); floats are truncated toward zero
    // and saturate at the field's limits (NaN gives 0). Anything else throws
    // type error 302.
    template <typename T>
    static T readInt(const Json& value) {
        static_assert(std::is_integral_v<T>);
        if (value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
        return narrowNumber<T>(value);
    }
    // An enumeration field: as readInt, but a boolean throws type error 302.
    template <typename T>
    static T readEnum(const Json& value) {
        if (value.is_boolean()) throwNotNumber(value);
        return narrowNumber<T>(value);
    }
    // A 32-bit float field: any number, or a boolean as 1.0 or 0.0. A number
    // beyond the float's range gives its largest value of that sign.
    static float readFloat(const Json& value);
    static float toFloat(double value);
    // A byte-text field: a string (else type error 302) decoded into a
    // zeroed buffer of `length` bytes.
    static void readText(const Json& value, void* destination, uint32_t length);

    // Readers of one member: the fallback when it is absent or null. (They
    // return the value, as the model's packed records cannot bind references.)
    template <typename T>
    static T getInt(Json& object, const char* key, T fallback = 0) {
        Json* v = member(object, key);
        return v ? readInt<T>(*v) : fallback;
    }
    template <typename T>
    static T getEnum(Json& object, const char* key, T fallback = 0) {
        Json* v = member(object, key);
        return v ? readEnum<T>(*v) : fallback;
    }
    static float getFloat(Json& object, const char* key, float fallback = 0.0f);
    // A string member (anything else throws type error 302).
    static std::string getString(Json& object, const char* key, const std::string& fallback = {});
    // A byte-text member of any length decoded.
    static std::string getTextString(Json& object, const char* key);
    // Decodes into a zeroed buffer when present; false (buffer untouched) when not.
    static bool readTextMember(Json& object, const char* key, void* destination, uint32_t length);

    // The "boardHeader" of a board document: its slot and board type, when
    // present, replace the given ones. False, with an error logged, when the
    // header is null.
    static bool readBoardHeader(Json& info, uint16_t& slot, uint8_t& boardType);
    static Json boardHeaderToJson(uint16_t slot, uint8_t boardType);

    // The EDID object ("OGEDIDInfo_freq", "_width", "_height", "_flag" and
    // the 256 data bytes as "OGEDIDInfo_data").
    static Json edidToJson(const tagSOGEDIDInfo& edid);
    // An all-zero record with the present members read in.
    static tagSOGEDIDInfo edidFromJson(Json& object);

    // Walks a list by position: elements 0 to size - 1 of an array; an object
    // or a scalar throws type error 305 at its first element.
    template <typename F>
    static void forEachByPosition(Json& list, F&& visit, size_t limit = std::numeric_limits<size_t>::max()) {
        const size_t size = list.size();
        for (size_t i = 0; i < size && i < limit; ++i) visit(i, list[i]);
    }

private:
    [[noreturn]] static void throwNotNumber(const Json& value);

    template <typename T>
    static T narrowNumber(const Json& value) {
        if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
        if (value.is_number_integer()) return static_cast<T>(static_cast<uint64_t>(value.get<int64_t>()));
        if (value.is_number_float()) return saturateFloat<T>(value.get<double>());
        throwNotNumber(value);
    }

    template <typename T>
    static T saturateFloat(double d) {
        if (std::isnan(d)) return 0;
        d = std::trunc(d);
        if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(d);
    }

protected:
    uint64_t m_stagedBytes = 0;
};
