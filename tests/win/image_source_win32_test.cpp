// The command line's image from a Windows pipe: a Ctrl-C that ends the pipe's writer as well
// makes the pipe's end look like the image's, so what came until then is not taken as the image.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli/image_source.h"

namespace {

constexpr DWORD kImageBytes = 4096;

struct PipeCase {
    const char* name;
    bool interrupted; // the writer stops because the user pressed Ctrl-C
};

class ImageFromPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ImageFromPipe, IsTakenOnlyWhenNoInterruptionEndedIt) {
    const std::wstring name =
        L"\\\\.\\pipe\\kx-image-source-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 65536, 65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::atomic<bool> interrupted{false};
    std::thread writer([&] {
        if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            const std::vector<char> part(kImageBytes, 'k');
            DWORD wrote = 0;
            WriteFile(server, part.data(), kImageBytes, &wrote, nullptr);
            FlushFileBuffers(server);
        }
        if (GetParam().interrupted) interrupted.store(true);
        CloseHandle(server);
    });
    cli::CImageSource image;
    image.SetInterruptCheck([&interrupted] { return interrupted.load(); });
    const std::string utf8(name.begin(), name.end());
    const int ok = image.UseFile(utf8, 1u << 24);
    writer.join();
    if (GetParam().interrupted) {
        EXPECT_EQ(ok, 0);
        EXPECT_NE(image.Error().find("stopped while it was being read"), std::string::npos)
            << image.Error();
    } else {
        ASSERT_EQ(ok, 1) << image.Error();
        EXPECT_EQ(image.Size(), kImageBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ImageFromPipe,
                         ::testing::Values(PipeCase{"WriterDone", false},
                                           PipeCase{"WriterStoppedByCtrlC", true}),
                         [](const ::testing::TestParamInfo<PipeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
