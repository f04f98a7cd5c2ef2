#include "app/working_file.h"

#include <string>

#include "app/resource_bytes.h"

namespace {

constexpr wchar_t kResourceTypeOther[] = L"OTHER";
constexpr wchar_t kPrefix[] = L"TolmUpdate-";
constexpr wchar_t kSuffix[] = L".bin";
constexpr int kTries = 100;

} // namespace

int ExtractResourceToFile(WORD id, const wchar_t* path) {
    DWORD size = 0;
    const void* data = ResourceBytes(kResourceTypeOther, id, &size);
    if (!data) return 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, size, &written, nullptr);
    CloseHandle(file);
    return ok && written == size ? 1 : 0;
}

int CWorkingFile::Write(WORD id) {
    Delete();
    wchar_t dir[MAX_PATH + 1];
    const DWORD dirLen = GetTempPathW(MAX_PATH + 1, dir);
    if (dirLen == 0 || dirLen > MAX_PATH) return 0;
    const std::wstring base = std::wstring(dir) + kPrefix + std::to_wstring(GetCurrentProcessId());
    for (int n = 0; n < kTries; ++n) {
        const std::wstring path = base + L"-" + std::to_wstring(n) + kSuffix;
        HANDLE made = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (made == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return 0;
        }
        CloseHandle(made);
        m_path = path;
        return ExtractResourceToFile(id, path.c_str());
    }
    return 0;
}

void CWorkingFile::Delete() {
    if (m_path.empty()) return;
    DeleteFileW(m_path.c_str());
    m_path.clear();
}
