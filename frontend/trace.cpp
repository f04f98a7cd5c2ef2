#include "frontend/trace.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "frontend/trace_file.h"

namespace frontend {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// What may wait to be written: far more than a reader that keeps up ever leaves behind.
constexpr size_t kMaxPending = size_t{1} << 20;
// The writer's waits for room, short enough for it to see that it is to give up.
constexpr int kWriteSliceMs = 100;
// At the end, a reader that takes nothing for this long is given up.
constexpr auto kCloseStall = std::chrono::milliseconds(500);

std::string LeftOutNote(uint64_t lines) {
    return "# " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " left out here: the trace's reader did not keep up\n";
}

} // namespace

// The lines on their way to the file. A page has one thread: its file is the module's memory,
// which never waits, and the lines are written at once.
struct CTrace::Writer {
    CTraceFile file;
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    uint64_t leftOut = 0;             // lines left out since the last note of it
    uint64_t leftOutAll = 0;          // and in all
    std::atomic<uint64_t> written{0}; // bytes, the writer's progress
    bool closing = false, ended = false;
    std::atomic<bool> giveUp{false};
    std::string error; // the file failed: nothing more is written
    std::thread thread;

    void Put(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        if (!error.empty() || closing) return;
        if (leftOut > 0) {
            const std::string note = LeftOutNote(leftOut);
            if (pending.size() + note.size() + text.size() <= kMaxPending) {
                pending += note;
                leftOut = 0;
            }
        }
        if (leftOut > 0 || pending.size() + text.size() > kMaxPending) {
            ++leftOut;
            ++leftOutAll;
            return;
        }
        pending += text;
#ifdef __EMSCRIPTEN__
        WriteOut(pending, &error);
        pending.clear();
#else
        changed.notify_all();
#endif
    }

    // Writes `chunk` as the reader takes it; false once the file failed (*failed says why) or
    // the writer gave up.
    bool WriteOut(const std::string& chunk, std::string* failed) {
        for (size_t done = 0; done < chunk.size();) {
            const long n = file.Write(chunk.data() + done, chunk.size() - done, kWriteSliceMs);
            if (n < 0) {
                *failed = file.ErrorText();
                return false;
            }
            done += static_cast<size_t>(n);
            if (n > 0) {
                written += static_cast<uint64_t>(n);
                changed.notify_all();
            } else if (giveUp) {
                return false;
            }
        }
        return true;
    }

    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return !pending.empty() || closing; });
            if (pending.empty() || giveUp) break;
            std::string chunk;
            chunk.swap(pending);
            hold.unlock();
            std::string failed;
            const bool whole = WriteOut(chunk, &failed);
            hold.lock();
            if (!failed.empty()) error = failed;
            if (!whole) pending.clear();
            if (!error.empty() || giveUp) break;
        }
        ended = true;
        changed.notify_all();
    }
};

CTrace::~CTrace() {
    Close();
}

bool CTrace::Open(const std::string& path) {
    Close();
    auto writer = std::make_shared<Writer>();
    if (!writer->file.Open(path)) {
        m_error = writer->file.ErrorText();
        return false;
    }
    m_error.clear();
#ifndef __EMSCRIPTEN__
    // The thread keeps what it uses: a writer that the end gives up on may still be in a write.
    writer->thread = std::thread([writer] { writer->Run(); });
#endif
    m_writer = writer;
    m_start = std::chrono::steady_clock::now();
    Note("kestrix-update trace: milliseconds since the start, then tx (to the camera) or rx "
         "(from it) and the bytes in hex, or a status notification");
    return true;
}

void CTrace::Sent(const uint8_t* data, uint32_t length) {
    Line("tx", data, length);
}

void CTrace::Received(const uint8_t* data, uint32_t length) {
    Line("rx", data, length);
}

std::string StatusLine(int code, unsigned value) {
    return "status " + std::to_string(code) + " " + std::to_string(value);
}

void CTrace::Status(unsigned value, int code) {
    Line(StatusLine(code, value).c_str(), nullptr, 0);
}

void CTrace::Note(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_writer) m_writer->Put("# " + text + "\n");
}

void CTrace::Line(const char* tag, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_writer) return;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - m_start)
                             .count();
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%lld.%03lld %s", us / 1000, us % 1000, tag);
    m_line.assign(head, n > 0 ? static_cast<size_t>(n) : 0);
    m_line.reserve(m_line.size() + 3 * size_t{length} + 1);
    for (uint32_t i = 0; i < length; ++i) {
        m_line += ' ';
        m_line += kHex[data[i] >> 4];
        m_line += kHex[data[i] & 0xF];
    }
    m_line += '\n';
    m_writer->Put(m_line);
}

bool CTrace::Close() {
    std::shared_ptr<Writer> writer;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        writer.swap(m_writer);
    }
    if (!writer) return m_error.empty();
    Writer& w = *writer;
    std::unique_lock<std::mutex> hold(w.lock);
    // The last stretch of lines left out is said too, room or not.
    if (w.leftOut > 0 && w.error.empty()) w.pending += LeftOutNote(w.leftOut);
    w.closing = true;
    bool ended = true;
#ifdef __EMSCRIPTEN__
    if (w.error.empty()) w.WriteOut(w.pending, &w.error);
#else
    w.changed.notify_all();
    // As long as the reader takes something; then the writer is given up, and let go of where
    // it does not see that (a write the system holds).
    uint64_t seen = w.written;
    auto progress = std::chrono::steady_clock::now();
    while (!w.ended) {
        w.changed.wait_for(hold, std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (w.written != seen) {
            seen = w.written;
            progress = now;
        } else if (now - progress > kCloseStall) {
            if (w.giveUp) break;
            w.giveUp = true;
            progress = now;
        }
    }
    ended = w.ended;
    hold.unlock();
    if (ended)
        w.thread.join();
    else
        w.thread.detach();
    hold.lock();
#endif
    if (!w.error.empty())
        m_error = w.error;
    else if (w.giveUp)
        m_error = "its reader stopped taking it; the last lines are missing";
    else if (w.leftOutAll > 0)
        m_error = std::to_string(w.leftOutAll) + (w.leftOutAll == 1 ? " line was" : " lines were") +
                  " left out: its reader did not keep up";
    if (ended) w.file.Close();
    return m_error.empty();
}

} // namespace frontend
