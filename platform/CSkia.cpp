#include "platform/CSkia.h"

#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/Charset.h"
#include "platform/FileIdentity.h"
#include "platform/OutsideFile.h"
#include "platform/PictureFiles.h"

static_assert(std::endian::native == std::endian::little, "canvas words are read as B, G, R, A bytes");

const char* const CSkia::kDefaultFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// An open font file, read by the FreeType faces of one typeface. Closed
// when the typeface goes, even if cairo keeps the faces in its caches a
// while longer (no one can draw with them then): the file, deleted or
// replaced, is let go at once.
struct SFontFile {
    std::mutex mutex;
    int fd = -1;
    // Tests: called once, as FreeType first reads the file.
    std::function<void()> onFirstRead;

    explicit SFontFile(int descriptor) : fd(descriptor) {}
    ~SFontFile() { close(); }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One loaded font: a regular and a synthetically bold cairo face, each on its
// own FreeType face, so an object's bold never changes another's drawing.
// Drawings hold it shared; the last holder closes the file and lets the
// faces go (FreeType's once cairo is done with them too).
struct STypeface {
    cairo_font_face_t* regular = nullptr;
    cairo_font_face_t* bold = nullptr;
    std::shared_ptr<SFontFile> file;

    STypeface(cairo_font_face_t* r, cairo_font_face_t* b, std::shared_ptr<SFontFile> f = nullptr)
        : regular(r), bold(b), file(std::move(f)) {}
    ~STypeface() {
        cairo_font_face_destroy(regular);
        cairo_font_face_destroy(bold);
        if (file) file->close();
    }
    STypeface(const STypeface&) = delete;
    STypeface& operator=(const STypeface&) = delete;
};

namespace {

constexpr float kNarrowGap = 0.085f;  // after a one-byte character, times the font size
constexpr float kWideGap = 0.17f;     // after a wide character, and between characters in a column
// Cairo draws into image surfaces of at most this many pixels a side; larger
// canvases are drawn in tiles.
constexpr int32_t kTileSide = 32767;

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// A FreeType face on a library of its own. A library's faces must be made
// and done one at a time; with one face a library, opening a large font
// never holds back the release (or the opening) of another.
struct SOwnedFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~SOwnedFace() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

// Cairo's destroy callback for a face's FreeType face: called once no cairo
// object (a scaled font in its caches included) uses it any more.
void doneFreeTypeFace(void* owned) { delete static_cast<SOwnedFace*>(owned); }

// FreeType reads a font through its typeface's file; a closed file reads as
// an error, never as another file's bytes.
unsigned long readFontFile(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
    SFontFile& file = **static_cast<std::shared_ptr<SFontFile>*>(stream->descriptor.pointer);
    if (file.onFirstRead) std::exchange(file.onFirstRead, nullptr)();  // faces of a file are opened one at a time
    std::lock_guard<std::mutex> lock(file.mutex);
    if (count == 0) return file.fd < 0 ? 1 : 0;  // a seek: not 0 is an error
    unsigned long done = 0;
    while (file.fd >= 0 && done < count) {
        const ssize_t n = ::pread(file.fd, buffer + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<unsigned long>(n);
    }
    return done;
}

void closeFontStream(FT_Stream stream) {
    delete static_cast<std::shared_ptr<SFontFile>*>(stream->descriptor.pointer);
    delete stream;
}

// The process-wide typeface cache: a font file is loaded the first time its
// path is used and kept while the file stays the same; a file replaced under
// its name is loaded anew, a file gone is dropped the next time its name is
// asked for. Fonts of the device's own folders stay for the run (bounded by
// the files there); fonts from outside (the web server's uploads, which come
// and go) are kept only for the kMaxOutsideFonts used last. A broken file is
// remembered as empty, so it is not parsed again at every drawing.
class CTypefaceCache {
public:
    // A font from outside is opened as such (no link, no FIFO, within the
    // bound) and loaded through that descriptor, whatever the path names
    // meanwhile. A font is read and parsed outside the cache's lock: a load
    // holds back only those asking for that same file, who take its result.
    std::shared_ptr<const STypeface> find(const std::string& path, bool fromOutside = false) {
        // Faces dropped here are let go after the lock: their last release may wait on FreeType.
        std::vector<std::shared_ptr<const STypeface>> dropped;
        std::unique_lock<std::mutex> lock(m_mutex);
        struct stat st {};
        for (;;) {
            const bool exists = fromOutside ? ::lstat(path.c_str(), &st) == 0
                                            : isRegularFile(path) && ::stat(path.c_str(), &st) == 0;
            auto it = m_entries.find(path);
            if (!exists) {
                if (it != m_entries.end()) {
                    dropped.push_back(std::move(it->second.face));
                    m_entries.erase(it);
                }
                return nullptr;
            }
            if (it != m_entries.end() && it->second.identity == platform::SFileIdentity(st) &&
                it->second.fromOutside == fromOutside) {
                it->second.lastUse = ++m_clock;
                return it->second.face;
            }
            if (!m_loading.contains(path)) break;
            m_loaded.wait(lock);  // that load may be the font asked for
        }
        std::shared_ptr<const STypeface> face;
        {
            // Ends the load for those waiting on it, however it ends.
            struct SLoading {
                CTypefaceCache& cache;
                std::unique_lock<std::mutex>& lock;
                const std::string& path;
                ~SLoading() {
                    if (!lock.owns_lock()) lock.lock();
                    cache.m_loading.erase(path);
                    cache.m_loaded.notify_all();
                }
            } loading{*this, lock, path};
            m_loading.insert(path);
            lock.unlock();
            face = openAndLoad(path, fromOutside, st);
        }
        const SEntry entry{platform::SFileIdentity(st), face, fromOutside, ++m_clock};
        auto it = m_entries.find(path);
        if (it != m_entries.end()) {
            dropped.push_back(std::move(it->second.face));
            it->second = entry;
        } else {
            m_entries.emplace(path, entry);
        }
        if (fromOutside) dropLeastRecentOutsideFonts(dropped);
        return face;
    }

    // The bytes find() would read and parse for `path`: its file's size when
    // it is not loaded as it now is, else 0.
    uint64_t bytesToLoad(const std::string& path, bool fromOutside) {
        struct stat st {};
        const bool exists = fromOutside ? ::lstat(path.c_str(), &st) == 0
                                        : isRegularFile(path) && ::stat(path.c_str(), &st) == 0;
        if (!exists || !S_ISREG(st.st_mode)) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(path);
        if (it != m_entries.end() && it->second.identity == platform::SFileIdentity(st) &&
            it->second.fromOutside == fromOutside)
            return 0;
        return std::min<uint64_t>(uint64_t(st.st_size), CSkia::kMaxFontBytes);
    }

    void setLoadObserver(std::function<void(const std::string&)> observer) {
        std::lock_guard<std::mutex> lock(m_observerMutex);
        m_observer = std::move(observer);
    }

    // The face drawn when a font file cannot be used.
    const STypeface& defaultFace() {
        static const auto* face = [this] {
            std::shared_ptr<const STypeface> loaded = find(CSkia::kDefaultFontFile);
            // No default font installed: whatever fontconfig offers.
            if (!loaded)
                loaded = std::make_shared<const STypeface>(
                    cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL),
                    cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD));
            return new std::shared_ptr<const STypeface>(loaded);  // kept to the end of the process
        }();
        return **face;
    }

private:
    struct SEntry {
        // A file replaced under the same name is another font.
        platform::SFileIdentity identity;
        std::shared_ptr<const STypeface> face;
        bool fromOutside;
        uint64_t lastUse;
    };

    void dropLeastRecentOutsideFonts(std::vector<std::shared_ptr<const STypeface>>& dropped) {
        for (;;) {
            size_t outside = 0;
            auto oldest = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (!it->second.fromOutside) continue;
                ++outside;
                if (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
            }
            if (outside <= CSkia::kMaxOutsideFonts) return;
            dropped.push_back(std::move(oldest->second.face));  // a drawing still holding it keeps it until done
            m_entries.erase(oldest);
        }
    }

    // Opens and parses the font at `path`; `st` becomes the identity of what
    // was opened, should the name have moved on meanwhile. Null when it
    // cannot be used (logged).
    std::shared_ptr<const STypeface> openAndLoad(const std::string& path, bool fromOutside, struct stat& st) {
        std::function<void(const std::string&)> observer;
        {
            std::lock_guard<std::mutex> lock(m_observerMutex);
            observer = m_observer;
        }
        std::shared_ptr<const STypeface> face;
        uint64_t size = 0;
        std::string refusal;
        const int fd = fromOutside
                           ? platform::openOutsideFile({"", path}, CSkia::kMaxFontBytes, size, refusal)
                           : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (!refusal.empty()) spdlog::error("{}: {}", "configPaint", refusal);
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            auto file = std::make_shared<SFontFile>(fd);
            if (observer) file->onFirstRead = [observer, path] { observer(path); };
            face = load(file, uint64_t(st.st_size));
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (!face) spdlog::error("{}: cannot load font {}", "configPaint", path);
        return face;
    }

    cairo_font_face_t* loadFace(const std::shared_ptr<SFontFile>& file, uint64_t size, bool bold) {
        auto owned = std::make_unique<SOwnedFace>();
        if (FT_Init_FreeType(&owned->library) != 0) {
            owned->library = nullptr;
            return nullptr;
        }
        auto* stream = new FT_StreamRec{};
        stream->size = static_cast<unsigned long>(size);
        stream->descriptor.pointer = new std::shared_ptr<SFontFile>(file);
        stream->read = readFontFile;
        stream->close = closeFontStream;  // by FreeType, also when the face cannot be opened
        FT_Open_Args args{};
        args.flags = FT_OPEN_STREAM;
        args.stream = stream;
        if (FT_Open_Face(owned->library, &args, 0, &owned->face) != 0) {
            owned->face = nullptr;
            return nullptr;
        }
        // Outlines only: every character is drawn as a filled path.
        cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(owned->face, FT_LOAD_NO_BITMAP);
        static const cairo_user_data_key_t kFreeTypeFaceKey{};
        if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
            cairo_font_face_set_user_data(face, &kFreeTypeFaceKey, owned.get(), doneFreeTypeFace) !=
                CAIRO_STATUS_SUCCESS) {
            cairo_font_face_destroy(face);
            return nullptr;
        }
        owned.release();  // cairo's now: let go with the face
        if (bold) cairo_ft_font_face_set_synthesize(face, CAIRO_FT_SYNTHESIZE_BOLD);
        return face;
    }

    std::shared_ptr<const STypeface> load(const std::shared_ptr<SFontFile>& file, uint64_t size) {
        cairo_font_face_t* regular = loadFace(file, size, false);
        if (!regular) return nullptr;
        cairo_font_face_t* bold = loadFace(file, size, true);
        if (!bold) bold = cairo_font_face_reference(regular);
        return std::make_shared<const STypeface>(regular, bold, file);
    }

    std::mutex m_mutex;
    std::condition_variable m_loaded;  // a load ended
    std::map<std::string, SEntry> m_entries;
    std::set<std::string> m_loading;  // paths being read and parsed
    uint64_t m_clock = 0;
    std::mutex m_observerMutex;
    std::function<void(const std::string&)> m_observer;
};

CTypefaceCache& typefaceCache() {
    static auto* cache = new CTypefaceCache;  // lives to the end of the process
    return *cache;
}

}  // namespace

uint64_t CSkia::fontBytesToLoad() const {
    if (m_fontFile.empty()) return 0;  // the default face, loaded once
    return typefaceCache().bytesToLoad(m_fontFile, m_fontFromOutside);
}

void CSkia::setFontLoadObserverForTesting(std::function<void(const std::string& path)> observer) {
    typefaceCache().setLoadObserver(std::move(observer));
}

namespace {

// Characters by their lead byte alone: 0x00-0xBF one byte, 0xC0-0xDF two,
// 0xE0-0xFF three, a piece cut at the end of the text.
template <typename Visit>
void forEachCharacter(const std::string& text, Visit visit) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = std::min<size_t>(lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1, text.size() - i);
        visit(text.substr(i, length), lead >= 0xC0);
        i += length;
    }
}

// A piece cairo can take: one whole, shortest-form UTF-8 character that is a
// valid code point (an invalid string would put the font in an error state).
bool isDrawableCharacter(const std::string& piece) {
    const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
    uint32_t code = 0;
    switch (piece.size()) {
        case 1: return b[0] != 0 && b[0] < 0x80;
        case 2:
            if (b[0] < 0xC2 || (b[1] & 0xC0) != 0x80) return false;
            return true;
        case 3:
            if (b[0] < 0xE0 || b[0] > 0xEF || (b[1] & 0xC0) != 0x80 || (b[2] & 0xC0) != 0x80) return false;
            code = (b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu);
            return code >= 0x800 && (code & 0xF800) != 0xD800 && (code < 0xFDD0 || code > 0xFDEF) &&
                   (code & 0xFFFE) != 0xFFFE;
        default: return false;
    }
}

float gapFactor(bool wide) { return wide ? kWideGap : kNarrowGap; }

void setSourceColor(cairo_t* cr, uint32_t argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          (argb >> 24) / 255.0);
}

std::atomic<CharsetFailureReporter> g_charsetFailureReporter{nullptr};

int convertAndReport(const char* from, const char* to, const char* input, size_t inputLength, char* output,
                     size_t outputSize) {
    errno = 0;
    const int result = zelvo::convertCharset(from, to, input, inputLength, output, outputSize);
    if (result == 0) return result;
    if (const CharsetFailureReporter report = g_charsetFailureReporter.load())
        report(std::strerror(errno));
    else
        std::printf("iconv failed : %s\n", std::strerror(errno));
    return result;
}

}  // namespace

void setCharsetFailureReporter(CharsetFailureReporter reporter) { g_charsetFailureReporter = reporter; }

// Where each character goes and the underline, computed once and painted
// into every tile of the canvas.
struct CSkia::SGlyphRun {
    struct SPlaced {
        std::string piece;
        float x, y;                      // pen position on the baseline
        float left, top, right, bottom;  // its ink on the canvas
    };
    std::vector<SPlaced> chars;
    bool underline = false;
    float lineX0 = 0, lineY0 = 0, lineX1 = 0, lineY1 = 0;
};

CSkia::CSkia() = default;

CSkia::~CSkia() {
    if (m_font) cairo_scaled_font_destroy(m_font);
}

// ---- settings ----

void CSkia::setGgkText(const std::string& gbk) {
    m_text = gbkToUtf8String(gbk);
    spdlog::debug("{}: utf8={}", "setGgkText", m_text);
}

bool CSkia::setFontFile(const std::string& directory, const std::string& gbkFaceName, bool fromOutside) {
    const std::string name = gbkToUtf8String(gbkFaceName);
    m_fontFromOutside = fromOutside;
    if (!isPlainFileName(name)) {
        m_fontFile.clear();
        return false;
    }
    m_fontFile = (std::filesystem::path(directory) / name).string();
    return isRegularFile(m_fontFile);
}

void CSkia::getCanvasSize(int32_t& width, int32_t& height) const {
    width = m_canvasWidth;
    height = m_canvasHeight;
}

void CSkia::getTextAreaSize(int32_t& width, int32_t& height) const {
    width = m_textAreaWidth;
    height = m_textAreaHeight;
}

void CSkia::configPaint() {
    m_paintColor = m_fontColor;
    m_strokeWidth = m_fontSize * 0.08f;
    if (m_strokeWidth == 0) m_strokeWidth = 1;
    // The old font goes before its typeface, which may close its file.
    if (m_font) cairo_scaled_font_destroy(m_font);
    m_font = nullptr;
    // A drawing keeps the font it was laid out with, whatever happens to the
    // file meanwhile.
    if (!m_typeface || m_typefaceFile != m_fontFile || m_typefaceFromOutside != m_fontFromOutside) {
        m_typeface = typefaceCache().find(m_fontFile, m_fontFromOutside);
        m_typefaceFile = m_fontFile;
        m_typefaceFromOutside = m_fontFromOutside;
    }
    const STypeface& face = m_typeface ? *m_typeface : typefaceCache().defaultFace();
    if (m_fontSize > float(kMaxCanvasSide)) {
        // FreeType refuses 65536 pixels and more, and cairo would then keep
        // the face in an error state for every later user: no text this large
        // is drawn (nor could its canvas be). The caller logs the refusal.
        spdlog::debug("{}: font size {} above {}", "configPaint", m_fontSize, kMaxCanvasSide);
    } else if (m_fontSize > 0) {
        cairo_matrix_t fontMatrix, identity;
        // Italic leans right: x grows by a quarter of the height above the baseline.
        cairo_matrix_init(&fontMatrix, m_fontSize, 0, m_italic ? -0.25 * m_fontSize : 0, m_fontSize, 0, 0);
        cairo_matrix_init_identity(&identity);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        m_font = cairo_scaled_font_create(m_bold ? face.bold : face.regular, &fontMatrix, &identity, options);
        cairo_font_options_destroy(options);
        if (cairo_scaled_font_status(m_font) != CAIRO_STATUS_SUCCESS) {
            spdlog::error("{}: no font at size {}", "configPaint", m_fontSize);
            cairo_scaled_font_destroy(m_font);
            m_font = nullptr;
        }
    }
    spdlog::debug("{}: finish", "configPaint");
}

// ---- measuring ----

CSkia::SBounds CSkia::measureTextBounds(const std::string& text) const {
    if (!m_font || !isDrawableCharacter(text)) return {};
    cairo_text_extents_t e;
    cairo_scaled_font_text_extents(m_font, text.c_str(), &e);
    if (cairo_scaled_font_status(m_font) != CAIRO_STATUS_SUCCESS || !(e.width > 0) || !(e.height > 0)) return {};
    return {float(e.x_bearing), float(e.y_bearing), float(e.x_bearing + e.width), float(e.y_bearing + e.height)};
}

// The vertical ink bounds of the whole line: those of its inked characters.
CSkia::SBounds CSkia::measureWholeTextBounds() const {
    SBounds whole;
    bool any = false;
    forEachCharacter(m_text, [&](const std::string& piece, bool) {
        const SBounds b = measureTextBounds(piece);
        if (b.width() <= 0 || b.height() <= 0) return;
        whole.top = any ? std::min(whole.top, b.top) : b.top;
        whole.bottom = any ? std::max(whole.bottom, b.bottom) : b.bottom;
        any = true;
    });
    return whole;
}

bool CSkia::hasVisibleCharacter() const {
    bool visible = false;
    forEachCharacter(m_text, [&](const std::string& piece, bool) {
        // Blanks: space, tab, no-break space, ideographic space.
        visible = visible || !(piece == " " || piece == "\t" || piece == "\xC2\xA0" || piece == "\xE3\x80\x80");
    });
    return visible;
}

int CSkia::getTextCharCount() const {
    int count = 0;
    forEachCharacter(m_text, [&](const std::string&, bool) { ++count; });
    return count;
}

float CSkia::measureTextWidth() {
    const float s = m_fontSize;
    float width = s * kNarrowGap;
    if (m_text.empty()) return width;
    bool first = true;
    float previousGap = 0;
    forEachCharacter(m_text, [&](const std::string& piece, bool wide) {
        if (!first) width += s * previousGap;
        width += measureTextBounds(piece).width();
        previousGap = gapFactor(wide);
        first = false;
    });
    return width + s * kNarrowGap;
}

float CSkia::measureTextHeight() {
    const float s = m_fontSize;
    float height = 0;
    forEachCharacter(m_text, [&](const std::string& piece, bool) {
        height += s * kWideGap + measureTextBounds(piece).height();
    });
    return height + s * kWideGap;
}

float CSkia::getTextsWidthWithSpace() {
    if (m_text.empty()) return 0;
    const int gaps = getTextCharCount() - 1;
    spdlog::debug("{}: canvas text len = {} char cnt={}, textSpace={}", "getTextsWidthWithSpace", m_text.size(),
                  gaps, m_textSpace);
    return measureTextWidth() + m_textSpace * float(gaps);
}

float CSkia::getTextsHeightWithSpace() {
    if (m_text.empty()) return 0;
    const int gaps = getTextCharCount() - 1;
    spdlog::debug("{}: canvas text len = {} char cnt={}, textSpace={}", "getTextsHeightWithSpace", m_text.size(),
                  gaps, m_textSpace);
    return measureTextHeight() + m_textSpace * float(gaps);
}

// ---- drawing ----

struct CSkia::SBands {
    int32_t width = 0, height = 0;
    int32_t rows = 0;  // rows a band
    int32_t top = -1;  // first row of the band painted, -1 none yet
    std::unique_ptr<uint32_t[]> pixels;
    SGlyphRun run;
};

bool CSkia::beginBands(SBands& bands, uint64_t maxBandPixels) {
    configPaint();
    const int32_t w = m_canvasWidth, h = m_canvasHeight;
    if (w <= 0 || h <= 0) return false;
    if (w > kMaxCanvasSide || h > kMaxCanvasSide || uint64_t(w) * uint64_t(h) > kMaxCanvasPixels) {
        spdlog::error("{}: resouce exceed max limit! width={}, height={}", "renderToBitmap", w, h);
        return false;
    }
    bands.width = w;
    bands.height = h;
    bands.rows = static_cast<int32_t>(std::clamp<uint64_t>(maxBandPixels / uint64_t(w), 1, uint64_t(h)));
    bands.pixels.reset(new (std::nothrow) uint32_t[size_t(w) * size_t(bands.rows)]);
    if (!bands.pixels) {
        spdlog::error("{}: no memory for {}x{}", "renderToBitmap", w, bands.rows);
        return false;
    }
    drawBackground();
    layOutText(bands.run);
    m_drawnChars = bands.run.chars.size();
    return true;
}

const uint32_t* CSkia::bandRow(SBands& bands, int32_t y) {
    if (bands.top < 0 || y < bands.top || y >= bands.top + bands.rows) {
        bands.top = y - y % bands.rows;
        paintRun(bands.run, bands.pixels.get(), bands.top, std::min(bands.rows, bands.height - bands.top));
    }
    return bands.pixels.get() + size_t(y - bands.top) * size_t(bands.width);
}

void CSkia::endBands(SBands& bands) {
    if (bands.rows == bands.height && bands.top == 0) {
        m_bitmap = std::move(bands.pixels);
        m_bitmapWidth = bands.width;
        m_bitmapHeight = bands.height;
    } else {
        m_bitmap.reset();
        m_bitmapWidth = m_bitmapHeight = 0;
    }
    spdlog::info("{}: draw text finish", "drawTextToCanvas");
}

bool CSkia::drawToPictureFile(const std::string& path) {
    SBands bands;
    if (!beginBands(bands, kBandPixels)) return false;
    const bool saved = saveBitmapAsPicture(
        [&](uint32_t y) { return reinterpret_cast<const uint8_t*>(bandRow(bands, int32_t(y))); }, bands.width,
        bands.height, true, path);
    endBands(bands);
    return saved;
}

bool CSkia::drawToPicture(const std::string& path) { return drawToPictureFile(path); }

bool CSkia::drawToMonoBuffer(std::vector<uint8_t>& buffer) {
    SBands bands;
    if (!beginBands(bands, kBandPixels)) return false;
    const size_t rowBytes = (size_t(bands.width) + 7) / 8;
    std::vector<uint8_t> mono(rowBytes * size_t(bands.height), 0);
    for (int32_t y = 0; y < bands.height; ++y) packMonoRow(bandRow(bands, y), bands.width, mono.data() + size_t(y) * rowBytes);
    endBands(bands);
    buffer = std::move(mono);
    return true;
}

bool CSkia::drawToRgbBuffer(std::vector<uint8_t>& buffer) { return renderToBitmap() && getBitmapRgbData(buffer); }

bool CSkia::renderToBitmap() {
    SBands bands;
    if (!beginBands(bands, kMaxCanvasPixels)) return false;
    bandRow(bands, 0);
    endBands(bands);
    return true;
}

void CSkia::drawBackground() {
    // Opaque, or fully transparent with the colour kept for the 1-bit test.
    m_backColor = (m_backTransparent == 0 ? 0xFF000000u : 0u) | (m_backColor & 0x00FFFFFFu);
}

void CSkia::calcTextOrigin() {
    const float cw = float(m_canvasWidth), ch = float(m_canvasHeight), s = m_fontSize;
    if (m_vertical == 1) {
        m_originX = cw * 0.5f - s * 0.5f;
        const float h = std::trunc(getTextsHeightWithSpace());
        m_originY = m_align == 0 ? (ch - h) * 0.5f : m_align == 2 ? ch - h : 0.0f;
    } else {
        m_originY = float(m_canvasHeight / 2) + s * -0.9f * 0.5f;
        const float w = std::trunc(getTextsWidthWithSpace());
        m_originX = m_align == 0 ? (cw - w) * 0.5f : m_align == 2 ? cw - w : 0.0f;
    }
}

void CSkia::layOutText(SGlyphRun& run) {
    calcTextOrigin();
    if (m_vertical == 0) {
        drawHorizontalText(run);
        if (m_underline) drawHorizontalUnderline(run);
    } else {
        drawVerticalText(run);
        if (m_underline) drawVerticalUnderline(run);
    }
}

void CSkia::place(SGlyphRun& run, const std::string& piece, float x, float y, const SBounds& ink) {
    run.chars.push_back({piece, x, y, x + ink.left, y + ink.top, x + ink.right, y + ink.bottom});
}

void CSkia::drawHorizontalText(SGlyphRun& run) {
    const float s = m_fontSize;
    float penX = m_originX + s * kNarrowGap;
    // The highest ink of the line touches the origin.
    const float baseline = m_originY + getTextTopOffset(measureWholeTextBounds());
    forEachCharacter(m_text, [&](const std::string& piece, bool wide) {
        const SBounds b = measureTextBounds(piece);
        if (b.width() > 0) place(run, piece, penX - getTextLeftOffset(b), baseline, b);
        penX += b.width() + m_textSpace + s * gapFactor(wide);
    });
}

void CSkia::drawVerticalText(SGlyphRun& run) {
    float penY = m_originY + m_fontSize * kWideGap;
    forEachCharacter(m_text, [&](const std::string& piece, bool) { drawVerticalChar(run, piece, penY); });
}

void CSkia::drawVerticalChar(SGlyphRun& run, const std::string& piece, float& penY) {
    const SBounds b = measureTextBounds(piece);
    // Centred in the column, which leaves room for an underline on its left.
    float x = m_originX + (m_fontSize - b.width()) * 0.5f - getTextLeftOffset(b);
    if (m_underline) x += m_strokeWidth;
    if (b.width() > 0) place(run, piece, x, penY + getTextTopOffset(b), b);
    penY += b.height() + m_textSpace + m_fontSize * kWideGap;
}

void CSkia::drawHorizontalUnderline(SGlyphRun& run) {
    const SBounds whole = measureWholeTextBounds();
    const float textBottom = m_originY + whole.height();
    const float underlineY =
        textBottom + m_strokeWidth < float(m_canvasHeight) ? textBottom + m_strokeWidth : textBottom;
    spdlog::info("{}: height={}, textBottomY={}, strokeWidth={}, underlineY={}", "drawHorizontalUnderline",
                 m_canvasHeight, textBottom, m_strokeWidth, underlineY);
    run.underline = true;
    run.lineX0 = m_originX;
    run.lineY0 = run.lineY1 = underlineY;
    run.lineX1 = m_originX + getTextsWidthWithSpace();
    spdlog::info("{}: subtitle underline startx={} starty={}, endx={}, endy={}", "drawHorizontalUnderline",
                 run.lineX0, run.lineY0, run.lineX1, run.lineY1);
}

void CSkia::drawVerticalUnderline(SGlyphRun& run) {
    run.underline = true;
    run.lineX0 = run.lineX1 = m_originX;
    run.lineY0 = m_originY;
    run.lineY1 = m_originY + getTextsHeightWithSpace();
    spdlog::info("{}: subtitle underline startx={} starty={}, endx={}, endy={}", "drawVerticalUnderline",
                 run.lineX0, run.lineY0, run.lineX1, run.lineY1);
}

void CSkia::paintRun(const SGlyphRun& run, uint32_t* pixels, int32_t top, int32_t rows) {
    const int32_t w = m_canvasWidth;
    for (int32_t y0 = top; y0 < top + rows; y0 += kTileSide) {
        for (int32_t x0 = 0; x0 < w; x0 += kTileSide) {
            const int32_t tw = std::min(kTileSide, w - x0), th = std::min(kTileSide, top + rows - y0);
            auto* data = reinterpret_cast<unsigned char*>(pixels + size_t(y0 - top) * w + x0);
            cairo_surface_t* surface = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, tw, th, w * 4);
            cairo_t* cr = cairo_create(surface);
            cairo_translate(cr, -x0, -y0);
            // The background replaces every pixel, alpha included.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            setSourceColor(cr, m_backColor);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            setSourceColor(cr, m_paintColor);
            if (m_font && !run.chars.empty()) {
                cairo_set_scaled_font(cr, m_font);
                // Outlines, filled once: memory stays bounded at any font size.
                for (const SGlyphRun::SPlaced& c : run.chars) {
                    // A pixel of margin for anti-aliasing; characters off this tile are left out.
                    if (c.right + 1 < x0 || c.left - 1 > x0 + tw || c.bottom + 1 < y0 || c.top - 1 > y0 + th) continue;
                    cairo_move_to(cr, c.x, c.y);
                    cairo_text_path(cr, c.piece.c_str());
                }
                cairo_fill(cr);
            }
            if (run.underline) {
                cairo_set_line_width(cr, m_strokeWidth);
                cairo_move_to(cr, run.lineX0, run.lineY0);
                cairo_line_to(cr, run.lineX1, run.lineY1);
                cairo_stroke(cr);
            }
            if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
                spdlog::error("{}: {}", "drawTextToCanvas", cairo_status_to_string(cairo_status(cr)));
            cairo_destroy(cr);
            cairo_surface_finish(surface);
            cairo_surface_destroy(surface);
        }
    }
}

// ---- output ----

void CSkia::packMonoRow(const uint32_t* pixels, int32_t width, uint8_t* row) const {
    const bool transparent = m_backTransparent != 0;
    const uint32_t back = m_backColor & 0x00FFFFFFu;
    for (int32_t x = 0; x < width; ++x) {
        const uint32_t p = pixels[x];
        const bool ink = transparent ? (p >> 24) != 0 : (p & 0x00FFFFFFu) != back;
        if (ink) row[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
}

bool CSkia::getBitmapMonoData(std::vector<uint8_t>& buffer) const {
    if (!m_bitmap || m_bitmapWidth <= 0 || m_bitmapHeight <= 0) return false;
    const size_t w = size_t(m_bitmapWidth), h = size_t(m_bitmapHeight), rowBytes = (w + 7) / 8;
    buffer.assign(rowBytes * h, 0);
    for (size_t y = 0; y < h; ++y) packMonoRow(m_bitmap.get() + y * w, m_bitmapWidth, buffer.data() + y * rowBytes);
    return true;
}

bool CSkia::getBitmapRgbData(std::vector<uint8_t>& buffer) const {
    if (!m_bitmap || m_bitmapWidth <= 0 || m_bitmapHeight <= 0) return false;
    const size_t count = size_t(m_bitmapWidth) * size_t(m_bitmapHeight);
    buffer.assign(count * 3, 0);
    const auto* src = reinterpret_cast<const uint8_t*>(m_bitmap.get());
    uint8_t* dst = buffer.data();
    for (size_t i = 0; i < count; ++i, src += 4, dst += 3) std::memcpy(dst, src, 3);
    return true;
}

bool CSkia::saveBitmapAsPicture(const picturefiles::RowSource& rowAt, int32_t width, int32_t height, bool bgra,
                                const std::string& path) const {
    if (width < 1 || height < 1) return false;
    if (!rowAt) {
        spdlog::error("peekPixels failed, {}:{}", "saveBitmapAsPicture", __LINE__);
        return false;
    }
    const auto order = bgra ? picturefiles::EPixelOrder::BGRA : picturefiles::EPixelOrder::RGBA;
    // The file name's extension plays no part.
    const bool png = m_backTransparent != 0 && m_saveWithAlpha == 1;
    const bool ok = png ? picturefiles::encodePngRows(path, uint32_t(width), uint32_t(height), order, rowAt)
                        : picturefiles::encodeJpegRows(path, uint32_t(width), uint32_t(height), order, rowAt);
    if (!ok) {
        spdlog::error("save to file failed, {}:{}", "saveBitmapAsPicture", __LINE__);
        return false;
    }
    spdlog::info("{}: subtite save {} success", "saveBitmapAsPicture", path);
    return true;
}

bool CSkia::drawImageFile(const std::string& source, int32_t width, int32_t height, const std::string& destination) {
    picturefiles::SDecodedPicture picture;
    if (!picturefiles::decodePictureFile(source, picture)) return false;
    if (width <= 0 || height <= 0 || width > kMaxCanvasSide || height > kMaxCanvasSide ||
        uint64_t(width) * uint64_t(height) > kMaxCanvasPixels) {
        spdlog::error("{}: resouce exceed max limit! width={}, height={}", "drawImageFile", width, height);
        return false;
    }
    if (!picture.opaque) {
        for (size_t i = 0; i < picture.rgba.size(); i += 4)
            for (size_t c = 0; c < 3; ++c)
                picture.rgba[i + c] = picturefiles::premultiply(picture.rgba[i + c], picture.rgba[i + 3]);
    }
    std::vector<uint8_t> scaled(size_t(width) * size_t(height) * 4, 0);
    picturefiles::stretchNearest(picture.rgba.data(), picture.width, picture.height, scaled.data(), uint32_t(width),
                                 uint32_t(height), 0, 0, width, height);
    const uint8_t* pixels = scaled.data();
    return saveBitmapAsPicture([&](uint32_t y) { return pixels + size_t(y) * size_t(width) * 4; }, width, height,
                               false, destination);
}

bool CSkia::getImageFileSize(const std::string& path, int32_t& width, int32_t& height) {
    uint32_t w = 0, h = 0;
    if (!picturefiles::readPictureFileSize(path, w, h) || w > INT32_MAX || h > INT32_MAX) return false;
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// ---- text conversion ----

int gbkToUtf8(const char* input, size_t inputLength, char* output, size_t outputSize) {
    return convertAndReport("gbk", "utf-8", input, inputLength, output, outputSize);
}

int utf8ToGbkBuffer(const char* input, size_t inputLength, char* output, size_t outputSize) {
    return convertAndReport("utf-8", "gbk", input, inputLength, output, outputSize);
}

std::string gbkToUtf8String(const std::string& gbk) {
    // A GBK character (1 or 2 bytes) takes at most 3 bytes in UTF-8.
    std::vector<char> buffer(4 * gbk.size() + 1, 0);
    gbkToUtf8(gbk.data(), gbk.size(), buffer.data(), buffer.size());
    return std::string(buffer.data());
}

std::string utf8ToGbk(const std::string& utf8) {
    std::vector<char> buffer(4 * utf8.size() + 1, 0);
    utf8ToGbkBuffer(utf8.data(), utf8.size(), buffer.data(), buffer.size());
    return std::string(buffer.data());
}
