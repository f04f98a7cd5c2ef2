// CSerialPort on a Win32 COM port: overlapped I/O, reads that return at once with what is queued.
#include "serial/serial_port.h"

#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace {

const unsigned kNameLength = 32;
// Room for the lock name of any device name that CreateFileW takes.
const unsigned kLockNameLength = MAX_PATH + 64;
const BYTE kDataBits = 8;

// A read returns at once with whatever is queued; a write of n bytes ends after 5 * n + 100 ms.

// ReadByte takes up to this many queued bytes at a time and keeps the last one.
const uint32_t kReplyChunk = 10;

// Longest single wait for a reply byte before the clock and a cancel are looked at again.
const int64_t kMaxWaitSliceMs = CSerialPort::kCancelCheckMs;

// Read time-outs: readWaitMs 0 makes reads return at once; otherwise a read of one byte waits up
// to readWaitMs for it and returns as soon as it arrives. Writes end after 5 ms a byte and 100 ms,
// or after writeLimitMs whatever their length.
int ApplyTimeouts(HANDLE comm, DWORD readWaitMs, DWORD writeLimitMs = 0) {
    COMMTIMEOUTS timeouts{};
    if (readWaitMs == 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD;
    } else {
        timeouts.ReadTotalTimeoutConstant = readWaitMs;
    }
    timeouts.WriteTotalTimeoutMultiplier =
        writeLimitMs ? 0 : static_cast<DWORD>(CSerialPort::kWriteMsPerByte);
    timeouts.WriteTotalTimeoutConstant =
        writeLimitMs ? writeLimitMs : static_cast<DWORD>(CSerialPort::kWriteMsConstant);
    return SetCommTimeouts(comm, &timeouts) ? 1 : 0;
}

void ClearErrors(HANDLE comm) {
    DWORD errors = 0;
    ClearCommError(comm, &errors, nullptr);
}

void CloseIfSet(HANDLE* handle) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
}

int CreateEventFor(OVERLAPPED* ov) {
    std::memset(ov, 0, sizeof(*ov));
    ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ov->hEvent != nullptr ? 1 : 0;
}

// One update per port, also where the system lets a second program open a port that one holds
// (Wine ignores share mode 0). The named object's existence is the lock, not a mutex's ownership,
// which belongs to a thread, while the port is opened on one thread and closed on another; the
// system drops it with its last handle, also when a program ends without closing. nullptr: held
// elsewhere (ERROR_ACCESS_DENIED, as the system reports a port in use) or not to be had.
HANDLE TakePortLock(const wchar_t* device) {
    wchar_t name[kLockNameLength];
    if (!PortLockName(device, name, kLockNameLength)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    HANDLE lock = CreateMutexW(nullptr, FALSE, name);
    if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(lock);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return lock;
}

// Writes and waits for the write's end; FALSE, with the system's error, when it failed.
BOOL WriteAndWait(HANDLE comm, OVERLAPPED* ov, const void* buffer, uint32_t length,
                  DWORD* written) {
    if (WriteFile(comm, buffer, length, written, ov)) return TRUE;
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    for (;;) {
        if (GetOverlappedResult(comm, ov, written, TRUE)) return TRUE;
        if (GetLastError() != ERROR_IO_INCOMPLETE) return FALSE;
    }
}

// ReadWithin's result when the device failed (gone or hung up).
constexpr int kDeviceFailed = -2;

// Waits for one byte until deadlineMs (at most kMaxWaitSliceMs) with a one-byte read that ends as
// soon as a byte arrives. 1 a byte came, 0 none in time, -1 the time-outs were refused,
// kDeviceFailed the device failed, with the system's error in *error.
int ReadWithin(HANDLE comm, OVERLAPPED* ov, uint8_t* out, int64_t deadlineMs, DWORD* error) {
    int64_t waitMs = deadlineMs - platform::MonotonicMs();
    if (waitMs < 1) waitMs = 1;
    if (waitMs > kMaxWaitSliceMs) waitMs = kMaxWaitSliceMs;
    if (!ApplyTimeouts(comm, static_cast<DWORD>(waitMs))) return -1;

    DWORD got = 0;
    BOOL done = ReadFile(comm, out, 1, &got, ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        do {
            done = GetOverlappedResult(comm, ov, &got, TRUE);
        } while (!done && GetLastError() == ERROR_IO_INCOMPLETE);
    }
    // Wine ends a timed-out read with ERROR_TIMEOUT; Windows with success and no byte.
    int result = done ? (got > 0 ? 1 : 0) : (GetLastError() == ERROR_TIMEOUT ? 0 : kDeviceFailed);
    if (result == kDeviceFailed) {
        *error = GetLastError();
        ClearErrors(comm);
    }
    if (!ApplyTimeouts(comm, 0) && result == 0) result = -1;
    return result;
}

// Releases the lock without losing the error that made the open fail.
void ReleasePortLock(HANDLE* lock) {
    const DWORD error = GetLastError();
    CloseIfSet(lock);
    SetLastError(error);
}

} // namespace

struct CSerialPort::Impl {
    HANDLE m_hComm = INVALID_HANDLE_VALUE;
    // Held from before the port's handle is taken until it is closed: the port's lock.
    HANDLE m_hLock = nullptr;
    OVERLAPPED m_ovWrite{};
    OVERLAPPED m_ovRead{};
};

CSerialPort::CSerialPort() : m_impl(new Impl) {}

CSerialPort::~CSerialPort() {
    Close();
    delete m_impl;
}

int CSerialPort::Open(int port, uint32_t baud) {
    wchar_t name[kNameLength];
    ComDeviceName(port, name, kNameLength);
    return OpenDevice(name, baud);
}

int CSerialPort::OpenDevice(const wchar_t* name, uint32_t baud) {
    // Opening over an open port would lose its handle and keep the device held until exit.
    if (IsOpen()) return 0;
    // Before the first byte, and before the handle: a copy that cannot have the port sends nothing.
    m_impl->m_hLock = TakePortLock(name);
    if (m_impl->m_hLock == nullptr) {
        m_lastError = static_cast<int>(GetLastError());
        return 0;
    }
    m_impl->m_hComm = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (m_impl->m_hComm == INVALID_HANDLE_VALUE) {
        m_lastError = static_cast<int>(GetLastError());
        ReleasePortLock(&m_impl->m_hLock);
        return 0;
    }

    // Flow control and special characters stay as the driver reports them.
    DCB dcb;
    std::memset(&dcb, 0, sizeof(dcb));
    GetCommState(m_impl->m_hComm, &dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.ByteSize = kDataBits;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (SetCommState(m_impl->m_hComm, &dcb) && ApplyTimeouts(m_impl->m_hComm, 0) &&
        CreateEventFor(&m_impl->m_ovRead) && CreateEventFor(&m_impl->m_ovWrite)) {
        DiscardInput();
        m_cancel.store(false);
        m_lost = false;
        m_lastError = 0;
        return 1;
    }
    m_lastError = static_cast<int>(GetLastError());
    CloseIfSet(&m_impl->m_ovRead.hEvent);
    CloseIfSet(&m_impl->m_ovWrite.hEvent);
    CloseHandle(m_impl->m_hComm);
    m_impl->m_hComm = INVALID_HANDLE_VALUE;
    ReleasePortLock(&m_impl->m_hLock);
    return 0;
}

int CSerialPort::IsOpen() const {
    return m_impl->m_hComm != INVALID_HANDLE_VALUE ? 1 : 0;
}

int CSerialPort::IsLost() const {
    return IsOpen() && m_lost ? 1 : 0;
}

void CSerialPort::DiscardInput() {
    if (IsOpen()) PurgeComm(m_impl->m_hComm, PURGE_RXABORT | PURGE_RXCLEAR);
}

int CSerialPort::WriteWithin(const void* buffer, uint32_t length, int64_t limitMs) {
    if (!IsOpen() || m_cancel.load()) {
        m_lastError = 0;
        return 0;
    }
    // The driver's own time-outs say how long a write may take: another limit is set for it.
    const bool ownLimit = limitMs != WriteLimitMs(length);
    if (ownLimit &&
        !ApplyTimeouts(m_impl->m_hComm, 0, static_cast<DWORD>(limitMs > 1 ? limitMs : 1))) {
        m_lastError = static_cast<int>(GetLastError());
        return 0;
    }
    DWORD written = 0;
    const BOOL done = WriteAndWait(m_impl->m_hComm, &m_impl->m_ovWrite, buffer, length, &written);
    const DWORD error = GetLastError();
    if (ownLimit) ApplyTimeouts(m_impl->m_hComm, 0);
    SetLastError(error);
    if (done) {
        // The driver ended the write, perhaps on its time-out with part of the buffer sent: it
        // counts when it sent anything; one that sent nothing at all has failed (a device that
        // stopped reading).
        TapSent(buffer, written);
        m_lastError = 0;
        return written > 0 || length == 0;
    }
    // The device has gone or hung up (Wine: error 21; Windows: 22, 31, 1167, ...).
    m_lastError = static_cast<int>(GetLastError());
    m_lost = true;
    ClearErrors(m_impl->m_hComm);
    return 0;
}

uint32_t CSerialPort::Read(void* buffer, uint32_t max) {
    if (!IsOpen()) return 0;
    // Also clears any line error, which nobody above this layer could act on.
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(m_impl->m_hComm, &errors, &status);
    const uint32_t count = max < status.cbInQue ? max : status.cbInQue;
    // Never read an empty queue: the read would have to wait.
    if (count == 0) return 0;

    DWORD got = 0;
    if (ReadFile(m_impl->m_hComm, buffer, count, &got, &m_impl->m_ovRead)) {
        TapReceived(buffer, got);
        return got;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        m_lastError = static_cast<int>(GetLastError());
        m_lost = true;
        ClearErrors(m_impl->m_hComm);
        return 0;
    }
    for (;;) {
        if (GetOverlappedResult(m_impl->m_hComm, &m_impl->m_ovRead, &got, TRUE)) {
            TapReceived(buffer, got);
            return got;
        }
        if (GetLastError() != ERROR_IO_INCOMPLETE) break;
    }
    m_lastError = static_cast<int>(GetLastError());
    m_lost = true;
    ClearErrors(m_impl->m_hComm);
    TapReceived(buffer, got);
    return got;
}

int CSerialPort::ReadByteWithin(uint8_t* out, int64_t ms) {
    const int64_t deadlineMs = ReplyDeadline(ms);
    *out = 0;
    if (!IsOpen()) return 0;

    uint8_t chunk[kReplyChunk];
    uint32_t got = Read(chunk, kReplyChunk);
    if (got > 0) {
        *out = chunk[got - 1];
        return 1;
    }
    while (platform::MonotonicMs() < deadlineMs && !m_cancel.load()) {
        uint8_t first = 0;
        DWORD error = 0;
        const int waited =
            ReadWithin(m_impl->m_hComm, &m_impl->m_ovRead, &first, deadlineMs, &error);
        if (waited == kDeviceFailed) {
            // ERROR_BROKEN_PIPE (109) under Wine: nothing more will come.
            m_lastError = static_cast<int>(error);
            m_lost = true;
        }
        // A failed device cannot answer any more; waiting out the time would gain nothing.
        if (waited < 0) return 0;
        if (waited == 0) continue;
        TapReceived(&first, 1);
        // Whatever came with it belongs to the same reply; keep the last byte, as above.
        got = Read(chunk, kReplyChunk - 1);
        *out = got > 0 ? chunk[got - 1] : first;
        return 1;
    }
    return 0;
}

void CSerialPort::Close() {
    if (!IsOpen()) return;
    Release();
}

void CSerialPort::Release() {
    SetCommMask(m_impl->m_hComm, 0);
    CloseHandle(m_impl->m_hComm);
    CloseIfSet(&m_impl->m_ovRead.hEvent);
    CloseIfSet(&m_impl->m_ovWrite.hEvent);
    m_impl->m_hComm = INVALID_HANDLE_VALUE;
    m_lost = false;
    // Only once the port's handle is gone may another update have it.
    CloseIfSet(&m_impl->m_hLock);
}
