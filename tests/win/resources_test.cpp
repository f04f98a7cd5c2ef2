// Checks, from inside a running Windows program, what Update.exe's resource
// script embeds: the update image, the fonts, the pictures, the icon, the
// dialog template, the version block, the manifest and the driver INF.
#include <windows.h>
// after windows.h, which they need
#include <commctrl.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "build_info.h"
#include "res/embedded_image.h"
#include "res/resource.h"

namespace {

// Raw template sizes and loaded bitmaps are both checked against this width and height, and the
// row strides below derive from them, so a picture of another size needs these two changed first.
constexpr LONG kPictureWidth = 452;
constexpr LONG kPictureHeight = 211;
constexpr int kIconSize = 48;
// The image the build was configured with, as CMake measured it.
constexpr DWORD kImageSize = KESTRIX_IMAGE_SIZE;
// Compared with the 32-bit value at byte offset 8 of the embedded image.
constexpr uint32_t kImageDbVersion = KESTRIX_IMAGE_DB_VERSION;
// Must be lower-case hex, because it is compared as text with what Sha256Hex returns.
constexpr char kImageSha256[] = KESTRIX_IMAGE_SHA256;
// GDI finds a font by this name, so it has to equal the family name stored inside the embedded
// font files. A mismatch does not make font creation fail; it shows up as a different face in
// FontDc::Face.
constexpr wchar_t kFontFamily[] = L"Elektra Text Pro";
// Custom resource types are looked up by name, unlike the predefined ones below, which are looked
// up by number.
constexpr wchar_t kTypeOther[] = L"OTHER";
constexpr wchar_t kTypeFont[] = L"OTF";

// A view into the module's resource section. It owns nothing and must not be freed; a null pointer
// with size 0 means the resource was not found.
struct Bytes {
    const uint8_t* data = nullptr;
    DWORD size = 0;
};

// Searches the running test program itself, so the resource script has to be linked into it. The
// returned pointer stays valid while the module is loaded, which here is the life of the process.
Bytes FindBytes(const wchar_t* type, int id) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(id), type);
    if (!info) return {};
    HGLOBAL loaded = LoadResource(self, info);
    if (!loaded) return {};
    return {static_cast<const uint8_t*>(LockResource(loaded)), SizeofResource(self, info)};
}

// Copies the bytes instead of casting the pointer, since fields in resource data may lie at
// addresses not aligned for T. The caller must have checked that sizeof(T) bytes are there.
template <typename T> T ReadAt(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// SHA-256 of the bytes in lower-case hex, by the system's crypto provider; empty on failure.
std::string Sha256Hex(const uint8_t* data, DWORD size) {
    HCRYPTPROV provider = 0;
    // SHA-256 needs the AES-capable provider type. CRYPT_VERIFYCONTEXT asks for no stored key
    // container, so the test does not depend on the user's key store.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return "";
    // Stays empty if a later step fails, so the caller's comparison with the expected digest fails
    // instead of passing by accident.
    std::string hex;
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
        BYTE digest[32];
        DWORD length = sizeof digest;
        if (CryptHashData(hash, data, size, 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
            static const char kDigits[] = "0123456789abcdef";
            for (DWORD i = 0; i < length; ++i) {
                // High half first: the byte 0xA7 gives "a" and then "7", so 32 bytes become 64
                // characters.
                hex += kDigits[digest[i] >> 4];
                hex += kDigits[digest[i] & 15];
            }
        }
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return hex;
}

// Takes the length from the resource, since resource data need not end in a zero. A missing
// resource gives an empty string, which the callers assert against before searching it.
std::string AsText(Bytes bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

// Owns a GDI object handle.
struct GdiObject {
    HGDIOBJ handle;
    explicit GdiObject(HGDIOBJ h) : handle(h) {}
    // A null handle is accepted, so the result of a failed load can be wrapped first and asserted
    // on afterwards.
    ~GdiObject() {
        if (handle) DeleteObject(handle);
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
};

// A memory device context with one font selected, restored and freed on exit.
struct FontDc {
    // Order of teardown matters: the destructor's body puts the previous font back and deletes the
    // context, and after that the member font deletes its handle. A font must not be deleted while
    // it is still selected into a context.
    HDC dc = CreateCompatibleDC(nullptr);
    GdiObject font;
    HGDIOBJ previous = nullptr;
    explicit FontDc(HFONT f) : font(f) {
        // Left null when there was nothing to select or the selection failed, which tells the
        // destructor that there is nothing to restore.
        if (dc && f) previous = SelectObject(dc, f);
    }
    ~FontDc() {
        if (previous) SelectObject(dc, previous);
        if (dc) DeleteDC(dc);
    }
    FontDc(const FontDc&) = delete;
    FontDc& operator=(const FontDc&) = delete;

    // Returns the face GDI really chose, not the one asked for. That is how a silent substitution
    // by another installed font becomes visible.
    std::wstring Face() const {
        wchar_t face[LF_FACESIZE] = {};
        return GetTextFaceW(dc, LF_FACESIZE, face) > 0 ? face : L"";
    }
};

// Registers one embedded font for this process while it lives.
struct FontRegistration {
    HANDLE handle = nullptr;
    DWORD count = 0;
    explicit FontRegistration(Bytes font) {
        // With no font data the handle stays null and count stays 0, so the test's assertion on
        // the handle reports a missing resource as well as a rejected font. The cast is there
        // because the API takes a non-const pointer.
        if (font.data)
            handle =
                AddFontMemResourceEx(const_cast<uint8_t*>(font.data), font.size, nullptr, &count);
    }
    ~FontRegistration() {
        if (handle) RemoveFontMemResourceEx(handle);
    }
    FontRegistration(const FontRegistration&) = delete;
    FontRegistration& operator=(const FontRegistration&) = delete;
};

// Succeeds even when the family is not registered, because the font mapper picks a real face when
// the font is selected. A non-null result therefore proves nothing about the embedded fonts.
HFONT CreateUiFont(int height, int weight, BOOL italic) {
    return CreateFontW(height, 0, 0, 0, weight, italic, FALSE, FALSE, ANSI_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, kFontFamily);
}

// ------------------------------------------------------------ update image

TEST(UpdateImageResource, HoldsTheImageFileByteForByte) {
    // Three checks build on each other: the size matches the configured file, the resource matches
    // the copy reached through EmbeddedImage, and the digest ties both to the file measured at
    // configure time. The sizes are asserted first so that memcmp stays inside both buffers.
    Bytes image = FindBytes(kTypeOther, IDR_IMAGE);
    ASSERT_NE(image.data, nullptr);
    ASSERT_EQ(image.size, kImageSize);
    ASSERT_EQ(image.size, EmbeddedImageSize());
    EXPECT_EQ(ReadAt<uint32_t>(image.data + 8), kImageDbVersion);
    EXPECT_EQ(std::memcmp(image.data, EmbeddedImage(), image.size), 0);
    EXPECT_EQ(Sha256Hex(image.data, image.size), kImageSha256);
}

// ------------------------------------------------------------ fonts

class EmbeddedFont : public testing::TestWithParam<int> {};

TEST_P(EmbeddedFont, IsOpenTypeCff) {
    Bytes font = FindBytes(kTypeFont, GetParam());
    ASSERT_NE(font.data, nullptr);
    // Guards the four-byte comparison that follows.
    ASSERT_GT(font.size, 4u);
    // An OpenType file with CFF outlines starts with this tag; one with TrueType outlines starts
    // with a different value.
    EXPECT_EQ(std::memcmp(font.data, "OTTO", 4), 0);
}

INSTANTIATE_TEST_SUITE_P(BoldAndItalic, EmbeddedFont,
                         testing::Values(IDR_FONT_BOLD, IDR_FONT_ITALIC));

// The selected font must be ours and cover the English and Russian texts.
void ExpectFamilyWithStyle(const FontDc& dc, LONG weight, bool italic) {
    // Checked first because the weight and glyph results below would mean little if the mapper had
    // substituted another font.
    EXPECT_EQ(dc.Face(), kFontFamily);
    TEXTMETRICW metrics = {};
    ASSERT_TRUE(GetTextMetricsW(dc.dc, &metrics));
    // The weight of the realized font, which may differ from the requested one: with just the bold
    // face registered, a request for FW_NORMAL is expected to report FW_BOLD.
    EXPECT_EQ(metrics.tmWeight, weight);
    EXPECT_EQ(metrics.tmItalic != 0, italic);

    const std::wstring samples =
        L"USB state: connected! \u041E\u0431\u043D\u043E\u0432\u043B\u0435\u043D\u0438\u0435 "
        L"0123456789";
    std::vector<WORD> glyphs(samples.size());
    // The flag makes a missing character come back as 0xFFFF instead of the font's default glyph,
    // which would look like a valid index. An ASSERT in this helper ends the helper, not the test
    // that called it.
    ASSERT_EQ(GetGlyphIndicesW(dc.dc, samples.c_str(), static_cast<int>(samples.size()),
                               glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS),
              samples.size());
    for (size_t i = 0; i < glyphs.size(); ++i)
        EXPECT_NE(glyphs[i], 0xFFFF)
            << "no glyph for U+" << std::hex << static_cast<int>(samples[i]);
}

// One test, because Wine keeps a registered font until the process ends
// (RemoveFontMemResourceEx does not take it back there): the order matters.
TEST(UiFont, RegistersAsTheFamilyBoldThenItalic) {
    // What the window does: register the bold face only and ask for a normal weight.
    FontRegistration bold(FindBytes(kTypeFont, IDR_FONT_BOLD));
    // The bold registration lives to the end of the test, so both faces are present when the
    // italic one is examined.
    ASSERT_NE(bold.handle, nullptr);
    EXPECT_GE(bold.count, 1u);
    {
        // The inner block releases the context and its font before the italic face is registered,
        // so this part sees the family with its bold face alone.
        FontDc dc(CreateUiFont(24, FW_NORMAL, FALSE));
        ExpectFamilyWithStyle(dc, FW_BOLD, false);
        // The Russian connection texts end in a full-width mark, which nothing falls back to for
        // a font of the ANSI character set: the window's own font must draw it.
        WORD mark = 0;
        ASSERT_EQ(GetGlyphIndicesW(dc.dc, L"\uFF01", 1, &mark, GGI_MARK_NONEXISTING_GLYPHS), 1u);
        EXPECT_NE(mark, 0xFFFF) << "no glyph for U+FF01";
        // Claiming a Chinese, Japanese or Korean code page without its characters would have the
        // system pick this font for the Chinese texts and draw them blank.
        FONTSIGNATURE signature = {};
        // fsCsb[0] holds one bit for each code page the font claims to support. The East Asian
        // bits must all be clear and the Cyrillic bit set.
        GetTextCharsetInfo(dc.dc, &signature, 0);
        EXPECT_EQ(signature.fsCsb[0] &
                      (FS_JISJAPAN | FS_CHINESESIMP | FS_WANSUNG | FS_CHINESETRAD | FS_JOHAB),
                  0u);
        EXPECT_NE(signature.fsCsb[0] & FS_CYRILLIC, 0u);
    }
    FontRegistration italic(FindBytes(kTypeFont, IDR_FONT_ITALIC));
    ASSERT_NE(italic.handle, nullptr);
    EXPECT_GE(italic.count, 1u);
    // With both faces registered, asking for normal weight and italic must now select the italic
    // one: its weight is FW_NORMAL, where the upright request above got FW_BOLD.
    FontDc dc(CreateUiFont(25, FW_NORMAL, TRUE));
    ExpectFamilyWithStyle(dc, FW_NORMAL, true);
}

// ------------------------------------------------------------ bitmaps

class EmbeddedPicture : public testing::TestWithParam<int> {};

TEST_P(EmbeddedPicture, Is452By211TrueColour) {
    // The wide form of the type number fits FindResourceW whether or not UNICODE is defined. A
    // bitmap resource has no file header, so its data starts directly with the BITMAPINFOHEADER.
    Bytes raw = FindBytes(MAKEINTRESOURCEW(2) /* RT_BITMAP */, GetParam());
    ASSERT_NE(raw.data, nullptr);
    ASSERT_GE(raw.size, sizeof(BITMAPINFOHEADER));
    auto header = ReadAt<BITMAPINFOHEADER>(raw.data);
    EXPECT_EQ(header.biWidth, kPictureWidth);
    // The positive height also fixes the row order: rows are stored from the bottom up.
    EXPECT_EQ(header.biHeight, kPictureHeight);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
    // Rows are padded to a multiple of four bytes. Here 452 * 3 = 1356 is already one, so the
    // stride is 1356 and the pixels take 1356 * 211 = 286116 bytes.
    const DWORD stride = (kPictureWidth * 3 + 3) & ~3u;
    EXPECT_GE(raw.size, header.biSize + stride * kPictureHeight);

    // LoadBitmapW converts to a device-dependent bitmap whose depth follows the display, so only
    // its size is compared.
    GdiObject loaded(LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(GetParam())));
    ASSERT_NE(loaded.handle, nullptr);
    BITMAP bm = {};
    ASSERT_EQ(GetObjectW(loaded.handle, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, kPictureWidth);
    EXPECT_EQ(bm.bmHeight, kPictureHeight);

    // A DIB section keeps the colour depth of the resource, so the 24 bits can be checked on this
    // one.
    GdiObject dib(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(GetParam()), IMAGE_BITMAP,
                             0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(dib.handle, nullptr);
    DIBSECTION section = {};
    // GetObjectW returns the full DIBSECTION size just for a DIB section; for an ordinary bitmap
    // it fills in the smaller BITMAP.
    ASSERT_EQ(GetObjectW(dib.handle, sizeof section, &section), static_cast<int>(sizeof section));
    EXPECT_EQ(section.dsBm.bmWidth, kPictureWidth);
    EXPECT_EQ(section.dsBm.bmHeight, kPictureHeight);
    EXPECT_EQ(section.dsBm.bmBitsPixel, 24);
}

TEST_P(EmbeddedPicture, IsAPictureNotAFill) {
    Bytes raw = FindBytes(MAKEINTRESOURCEW(2), GetParam());
    ASSERT_NE(raw.data, nullptr);
    // The first DWORD of the header is its own size. At 24 bits with no colour table the pixels
    // follow straight after it.
    const uint8_t* pixels = raw.data + ReadAt<DWORD>(raw.data);
    const DWORD stride = (kPictureWidth * 3 + 3) & ~3u;
    std::vector<uint32_t> colours;
    // Samples every third row and every seventh pixel, 65 to a row. The limit is tested between
    // rows, so the list can pass 64 by the end of one, but it holds at most 63 + 65 = 128 colours
    // and the linear search below stays cheap.
    for (LONG y = 0; y < kPictureHeight && colours.size() < 64; y += 3) {
        for (LONG x = 0; x < kPictureWidth; x += 7) {
            const uint8_t* p = pixels + y * stride + x * 3;
            // Bytes are stored blue, green, red, so this packs them as 0xRRGGBB.
            uint32_t c = p[0] | p[1] << 8 | p[2] << 16;
            bool seen = false;
            for (uint32_t known : colours)
                seen = seen || known == c;
            if (!seen) colours.push_back(c);
        }
    }
    EXPECT_GE(colours.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(BannerAndDial, EmbeddedPicture, testing::Values(IDB_BANNER, IDB_DIAL));

// The banner for the window above 96 DPI is the same picture at twice the size: each pixel of the
// plain one is, near enough, the mean of the four it stands for.
TEST(EmbeddedPictures, TheDoubleSizeBannerIsTheBannerAtTwiceItsSize) {
    Bytes plain = FindBytes(MAKEINTRESOURCEW(2), IDB_BANNER);
    Bytes twice = FindBytes(MAKEINTRESOURCEW(2), IDB_BANNER_2X);
    ASSERT_NE(plain.data, nullptr);
    ASSERT_NE(twice.data, nullptr);
    const auto header = ReadAt<BITMAPINFOHEADER>(twice.data);
    ASSERT_EQ(header.biWidth, 2 * kPictureWidth);
    ASSERT_EQ(header.biHeight, 2 * kPictureHeight);
    ASSERT_EQ(header.biBitCount, 24);
    const DWORD plainStride = (kPictureWidth * 3 + 3) & ~3u;
    const DWORD twiceStride = (2 * kPictureWidth * 3 + 3) & ~3u;
    // The doubled stride is 904 * 3 = 2712 bytes, again without padding, so the pixels need 2712 *
    // 422 = 1144464 bytes. This keeps the loop below inside the resource.
    ASSERT_GE(twice.size, header.biSize + twiceStride * 2 * kPictureHeight);
    const uint8_t* small = plain.data + ReadAt<BITMAPINFOHEADER>(plain.data).biSize;
    const uint8_t* large = twice.data + header.biSize;
    uint64_t difference = 0;
    for (LONG y = 0; y < kPictureHeight; ++y) {
        // x counts bytes, not pixels, so each colour channel is compared on its own.
        for (LONG x = 0; x < kPictureWidth * 3; ++x) {
            const int channel = x % 3;
            // For x = 4, the green byte of pixel 1, the column is 1 * 2 * 3 + 1 = 7. Then top[0]
            // and top[3] are the green bytes of pixels 2 and 3 in the large picture, and bottom
            // holds the same two one row on.
            const LONG column = (x / 3) * 2 * 3 + channel;
            const uint8_t* top = large + (2 * y) * twiceStride + column;
            const uint8_t* bottom = top + twiceStride;
            // Adding 2 before dividing by 4 rounds to nearest: 10, 11, 11 and 11 sum to 43, and 45
            // / 4 gives 11.
            const int mean = (top[0] + top[3] + bottom[0] + bottom[3] + 2) / 4;
            difference += static_cast<uint64_t>(std::abs(mean - small[y * plainStride + x]));
        }
    }
    // Averages over all 286116 channel values. The tolerance allows for small differences from
    // scaling, while a different or shifted picture should raise the mean.
    const double perChannel =
        static_cast<double>(difference) / (static_cast<double>(kPictureWidth) * kPictureHeight * 3);
    EXPECT_LT(perChannel, 3.0) << "mean difference per channel";
}

TEST(EmbeddedPictures, BannerAndDialDiffer) {
    Bytes banner = FindBytes(MAKEINTRESOURCEW(2), IDB_BANNER);
    Bytes dial = FindBytes(MAKEINTRESOURCEW(2), IDB_DIAL);
    ASSERT_NE(banner.data, nullptr);
    ASSERT_NE(dial.data, nullptr);
    // Equal sizes are required before memcmp, which reads banner.size bytes from both.
    ASSERT_EQ(banner.size, dial.size);
    EXPECT_NE(std::memcmp(banner.data, dial.data, banner.size), 0);
}

// ------------------------------------------------------------ icon

#pragma pack(push, 2)
struct GroupIconEntry {
    // Packed to two bytes, the entry takes 14 bytes as it does in the resource. Default alignment
    // would pad it to 16, and the size check and reads would no longer match the data.
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST(EmbeddedIcon, Is48By48With32BitAlpha) {
    Bytes group = FindBytes(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, IDR_MAINFRAME);
    ASSERT_NE(group.data, nullptr);
    // The group starts with three WORDs: a reserved one, the type at offset 2 and the number of
    // entries at offset 4. The first entry follows at offset 6, and it is the one examined here.
    ASSERT_GE(group.size, 6 + sizeof(GroupIconEntry));
    ASSERT_EQ(ReadAt<WORD>(group.data + 2), 1); // icon, not cursor
    ASSERT_GE(ReadAt<WORD>(group.data + 4), 1);
    auto entry = ReadAt<GroupIconEntry>(group.data + 6);
    EXPECT_EQ(entry.width, kIconSize);
    EXPECT_EQ(entry.height, kIconSize);
    EXPECT_EQ(entry.bitCount, 32);

    // The group only lists the icon's sizes; the pixels are in a separate resource whose number is
    // the entry's id.
    Bytes image = FindBytes(MAKEINTRESOURCEW(3) /* RT_ICON */, entry.id);
    ASSERT_NE(image.data, nullptr);
    // 40 bytes of header and 48 * 48 * 4 = 9216 bytes of colour, 9256 in all. The check covers the
    // colour pixels that the loop below reads.
    ASSERT_GE(image.size, sizeof(BITMAPINFOHEADER) + kIconSize * kIconSize * 4);
    auto header = ReadAt<BITMAPINFOHEADER>(image.data);
    EXPECT_EQ(header.biBitCount, 32);
    int transparent = 0, opaque = 0;
    for (int i = 0; i < kIconSize * kIconSize; ++i) {
        // Alpha is the fourth byte of each pixel. Rows of 32-bit pixels need no padding, so one
        // running index covers the whole picture.
        uint8_t alpha = image.data[header.biSize + i * 4 + 3];
        transparent += alpha == 0;
        opaque += alpha == 255;
    }
    EXPECT_GT(transparent, 0) << "the rounded corners must be see-through";
    // More than 1152 of the 2304 pixels must be fully opaque, which rules out an icon that is
    // nearly empty.
    EXPECT_GT(opaque, kIconSize * kIconSize / 2);
}

// Separate from GdiObject because an icon is released with DestroyIcon, not DeleteObject.
struct IconHandle {
    HICON handle;
    explicit IconHandle(HICON h) : handle(h) {}
    ~IconHandle() {
        if (handle) DestroyIcon(handle);
    }
    IconHandle(const IconHandle&) = delete;
    IconHandle& operator=(const IconHandle&) = delete;
};

TEST(EmbeddedIcon, LoadsAt48By48) {
    HMODULE self = GetModuleHandleW(nullptr);
    // LoadIconW returns a shared icon that must not be destroyed, so it is not wrapped; the
    // LoadImageW call below makes one of our own, which is.
    EXPECT_NE(LoadIconW(self, MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);
    IconHandle icon(static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                  kIconSize, kIconSize, LR_DEFAULTCOLOR)));
    ASSERT_NE(icon.handle, nullptr);
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon.handle, &info));
    // GetIconInfo creates new bitmaps for the caller, and both must be deleted even though only
    // the colour one is inspected.
    GdiObject colour(info.hbmColor);
    GdiObject mask(info.hbmMask);
    BITMAP bm = {};
    ASSERT_NE(colour.handle, nullptr);
    ASSERT_TRUE(GetObjectW(colour.handle, sizeof bm, &bm));
    EXPECT_EQ(bm.bmWidth, kIconSize);
    EXPECT_EQ(bm.bmHeight, kIconSize);
}

// ------------------------------------------------------------ dialog template

// Reads a DLGTEMPLATEEX field by field.
class TemplateReader {
  public:
    // With empty Bytes all three pointers are null and the first read fails, so a missing resource
    // is reported the same way as a truncated one.
    explicit TemplateReader(Bytes bytes)
        : base_(bytes.data), pos_(bytes.data), end_(bytes.data + bytes.size) {}
    bool Ok() const { return ok_; }
    // After a failed read it returns zero and leaves the position alone. A parser can therefore
    // read a whole run of fields and check Ok once at the end.
    template <typename T> T Get() {
        if (!Need(sizeof(T))) return T{};
        T value = ReadAt<T>(pos_);
        pos_ += sizeof(T);
        return value;
    }
    std::wstring String() {
        std::wstring text;
        // Data that runs out before the terminator ends the loop through ok_; the text read so far
        // is returned, and Ok reports the failure.
        for (WORD c = Get<WORD>(); ok_ && c != 0; c = Get<WORD>())
            text += static_cast<wchar_t>(c);
        return text;
    }
    // A name or ordinal: an ordinal comes back as "#<number>".
    std::wstring NameOrOrdinal() {
        if (!Need(2)) return L"";
        // Only peeks at the first word, so that String can still read it as the first character of
        // a name. The words 0xFFFF, 128 give "#128", and a single 0 gives an empty string.
        WORD first = ReadAt<WORD>(pos_);
        if (first != 0 && first != 0xFFFF) return String();
        pos_ += 2;
        return first == 0 ? std::wstring() : L"#" + std::to_wstring(Get<WORD>());
    }
    void AlignDword() {
        // Alignment is measured from the start of the template, not from the memory address: at
        // offset 30 two bytes are skipped to reach 32.
        while (ok_ && (pos_ - base_) % 4 != 0)
            Get<BYTE>();
    }
    void Skip(size_t n) {
        if (Need(n)) pos_ += n;
    }

  private:
    bool Need(size_t n) {
        // Failure is sticky: once a read has not fitted, later ones fail too, even if they are
        // smaller. Comparing with the remaining length avoids forming a pointer past the end.
        ok_ = ok_ && static_cast<size_t>(end_ - pos_) >= n;
        return ok_;
    }
    const uint8_t* base_;
    const uint8_t* pos_;
    const uint8_t* end_;
    bool ok_ = true;
};

struct DialogItem {
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    int id;
    std::wstring cls;
    std::wstring text;
};

// Predefined classes may be stored as ordinals or as names in any case.
std::wstring ClassName(std::wstring cls) {
    // Maps both stored forms to one spelling, so "#128", "Button" and "BUTTON" compare equal.
    // Ordinals other than these two stay in their "#" form.
    if (cls == L"#128") return L"BUTTON";
    if (cls == L"#130") return L"STATIC";
    for (wchar_t& c : cls)
        c = static_cast<wchar_t>(towupper(c));
    return cls;
}

struct DialogTemplate {
    WORD version = 0, signature = 0;
    DWORD exStyle = 0, style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring menu, cls, title, font;
    WORD points = 0;
    std::vector<DialogItem> items;
};

// Fields are read strictly in the order of the extended dialog template; leaving one out would
// shift everything after it. The result may be partly filled, so ok must be checked before relying
// on it.
DialogTemplate ParseDialog(Bytes bytes, bool* ok) {
    TemplateReader r(bytes);
    DialogTemplate d;
    d.version = r.Get<WORD>();
    d.signature = r.Get<WORD>();
    r.Get<DWORD>(); // help id
    d.exStyle = r.Get<DWORD>();
    d.style = r.Get<DWORD>();
    WORD count = r.Get<WORD>();
    // The comma operator guarantees left-to-right evaluation, which these reads depend on.
    d.x = r.Get<short>(), d.y = r.Get<short>(), d.cx = r.Get<short>(), d.cy = r.Get<short>();
    d.menu = r.NameOrOrdinal();
    d.cls = r.NameOrOrdinal();
    d.title = r.String();
    // The font fields exist in the template only when the style asks for a font; reading them
    // otherwise would consume the start of the first control.
    if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
        d.points = r.Get<WORD>();
        r.Get<WORD>(), r.Get<BYTE>(), r.Get<BYTE>(); // weight, italic, charset
        d.font = r.String();
    }
    // Stops at the first item that runs past the data, so a damaged count cannot keep the loop
    // going over zeros.
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        // Each control starts on a four-byte boundary, while the strings before it can end on any
        // even offset.
        r.AlignDword();
        DialogItem item;
        r.Get<DWORD>(); // help id
        item.exStyle = r.Get<DWORD>();
        item.style = r.Get<DWORD>();
        item.x = r.Get<short>(), item.y = r.Get<short>(), item.cx = r.Get<short>(),
        item.cy = r.Get<short>();
        item.id = static_cast<int>(r.Get<DWORD>());
        item.cls = ClassName(r.NameOrOrdinal());
        // The text may be an ordinal too: the picture control names its bitmap this way and yields
        // "#130".
        item.text = r.NameOrOrdinal();
        // The count gives the number of extra bytes that follow it; they have to be passed over to
        // reach the next control.
        r.Skip(r.Get<WORD>()); // creation data
        d.items.push_back(item);
    }
    *ok = r.Ok();
    return d;
}

DialogTemplate MainDialog() {
    bool ok = false;
    DialogTemplate d =
        ParseDialog(FindBytes(MAKEINTRESOURCEW(5) /* RT_DIALOG */, IDD_UPDATE_DIALOG), &ok);
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. The test
    // goes on with whatever was parsed.
    EXPECT_TRUE(ok) << "dialog 102 is missing or truncated";
    return d;
}

constexpr DWORD kPushButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kLeftText = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;

TEST(MainDialogTemplate, WindowStylesCaptionAndFont) {
    DialogTemplate d = MainDialog();
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.signature, 0xFFFF);
    // Compared for equality, so an additional style bit fails the test just like a missing one.
    EXPECT_EQ(d.style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE |
                                          WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(d.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.cx, 320);
    EXPECT_EQ(d.cy, 269);
    EXPECT_EQ(d.menu, L"");
    EXPECT_EQ(d.cls, L"");
    EXPECT_EQ(d.title, L"Update");
    EXPECT_EQ(d.points, 9);
    EXPECT_EQ(d.font, L"\u5B8B\u4F53"); // 宋体
}

TEST(MainDialogTemplate, ControlsInTabOrder) {
    // Listed in template order, which is the order the dialog manager uses for the Tab key. Each
    // row gives style, extended style, x, y, width, height, id, class and text.
    const DialogItem expected[] = {
        {kPushButton, 0, 213, 205, 50, 14, IDCANCEL, L"BUTTON", L"exit"},
        {kPushButton, 0, 264, 163, 50, 14, IDC_SETUP, L"BUTTON", L"setup"},
        {WS_CHILD | WS_VISIBLE | SS_BITMAP, 0, 1, 1, 301, 141, IDC_STATIC, L"STATIC", L"#130"},
        {kLeftText, 0, 3, 161, 53, 8, IDC_STATE, L"STATIC", L"Static"},
        {kPushButton, 0, 63, 204, 50, 14, IDC_UPDATE, L"BUTTON", L"update"},
        {kPushButton, 0, 5, 204, 50, 14, IDC_FILE, L"BUTTON", L"file select"},
        {WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 11, 226, 276, 14, IDC_PROGRESS, L"MSCTLS_PROGRESS32",
         L"Progress1"},
        {kLeftText, 0, 2, 252, 53, 8, IDC_VERSION, L"STATIC", L"Static"},
    };
    DialogTemplate d = MainDialog();
    // Must be an ASSERT: the loop indexes expected by the number of parsed items.
    ASSERT_EQ(d.items.size(), std::size(expected));
    for (size_t i = 0; i < d.items.size(); ++i) {
        const DialogItem& got = d.items[i];
        const DialogItem& want = expected[i];
        SCOPED_TRACE("control " + std::to_string(i) + ", id " + std::to_string(want.id));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.cls, want.cls);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.style, want.style);
        EXPECT_EQ(got.exStyle, want.exStyle);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
    }
}

// Returning FALSE leaves each message to the dialog manager's default handling.
INT_PTR CALLBACK IgnoreMessages(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// The dialog manager itself builds the window: every control exists and the
// picture control found bitmap 130.
TEST(MainDialogTemplate, DialogManagerCreatesEveryControl) {
    using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    auto init = reinterpret_cast<InitFn>(
        reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControlsEx")));
    ASSERT_NE(init, nullptr);
    // The progress bar's window class has to be registered before the dialog is created; with an
    // unknown control class the creation would fail as a whole.
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
    ASSERT_TRUE(init(&classes));

    // Under Wine without an X display no window can be made at all.
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
    // Trying a plain window first separates a missing display, which skips the test, from a fault
    // in the template, which must fail it.
    if (!probe) GTEST_SKIP() << "no display to create windows on";
    DestroyWindow(probe);

    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATE_DIALOG),
                                     nullptr, IgnoreMessages, 0);
    ASSERT_NE(dialog, nullptr) << "error " << GetLastError();
    // The template carries WS_VISIBLE, so the dialog has to be hidden explicitly.
    ShowWindow(dialog, SW_HIDE);
    for (int id : {IDCANCEL, IDC_SETUP, IDC_STATE, IDC_UPDATE, IDC_FILE, IDC_PROGRESS, IDC_VERSION})
        EXPECT_NE(GetDlgItem(dialog, id), nullptr) << "control " << id;
    HWND picture = GetDlgItem(dialog, IDC_STATIC);
    ASSERT_NE(picture, nullptr);
    // The bitmap is still in use by the control, so it is not wrapped in GdiObject, which would
    // delete it.
    auto shown = reinterpret_cast<HGDIOBJ>(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(shown, nullptr);
    BITMAP bm = {};
    ASSERT_TRUE(GetObjectW(shown, sizeof bm, &bm));
    EXPECT_EQ(bm.bmWidth, kPictureWidth);
    EXPECT_EQ(bm.bmHeight, kPictureHeight);
    DestroyWindow(dialog);
}

// ------------------------------------------------------------ version block

// One node of the VS_VERSIONINFO tree.
struct VersionNode {
    std::wstring key;
    WORD type = 0;
    // Points into the resource and is not a copy; the key and the children are owned by the node.
    const uint8_t* value = nullptr;
    size_t valueBytes = 0;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t AlignUp(size_t offset) {
    return (offset + 3) & ~size_t{3};
}

// Reads one node and, by recursion, its children. Offsets count from the start of the block
// because padding is defined relative to it, and limit is the end of the enclosing node, so a
// child cannot reach beyond its parent.
bool ParseVersionNode(const uint8_t* base, size_t offset, size_t limit, VersionNode* node) {
    if (offset + 6 > limit) return false;
    const size_t length = ReadAt<WORD>(base + offset);
    const size_t valueLength = ReadAt<WORD>(base + offset + 2);
    node->type = ReadAt<WORD>(base + offset + 4);
    const size_t end = offset + length;
    // A length below the six header bytes is refused. This also guarantees that the loop over the
    // children moves forward.
    if (length < 6 || end > limit) return false;
    size_t pos = offset + 6;
    for (; pos + 2 <= end && ReadAt<WORD>(base + pos) != 0; pos += 2)
        node->key += ReadAt<wchar_t>(base + pos);
    // Steps over the key's terminator and the padding. For the root, the 15 characters of
    // "VS_VERSION_INFO" run from offset 6 to 36, the terminator ends at 38, and the value starts
    // at 40.
    pos = AlignUp(pos + 2);
    node->valueBytes = node->type == 1 ? valueLength * 2 : valueLength;
    if (pos + node->valueBytes > end) return false;
    node->value = base + pos;
    for (pos = AlignUp(pos + node->valueBytes); pos < end;) {
        VersionNode child;
        if (!ParseVersionNode(base, pos, end, &child)) return false;
        // The first word of a child is its length without trailing padding, so the next sibling is
        // found by rounding up. Padding after the last child can carry pos past end, which simply
        // ends the loop.
        pos = AlignUp(pos + ReadAt<WORD>(base + pos));
        node->children.push_back(child);
    }
    return true;
}

// Looks at direct children only and matches case exactly. The result points into node, so node
// must outlive it.
const VersionNode* Child(const VersionNode& node, const std::wstring& key) {
    for (const VersionNode& c : node.children)
        if (c.key == key) return &c;
    return nullptr;
}

VersionNode VersionRoot() {
    Bytes bytes = FindBytes(MAKEINTRESOURCEW(16) /* RT_VERSION */, VS_VERSION_INFO);
    VersionNode root;
    // A missing block is recorded as a failure and leaves the root empty, so the asserts in the
    // calling tests stop before using a null value.
    EXPECT_NE(bytes.data, nullptr);
    if (bytes.data) {
        EXPECT_TRUE(ParseVersionNode(bytes.data, 0, bytes.size, &root));
    }
    return root;
}

TEST(VersionBlock, FixedFileAndProductVersion) {
    VersionNode root = VersionRoot();
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    // Protects the read below, which needs a value of exactly this size.
    ASSERT_EQ(root.valueBytes, sizeof(VS_FIXEDFILEINFO));
    auto fixed = ReadAt<VS_FIXEDFILEINFO>(root.value);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 0x00000002 is 0.2, together
    // 1.0.0.2. The product version ends in 1 instead, and the string table below must say the
    // same.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00000002u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(VersionBlock, Strings) {
    // The empty wide literal in front of the macro makes the compiler join the two into one wide
    // string.
    const std::pair<const wchar_t*, const wchar_t*> expected[] = {
        {L"Comments", L"" KESTRIX_IMAGE_COMMENT},
        {L"CompanyName", L"Kestrix UPDATER"},
        {L"FileDescription", L"Kestrix UPDATER"},
        {L"FileVersion", L"1.0.0.2"},
        {L"InternalName", L"Update"},
        {L"OriginalFilename", L"Update.EXE"},
        {L"ProductName", L"Kestrix UPDATER"},
        {L"ProductVersion", L"1.0.0.1"},
    };
    VersionNode root = VersionRoot();
    const VersionNode* info = Child(root, L"StringFileInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->children.empty());
    // Only the first language table is checked.
    const VersionNode& table = info->children.front();
    for (const auto& [key, text] : expected) {
        const VersionNode* value = Child(table, key);
        ASSERT_NE(value, nullptr) << "no " << testing::PrintToString(std::wstring(key));
        std::wstring got;
        // Stops at the end of the value or at a zero character, whichever comes first, so a
        // terminator counted in the length does not end up in the text.
        for (size_t i = 0; i * 2 + 2 <= value->valueBytes; ++i) {
            wchar_t c = ReadAt<wchar_t>(value->value + i * 2);
            if (c == 0) break;
            got += c;
        }
        EXPECT_EQ(got, text) << testing::PrintToString(std::wstring(key));
    }
}

// A string of the file's version block, read through the system's version API as the file's
// properties read it; empty when there is none.
std::wstring VersionString(const wchar_t* path, const wchar_t* name) {
    DWORD ignored = 0;
    // A size of 0 means that the file has no version block or could not be read; both give an
    // empty result.
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return L"";
    std::vector<uint8_t> block(size);
    void* value = nullptr;
    UINT chars = 0;
    // The query names one fixed language table, so a string stored under another language counts
    // as absent.
    if (!GetFileVersionInfoW(path, 0, size, block.data()) ||
        !VerQueryValueW(block.data(),
                        (std::wstring(L"\\StringFileInfo\\040904b0\\") + name).c_str(), &value,
                        &chars) ||
        chars == 0)
        return L"";
    // The pointer leads into block, which is freed on return; the conversion to std::wstring
    // copies the text before that happens.
    return static_cast<const wchar_t*>(value);
}

TEST(VersionBlock, FilePropertiesNameTheImageDatabaseVersion) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::wstring expected =
        L"Update image database version " + std::to_wstring(KESTRIX_IMAGE_DB_VERSION);
    // This program carries Update.exe's resources; the console program has a block of its own.
    EXPECT_EQ(VersionString(self, L"Comments"), expected);
    // The console program is read from its file on disk, so it must have been built before this
    // test runs.
    EXPECT_EQ(VersionString(KESTRIX_CLI_EXE_WINPATH, L"Comments"), expected);
    EXPECT_EQ(VersionString(KESTRIX_CLI_EXE_WINPATH, L"OriginalFilename"), L"kestrix-update.exe");
    EXPECT_EQ(VersionString(KESTRIX_CLI_EXE_WINPATH, L"FileVersion"), L"" KESTRIX_TOOL_VERSION);
}

// ------------------------------------------------------------ manifest

TEST(Manifest, RunsAsInvokerWithoutVisualStyles) {
    // Number 1 is the manifest that Windows applies when it starts a program.
    std::string manifest = AsText(FindBytes(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    // Without a dependency on this assembly the program gets the classic common controls, so here
    // the text must be absent.
    EXPECT_EQ(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
}

// Wine draws every program at the DPI it asks for, so only Windows shows whether the manifest is
// read: the system stretches the bitmap of a program that does not declare itself aware. Per
// monitor (version 2) where the system knows it, per monitor on Windows 8.1, the system's DPI on
// older systems.
TEST(Manifest, DeclaresPerMonitorDpiAwarenessWithFallbacks) {
    std::string manifest = AsText(FindBytes(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1));
    ASSERT_FALSE(manifest.empty());
    // The search is for the exact text, so changed spacing or attribute order in the manifest
    // fails the test even if the meaning is the same.
    EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>"),
              std::string::npos);
    EXPECT_NE(manifest.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/"
                            "WindowsSettings\">true/pm</dpiAware>"),
              std::string::npos);
}

// ------------------------------------------------------------ driver INF

TEST(DriverInf, DescribesTheDevicesPortsClassInstall) {
    // Searched as single-byte text; an INF saved as UTF-16 would have a zero byte after each
    // letter, and none of the strings would be found.
    std::string inf = AsText(FindBytes(kTypeOther, IDR_DRIVER_INF));
    ASSERT_FALSE(inf.empty());
    // Drops spaces and tabs so that "Class = Ports" and "Class=Ports" both match. The device
    // description is searched in the unmodified text instead, because its spaces matter.
    std::string compact;
    for (char c : inf)
        if (c != ' ' && c != '\t') compact += c;
    for (const char* line :
         {"[Version]", "Signature=\"$WindowsNT$\"", "Class=Ports",
          "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}", "Include=mdmcpq.inf",
          "ServiceBinary=%12%\\usbser.sys", "USB\\VID_1234&PID_5678"})
        EXPECT_NE(compact.find(line), std::string::npos) << line;
    // Discovery matches the device's name against this description.
    EXPECT_NE(inf.find("\"Talvor USB-Serial Communications Port\""), std::string::npos);
}

} // namespace
