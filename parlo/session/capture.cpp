/*
 * Writes one session's capture file with POSIX calls. The constructor makes the directory if it is
 * missing, opens the file, seeks to its end and writes the header. WriteMessage appends one
 * stamped record per frame, and the destructor writes the end stamps and closes the file. Every
 * write runs under m_Lock and loops over short and interrupted writes. A failed write traces the
 * error, counts only the bytes that went out and closes the file, after which WriteMessage does
 * nothing.
 */
#include "parlo/session/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "nuvlib/datetime.h"
#include "nuvlib/ems.h"
#include "platform/byteorder.h"
#include "platform/filemode.h"

namespace {

// Appends `value` as four little-endian bytes; for example, 0x01020304 becomes 04 03 02 01.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    plat::StoreLE32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Writes the 64-bit local file time as the low word and then the high word, 8 bytes in all.
void PutTime(std::vector<uint8_t>& out) {
    const uint64_t now = LocalFileTimeNow();
    Put32(out, static_cast<uint32_t>(now));
    Put32(out, static_cast<uint32_t>(now >> 32));
}

// False when stat fails, as for a missing path, or when the path is not a directory; the
// constructor then tries to create it.
bool IsDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Capture::Capture(const char* directory, const char* path, uint32_t maxBytes)
    : m_Path(path ? path : ""), m_MaxBytes(maxBytes) {
    // Paths longer than kMaxPath characters are cut to that length before the file is opened.
    if (m_Path.size() > kMaxPath) m_Path.resize(kMaxPath);
    // WriteLocked and CloseLocked expect m_Lock to be held, so the constructor takes it too.
    std::lock_guard<std::mutex> hold(m_Lock);
    const char* dir = directory ? directory : ".";
    if (!IsDirectory(dir)) {
        if (plat::MakePrivateDir(dir)) {
            EMSTraceMessage("Capture: successfully created directory %s in current directory.", dir);
        } else {
            EMSTraceMessageErrno("Capture: couldn't create directory %s in current directory.", dir);
            // Returning here leaves m_File at -1, so the capture stays closed and records nothing.
            return;
        }
    }
    m_File = plat::OpenPrivateFile(m_Path, O_WRONLY);
    if (m_File < 0) {
        EMSTraceMessageErrno("Failed to create capture file %s", m_Path.c_str());
        return;
    }
    // Appended behind whatever the file holds (the session layer removes an old one first).
    (void)::lseek(m_File, 0, SEEK_END);
    // Three stamps plus the 8-byte time make 20 bytes, the size given by kHeaderBytes.
    std::vector<uint8_t> header;
    Put32(header, FILE_START_STAMP);
    Put32(header, CAPTURE_VERSION);
    Put32(header, SESSION_START_STAMP);
    PutTime(header);
    (void)WriteLocked(header.data(), header.size());
}

Capture::~Capture() {
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_File < 0) return;
    std::vector<uint8_t> end;
    Put32(end, SESSION_END_STAMP);
    Put32(end, FILE_END_STAMP);
    // WriteLocked closes the file itself on failure, so the file ends closed either way.
    if (WriteLocked(end.data(), end.size())) CloseLocked();
}

// A record puts 16 bytes before the frame and 8 after it, 24 in all, matching kRecordOverhead; a
// 100-byte frame therefore adds 124 bytes to the file.
void Capture::WriteMessage(const uint8_t* frame, uint32_t length) {
    if (frame == nullptr) return;
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_File < 0) return;
    std::vector<uint8_t> head;
    Put32(head, MESSAGE_START_STAMP);
    Put32(head, length);
    PutTime(head);
    std::vector<uint8_t> tail;
    Put32(tail, length);
    Put32(tail, MESSAGE_END_STAMP);
    // One record, one write: a reader of the file never sees half a record ahead of another.
    iovec parts[3] = {{head.data(), head.size()}, {const_cast<uint8_t*>(frame), length}, {tail.data(), tail.size()}};
    const size_t total = head.size() + length + tail.size();
    size_t done = 0;
    int first = 0;
    // Retries on EINTR. A return of zero or an error closes the file, and only the bytes already
    // written are counted.
    while (done < total) {
        const ssize_t n = ::writev(m_File, parts + first, 3 - first);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            EMSTraceMessageErrno("Error writing %d bytes to file %s.  %d bytes written", static_cast<int>(total),
                                 m_Path.c_str(), static_cast<int>(done));
            m_BytesWritten += done;
            CloseLocked();
            return;
        }
        done += static_cast<size_t>(n);
        // A short write: go on from where it stopped.
        size_t left = static_cast<size_t>(n);
        while (first < 3 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < 3) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    // Counted only once the whole record has been written.
    m_BytesWritten += total;
}

bool Capture::IsOpen() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_File >= 0;
}

uint64_t Capture::BytesWritten() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_BytesWritten;
}

bool Capture::WriteLocked(const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_File, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            EMSTraceMessageErrno("Error writing %d bytes to file %s.  %d bytes written", static_cast<int>(length),
                                 m_Path.c_str(), static_cast<int>(done));
            m_BytesWritten += done;
            CloseLocked();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_BytesWritten += length;
    return true;
}

// A second call does nothing, because m_File is -1 after the first.
void Capture::CloseLocked() {
    if (m_File < 0) return;
    (void)::close(m_File);
    m_File = -1;
}
