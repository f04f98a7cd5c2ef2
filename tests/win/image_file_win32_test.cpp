// CImageFile on Win32: opened by path for reading while others may read and write the file.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "engine/image_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file in the temporary directory, removed again at the end of the test.
class CScratchFile {
  public:
    // GetTempFileNameW with 0 as its number picks a free name and creates the file at once, so no
    // two scratch files share a name. CREATE_ALWAYS then truncates that file for the content.
    explicit CScratchFile(const Bytes& content) {
        wchar_t dir[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"kxi", 0, name);
        m_path = name;
        HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        // An empty vector may give a null data pointer. Skipping the write still leaves the empty
        // file that the Empty case needs.
        if (!content.empty()) {
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        }
        // The handle shares nothing, so it must be closed here or the test's own open would fail
        // with a sharing violation.
        CloseHandle(file);
    }
    ~CScratchFile() { DeleteFileW(m_path.c_str()); }
    CScratchFile(const CScratchFile&) = delete;
    CScratchFile& operator=(const CScratchFile&) = delete;
    const wchar_t* Path() const { return m_path.c_str(); }

  private:
    std::wstring m_path;
};

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a
// read shifted by less than that fails the comparison.
Bytes Numbers(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// Reads the whole file in pieces of `piece` bytes until a read gives 0.
Bytes ReadAll(CImageFile& file, uint32_t piece) {
    Bytes all;
    Bytes buffer(piece);
    for (;;) {
        const int n = file.Read(buffer.data(), piece);
        // A failed read (-1) also ends the loop, so it reaches the caller as content that is too
        // short.
        if (n <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
    return all;
}

// The name becomes the test's suffix. ShortLastBlock has 3104 bytes, leaving 32 after three pieces
// of 1024, while WholeBlocks ends exactly on a piece's edge.
struct SizeCase {
    const char* name;
    size_t size;
    uint32_t piece;
};

class ImageFileContent : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ImageFileContent, LengthAndReadsGiveTheFileThenZero) {
    const Bytes content = Numbers(GetParam().size);
    CScratchFile scratch(content);
    CImageFile file;
    ASSERT_EQ(1, file.Open(scratch.Path()));
    EXPECT_EQ(1, file.IsOpen());
    // A start value that is none of the tested sizes, so a GetLength that reports success without
    // storing a length fails, even for the empty file.
    uint64_t length = 12345;
    ASSERT_EQ(1, file.GetLength(&length));
    EXPECT_EQ(content.size(), length);
    EXPECT_EQ(content, ReadAll(file, GetParam().piece));
    uint8_t byte = 0;
    EXPECT_EQ(0, file.Read(&byte, 1)) << "at the end";
    // Rewinding starts over at the first byte.
    ASSERT_EQ(1, file.SeekToBegin());
    EXPECT_EQ(content, ReadAll(file, GetParam().piece));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageFileContent,
                         ::testing::Values(SizeCase{"Empty", 0, 16}, SizeCase{"TenBytes", 10, 16},
                                           SizeCase{"ShortLastBlock", 1024 * 3 + 32, 1024},
                                           SizeCase{"WholeBlocks", 1024 * 4, 1024}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ImageFileSharing, OpensAndReadsWhileAnotherProgramWritesIt) {
    const Bytes content = Numbers(64);
    CScratchFile scratch(content);
    // Another holder that lets others read and write beside it.
    HANDLE writer = CreateFileW(scratch.Path(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    CImageFile file;
    // Windows checks sharing both ways: the writer already has write access, so this open succeeds
    // only if it allows others to write.
    EXPECT_EQ(1, file.Open(scratch.Path()));
    EXPECT_EQ(content, ReadAll(file, 16));
    file.Close();
    CloseHandle(writer);
}

TEST(ImageFileSharing, OpenLetsOthersWriteMeanwhile) {
    CScratchFile scratch(Numbers(8));
    CImageFile file;
    ASSERT_EQ(1, file.Open(scratch.Path()));
    // The opposite order to the test above: here the share mode CImageFile opened with decides
    // whether a writer may join.
    HANDLE writer = CreateFileW(scratch.Path(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, writer) << "error " << GetLastError();
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(ImageFileFailures, MissingFileAndClosedFile) {
    CImageFile file;
    EXPECT_EQ(0, file.Open(L"C:\\no such folder\\TolmUpdate.bin"));
    EXPECT_EQ(0, file.IsOpen());
    uint64_t length = 0;
    uint8_t byte = 0;
    EXPECT_EQ(0, file.GetLength(&length));
    EXPECT_EQ(0, file.SeekToBegin());
    EXPECT_EQ(-1, file.Read(&byte, 1));
    // Close is called on an object that never held a file, and then again, so it must tolerate
    // both.
    file.Close();
    file.Close();
}

TEST(ImageFileFailures, ReopenClosesThePreviousFile) {
    CScratchFile first(Numbers(4));
    CScratchFile second(Numbers(9));
    CImageFile file;
    ASSERT_EQ(1, file.Open(first.Path()));
    ASSERT_EQ(1, file.Open(second.Path()));
    uint64_t length = 0;
    ASSERT_EQ(1, file.GetLength(&length));
    // The files have 4 and 9 bytes, so the length tells which one is open.
    EXPECT_EQ(9u, length);
    // The first file is no longer held: it can be opened without sharing.
    HANDLE exclusive =
        CreateFileW(first.Path(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A share mode of 0 fails while another handle still has the file open for reading.
    EXPECT_NE(INVALID_HANDLE_VALUE, exclusive);
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
}

} // namespace
